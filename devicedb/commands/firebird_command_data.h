#pragma once
// The command builder's statements on Firebird, in the transaction it is given. Each statement is
// prepared on first use and reused; every value is bound as a parameter.
#include <map>
#include <memory>
#include <string>

#include "devicedb/commands/command_data.h"
#include "platform/firebird/database.h"
#include "platform/firebird/query.h"
#include "platform/firebird/transaction.h"

namespace quorvel::devicedb {

class FirebirdCommandData final : public CommandData {
 public:
  FirebirdCommandData(platform::firebird::Database* database,
                      platform::firebird::Transaction& transaction);

  bool InTransaction() const override { return transaction_.InTransaction(); }
  void StartTransaction() override { transaction_.Start(); }
  void Commit() override { transaction_.Commit(); }
  void Rollback() override { transaction_.Rollback(); }

  int32_t NextCommandCode() override;
  std::optional<CommandDefinition> FindDefinition(const DefinitionFilter& filter) override;
  std::vector<DefinitionParameter> DefinitionParameters(int32_t definition) override;
  std::optional<CommandDefinition> MacroQueryDefinition() override;
  std::optional<CalibrationDevice> FindCalibrationDevice(const std::string& serial) override;
  std::optional<CommandDefinition> CalibrationDefinition() override;
  std::optional<PendingTarget> FindPendingTarget(const std::string& serial,
                                                 const std::string& technology,
                                                 const std::string& command) override;
  std::optional<CommandDefinition> SpecialCommands(const std::string& device_type) override;
  bool RecentConfigurationCommand(int32_t device, const std::string& device_type) override;
  std::vector<ConfigurationItem> ConfigurationItems(const std::string& device_type) override;
  std::vector<ConfigurationValue> GroupValues(int32_t group) override;
  std::vector<ConfigurationValue> VehicleValues(int32_t vehicle) override;
  std::optional<PlateAndFactor> VehiclePlateAndFactor(int32_t vehicle) override;
  std::vector<GroupBand> GroupBands(int32_t group, BandKind kind) override;
  std::vector<VehicleBand> VehicleBands(int32_t vehicle, BandKind kind) override;
  std::optional<int32_t> SpeedFactor(int32_t vehicle) override;
  std::vector<AlarmPatternRow> AlarmPattern(int32_t vehicle, int32_t device,
                                            const std::string& device_type) override;

 private:
  // The statement of this text, prepared once, closed and with its parameters cleared.
  platform::firebird::DataSet& Statement(const std::string& sql);
  // Definitions joined with their parameters, ordered by definition and position: the first
  // definition with its parameters.
  std::optional<CommandDefinition> FirstJoinedDefinition(platform::firebird::DataSet& rows);

  platform::firebird::Database* database_;
  platform::firebird::Transaction& transaction_;
  std::map<std::string, std::unique_ptr<platform::firebird::DataSet>> statements_;
};

}  // namespace quorvel::devicedb
