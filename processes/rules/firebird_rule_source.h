#pragma once
// The rule source on the database: the controller's own connection and its rules transaction
// ("RegrasAlarmes"). Every read starts the transaction only when none is active and commits only
// what it started; on an error it rolls back what it started and raises the error again.
#include <memory>

#include "common/log/quorvel_logger.h"
#include "platform/firebird/database.h"
#include "platform/firebird/transaction.h"
#include "processes/rules/rule_source.h"

namespace quorvel::processes {

class FirebirdRuleSource final : public RuleSource {
 public:
  // A copy of the program's default database with its own transaction.
  explicit FirebirdRuleSource(common::TQuorvelLogger& log);
  ~FirebirdRuleSource() override;

  bool Begin() override;
  void Commit() override;
  void Rollback() override;
  bool InTransaction() const override;

  std::vector<OperationRow> Operations() override;
  std::optional<OperationRow> Operation(int codigo) override;
  std::vector<int> Fences() override;
  std::vector<int> OperationFences(int operacao) override;
  std::vector<VehicleRow> OperationVehicles(int operacao) override;
  std::vector<ConfigRow> OperationConfigs(int operacao) override;
  std::vector<GPolygon> FenceAreas(int cerca) override;
  std::vector<GPolygon> SectorAreas(int setor) override;
  std::optional<AlertCommand> DriverAlertCommand() override;
  int CompanyOfVehicle(int veiculo) override;
  ReferenceAnswer Reference(ReferenceKind kind, int latitude, int longitude, int codigo,
                            const std::string& matricula) override;
  int ItineraryPoints(const ItineraryQuery& query) override;
  std::optional<int> ActiveSector(int veiculo, const std::string& micro_area,
                                  TDateTime data_hora) override;
  std::vector<GLatLng> History(int veiculo, int dispositivo, TDateTime inicio,
                               TDateTime fim) override;
  std::optional<SectorCompletion> Completion(int veiculo, TDateTime data_hora) override;

 private:
  template <class F>
  auto InTransactionScope(F&& read);
  std::vector<GPolygon> AreaPolygons(int setor, const std::string& options, bool with_ids);

  common::TQuorvelLogger& log_;
  std::unique_ptr<platform::firebird::Database> database_;
  std::unique_ptr<platform::firebird::Transaction> transaction_;
};

}  // namespace quorvel::processes
