/*
 * Takes the place of the database in command builder tests: a test fills the fake's public fields,
 * hands it to the code under test, then reads back the counters and the command text. Look-ups
 * answer straight from those fields, so a field left alone reads as no row or an empty list.
 * Request supplies a filled-in starting request and Param a definition parameter for the fake to
 * return. Describe flattens a resulting command into one string, so a single comparison covers all
 * the fields it prints.
 */
#pragma once
// Test support for the command builder: an in-memory CommandData that counts its statements, a
// one-line description of a command record for golden comparisons, and request makers.
#include <fmt/format.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "devicedb/commands/command_builder.h"
#include "devicedb/commands/command_data.h"

namespace quorvel::devicedb::test {

using TEnvioComandos = CommandBuilder::TEnvioComandos;
using TComandoDispositivo = CommandBuilder::TComandoDispositivo;

// Vehicle, group and device codes passed to the configuration, band, factor and alarm look-ups are
// ignored, so one instance describes a single vehicle. There is no locking, so a test should set
// the fields before any other thread uses the object.
class FakeCommandData : public CommandData {
 public:
  bool InTransaction() const override { return in_transaction; }
  // A start inside an open transaction is accepted and counted. Comparing starts with commits plus
  // rollbacks therefore shows whether each one was closed.
  void StartTransaction() override {
    in_transaction = true;
    ++starts;
  }
  void Commit() override {
    in_transaction = false;
    ++commits;
  }
  void Rollback() override {
    in_transaction = false;
    ++rollbacks;
  }

  int32_t NextCommandCode() override {
    // Counted before the failure check, so a failed draw still raises codes_drawn while next_code
    // stays put. Two good draws give 500 and then 501.
    ++codes_drawn;
    if (code_fails) throw std::runtime_error("generator unreadable");
    return next_code++;
  }
  std::optional<CommandDefinition> FindDefinition(const DefinitionFilter& filter) override {
    ++definition_queries;
    // The first equal filter in insertion order wins, so a later entry with the same filter is
    // never returned. The query is counted even when nothing matches.
    for (const auto& [f, d] : definitions)
      if (f == filter) return d;
    return std::nullopt;
  }
  std::vector<DefinitionParameter> DefinitionParameters(int32_t definition) override {
    ++parameter_queries;
    auto found = parameters.find(definition);
    return found == parameters.end() ? std::vector<DefinitionParameter>{} : found->second;
  }
  // Shares its counter with FindDefinition, so one call of each leaves definition_queries at 2.
  // CalibrationDefinition is not counted.
  std::optional<CommandDefinition> MacroQueryDefinition() override {
    ++definition_queries;
    return macro_query;
  }
  std::optional<CalibrationDevice> FindCalibrationDevice(const std::string& serial) override {
    auto found = calibration_devices.find(serial);
    if (found == calibration_devices.end()) return std::nullopt;
    return found->second;
  }
  std::optional<CommandDefinition> CalibrationDefinition() override { return calibration; }
  std::optional<PendingTarget> FindPendingTarget(const std::string& serial, const std::string&,
                                                 const std::string&) override {
    // The failure is tied to one serial, so within the same run a test can make one device fail
    // while others are still answered. The other two arguments play no part in the result.
    if (pending_fails_for == serial) throw std::runtime_error("look-up failed");
    auto found = pending_targets.find(serial);
    if (found == pending_targets.end()) return std::nullopt;
    return found->second;
  }
  std::optional<CommandDefinition> SpecialCommands(const std::string& type) override {
    auto found = special.find(type);
    if (found == special.end()) return std::nullopt;
    return found->second;
  }
  bool RecentConfigurationCommand(int32_t, const std::string&) override { return recent; }
  std::vector<ConfigurationItem> ConfigurationItems(const std::string& type) override {
    // Indexing the map adds an empty entry for an unknown type, which the caller receives as an
    // empty list.
    return items[type];
  }
  std::vector<ConfigurationValue> GroupValues(int32_t) override { return group_values; }
  std::vector<ConfigurationValue> VehicleValues(int32_t) override { return vehicle_values; }
  std::optional<PlateAndFactor> VehiclePlateAndFactor(int32_t) override { return plate_and_factor; }
  std::vector<GroupBand> GroupBands(int32_t, BandKind kind) override {
    // Every kind other than kSpeed is answered with the engine bands.
    return kind == BandKind::kSpeed ? speed_bands : engine_bands;
  }
  std::vector<VehicleBand> VehicleBands(int32_t, BandKind kind) override {
    return kind == BandKind::kSpeed ? vehicle_speed_bands : vehicle_engine_bands;
  }
  std::optional<int32_t> SpeedFactor(int32_t) override { return speed_factor; }
  std::vector<AlarmPatternRow> AlarmPattern(int32_t, int32_t, const std::string&) override {
    return alarms;
  }

