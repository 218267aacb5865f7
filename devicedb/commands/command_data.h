#pragma once
// What the command builder reads from the database, one call per statement, and its
// transaction. The Firebird form runs the statements on the builder's own transaction; tests give
// an in-memory form. Every list comes in a fixed order, and a definition joined with its
// parameters is the definition with the lowest code that matches, with its parameters by position.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "devicedb/commands/command_texts.h"

namespace quorvel::devicedb {

struct CommandDefinition {
  int32_t CODIGO = 0;
  std::string DESCRICAO;
  std::string IDENTIFICADOR;
  std::optional<std::string> TIMEOUT_RECONEXAO;  // empty for NULL
  std::vector<DefinitionParameter> parameters;
};

// Conditions of a template kind's definition query; an empty condition is not applied.
struct DefinitionFilter {
  std::string resposta_comando;                     // DC.RESPOSTACOMANDO
  std::optional<std::string> technology;            // T.IDENTIFICADOR
  std::optional<std::string> device_type;           // TD.IDENTIFICADOR
  std::optional<std::string> command_identifier;    // DC.IDENTIFICADOR
  friend bool operator==(const DefinitionFilter&, const DefinitionFilter&) = default;
};

struct CalibrationDevice {
  int32_t CODIGODISPOSITIVO = 0;
  int32_t CODIGOVEICULO = 0;
  std::optional<std::string> FATORK;           // vehicle's value, else group's, else the item's
  int64_t HODOMETRO = -1;                      // -1: the vehicle has no odometer row
  std::optional<int64_t> PULSOS_ACUMULADOS;
};

struct PendingTarget {
  int32_t CODIGODISPOSITIVO = 0;
  std::optional<int32_t> CODIGOCOMANDO;  // empty: the device type has no such definition
};

struct ConfigurationItem {
  int32_t CODIGO = 0;
  std::string IDENTIFICACAO;
  std::string TIPO_CAMPO;
  std::string ESCALA;
  std::string ARREDONDAMENTO;
  std::optional<int32_t> TAMANHOBYTES;
  std::string VALORFIXO;
};

// A configuration value of a group or a vehicle for one item.
struct ConfigurationValue {
  int32_t CODIGO_CG_DISPOSITIVO = 0;
  std::string VALOR;
};

struct GroupBand {
  int32_t CODIGO = 0;
  std::optional<int32_t> VALOR;
};

struct VehicleBand {
  int32_t CODIGO_FAIXA_GRUPO_CG = 0;
  std::optional<int32_t> VALOR;
};

struct PlateAndFactor {
  std::string PLACA;
  double FATORCALIBRAGEM = 0;
};

struct AlarmPatternRow {
  std::string IDENTIFICADOR;
  std::string letter;  // "E", "H" or "S"
};

enum class BandKind { kSpeed, kEngineSpeed };

class CommandData {
 public:
  virtual ~CommandData() = default;

  virtual bool InTransaction() const = 0;
  virtual void StartTransaction() = 0;
  virtual void Commit() = 0;
  virtual void Rollback() = 0;

  // GEN_COMANDOS_DISPOSITIVOS; throws when it cannot be read.
  virtual int32_t NextCommandCode() = 0;

  // A template kind's definition (without its parameters).
  virtual std::optional<CommandDefinition> FindDefinition(const DefinitionFilter& filter) = 0;
  virtual std::vector<DefinitionParameter> DefinitionParameters(int32_t definition) = 0;
  // The macro-query answer's definition ('297' of device type "10") with its parameters.
  virtual std::optional<CommandDefinition> MacroQueryDefinition() = 0;

  virtual std::optional<CalibrationDevice> FindCalibrationDevice(const std::string& serial) = 0;
  // The calibration definition ('CAL' of device type code 1) with its parameters.
  virtual std::optional<CommandDefinition> CalibrationDefinition() = 0;

  virtual std::optional<PendingTarget> FindPendingTarget(const std::string& serial,
                                                         const std::string& technology,
                                                         const std::string& command) = 0;

  // The configuration-group command's statements.
  virtual std::optional<CommandDefinition> SpecialCommands(const std::string& device_type) = 0;
  virtual bool RecentConfigurationCommand(int32_t device, const std::string& device_type) = 0;
  virtual std::vector<ConfigurationItem> ConfigurationItems(const std::string& device_type) = 0;
  virtual std::vector<ConfigurationValue> GroupValues(int32_t group) = 0;
  virtual std::vector<ConfigurationValue> VehicleValues(int32_t vehicle) = 0;
  virtual std::optional<PlateAndFactor> VehiclePlateAndFactor(int32_t vehicle) = 0;
  virtual std::vector<GroupBand> GroupBands(int32_t group, BandKind kind) = 0;
  virtual std::vector<VehicleBand> VehicleBands(int32_t vehicle, BandKind kind) = 0;
  virtual std::optional<int32_t> SpeedFactor(int32_t vehicle) = 0;
  virtual std::vector<AlarmPatternRow> AlarmPattern(int32_t vehicle, int32_t device,
                                                    const std::string& device_type) = 0;
};

}  // namespace quorvel::devicedb