  bool in_transaction = false;
  int starts = 0, commits = 0, rollbacks = 0;
  int32_t next_code = 500;
  bool code_fails = false;
  int codes_drawn = 0;
  int definition_queries = 0;
  int parameter_queries = 0;

  // Kept as pairs in a vector because the look-up needs only equality on DefinitionFilter, not an
  // ordering or a hash.
  std::vector<std::pair<DefinitionFilter, CommandDefinition>> definitions;
  std::map<int32_t, std::vector<DefinitionParameter>> parameters;
  std::optional<CommandDefinition> macro_query;
  std::map<std::string, CalibrationDevice> calibration_devices;
  std::optional<CommandDefinition> calibration;
  std::map<std::string, PendingTarget> pending_targets;
  std::string pending_fails_for;
  std::map<std::string, CommandDefinition> special;
  bool recent = false;
  std::map<std::string, std::vector<ConfigurationItem>> items;
  std::vector<ConfigurationValue> group_values, vehicle_values;
  std::optional<PlateAndFactor> plate_and_factor;
  std::vector<GroupBand> speed_bands, engine_bands;
  std::vector<VehicleBand> vehicle_speed_bands, vehicle_engine_bands;
  std::optional<int32_t> speed_factor;
  std::vector<AlarmPatternRow> alarms;
};

// Every field of a command that is not empty, in declaration order, "name=value" separated by
// " | ", with carriage returns shown as "\r".
inline std::string Describe(const TComandoDispositivo& c) {
  std::string out;
  auto add = [&](const char* name, const std::string& value) {
    // Empty values vanish from the text, so a golden string also proves that the fields it omits
    // were empty.
    if (value.empty()) return;
    std::string shown;
    for (char ch : value) shown += ch == '\r' ? std::string("\\r") : std::string(1, ch);
    // The separator goes in front of each entry except the first, so skipped fields leave no stray
    // bars.
    if (!out.empty()) out += " | ";
    out += fmt::format("{}={}", name, shown);
  };
  auto add_int = [&](const char* name, int32_t value) {
    // Zero counts as empty here, so the text cannot tell an unset number from one set to 0.
    // Negative numbers are shown.
    if (value != 0) add(name, std::to_string(value));
  };
  add_int("Codigo", c.Codigo);
  add_int("CodigoAVL", c.CodigoAVL);
  add_int("CodigoComando", c.CodigoComando);
  add_int("CodigoDispositivo", c.CodigoDispositivo);
  add_int("CodigoUsuario", c.CodigoUsuario);
  add_int("CodigoVeiculo", c.CodigoVeiculo);
  add("AguardarReconexao", c.AguardarReconexao);
  // The time-out is held as a fraction of a day and printed in minutes: 00:10 is 600000 ms, and
  // 600000 / 60000 gives "10min". A zero time-out is left out.
  if (c.DataHoraTimeOut.Value() != 0)
    add("DataHoraTimeOut", fmt::format("{}min", c.DataHoraTimeOut.TotalMilliseconds() / 60000));
  add("Descricao", c.Descricao);
  add("IdentificadorComando", c.IdentificadorComando);
  add("IdentificadorDispositivo", c.IdentificadorDispositivo);
  add("IdentificadorTecnologia", c.IdentificadorTecnologia);
  add("InformacaoAdicional", c.InformacaoAdicional);
  add("Mensagem", c.Mensagem);
  add("NumeroSerie", c.NumeroSerie);
  add("PacoteDados", c.PacoteDados);
  add("Parametros", c.Parametros);
  add("RespostaComando", c.RespostaComando);
  add("Resultado", c.Resultado);
  add("Status", c.Status);
  add("TunelOrigem", c.TunelOrigem);
  return out;
}

// A request of one kind for device 7 / vehicle 70, serial "A100", type "00", technology "10".
inline TEnvioComandos Request(const std::string& kind) {
  // Fields not assigned below keep the defaults of the struct, and the kind is stored without a
  // check. The request is returned by value, so a test can alter its own copy freely.
  TEnvioComandos r;
  r.CodigoDispositivo = 7;
  r.CodigoVeiculo = 70;
  r.NumeroSerie = "A100";
  r.IdentificadorDispositivo = "00";
  r.IdentificadorTecnologia = "10";
  r.Descricao = "Pedido";
  r.TipoComando = kind;
  r.UltimoSerial = 41;
  r.TunelOrigem = "11";
  return r;
}

inline DefinitionParameter Param(const std::string& escala, std::optional<int32_t> bytes,
                                 const std::string& valor) {
  // The values are matched to members by position, so reordering DefinitionParameter would
  // silently shift them. Rounding "T" and field type "B" are fixed; a parameter that needs others
  // must be built directly.
  return DefinitionParameter{escala, "T", bytes, "B", valor};
}

}  // namespace quorvel::devicedb::test
