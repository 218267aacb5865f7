/*
 * Runs the real rule controller against data held in maps that a test fills directly. Reads return
 * those rows unchanged, apart from deleted operations left out of the list, while transaction and
 * fence-load counters record how the source was used. The road distance is one settable number,
 * and the actions only note what was requested. The harness owns all of these and joins them to
 * one fake clock and one logger.
 */
#pragma once
// An in-memory rule source for the unit tests, with the controller and its loggers around it.
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/log/quorvel_logger.h"
#include "processes/rules/controle_regras_alarmes.h"
#include "testing/fake_clock.h"

namespace quorvel::processes::test {

// A square polygon from (south, west) with the given side, in degrees.
inline GPolygon Square(double south, double west, double side) {
  auto p = [](double lat, double lng) {
    GLatLng q;
    q.Lat = lat;
    q.Lng = lng;
    return q;
  };
  // The corners run around the outline, from south-west through north-west and north-east to
  // south-east, so no edges cross.
  return GPolygon(
      {p(south, west), p(south + side, west), p(south + side, west + side), p(south, west + side)},
      "");
}

// The per-code maps are read with operator[], so an unknown code yields an empty list and also
// leaves an empty entry behind.
class FakeRuleSource : public RuleSource {
 public:
  // Follows the interface's rule: a nested call returns false and is not counted, so begins counts
  // transactions and not calls.
  bool Begin() override {
    if (active) return false;
    active = true;
    ++begins;
    return true;
  }
  void Commit() override { active = false; }
  // Counts every call, even with no transaction active.
  void Rollback() override {
    active = false;
    ++rollbacks;
  }
  bool InTransaction() const override { return active; }

  std::vector<OperationRow> Operations() override {
    Fail("Operations");
    std::vector<OperationRow> rows;
    // Deleted operations are skipped here, but Operation still returns them with Apagado set. The
    // map yields rows in ascending code order.
    for (const auto& [codigo, row] : operations)
      if (!row.Apagado) rows.push_back(row);
    return rows;
  }
  std::optional<OperationRow> Operation(int codigo) override {
    auto it = operations.find(codigo);
    if (it == operations.end()) return std::nullopt;
    return it->second;
  }
  std::vector<int> Fences() override {
    Fail("Fences");
    std::vector<int> codes;
    for (const auto& [codigo, areas] : fences) codes.push_back(codigo);
    return codes;
  }
  std::vector<int> OperationFences(int op) override { return operation_fences[op]; }
  std::vector<VehicleRow> OperationVehicles(int op) override { return vehicles[op]; }
  std::vector<ConfigRow> OperationConfigs(int op) override { return configs[op]; }
  std::vector<GPolygon> FenceAreas(int cerca) override {
    // Counted per fence, so a test can tell a cached area from a repeated load.
    ++fence_loads[cerca];
    return fences[cerca];
  }
  std::vector<GPolygon> SectorAreas(int setor) override { return sectors[setor]; }
  std::optional<AlertCommand> DriverAlertCommand() override { return alert; }
  int CompanyOfVehicle(int) override { return 1; }
  ReferenceAnswer Reference(ReferenceKind, int, int, int, const std::string&) override {
    return reference;
  }
  int ItineraryPoints(const ItineraryQuery&) override { return 0; }
  std::optional<int> ActiveSector(int, const std::string&, TDateTime) override {
    return active_sector;
  }
  std::vector<GLatLng> History(int, int, TDateTime, TDateTime) override { return history; }
  std::optional<SectorCompletion> Completion(int, TDateTime) override { return completion; }

  // Throws when fail_on equals the given name exactly. Only Operations and Fences call it, so
  // other names have no effect.
  void Fail(const std::string& what) {
    if (fail_on == what) throw std::runtime_error("failing " + what);
  }

  bool active = false;
  int begins = 0, rollbacks = 0;
  std::string fail_on;
  std::map<int, OperationRow> operations;
  std::map<int, std::vector<GPolygon>> fences;
  std::map<int, int> fence_loads;
  std::map<int, std::vector<int>> operation_fences;
  std::map<int, std::vector<VehicleRow>> vehicles;
  std::map<int, std::vector<ConfigRow>> configs;
  std::map<int, std::vector<GPolygon>> sectors;
  std::optional<AlertCommand> alert;
  ReferenceAnswer reference;
  std::optional<int> active_sector;
  std::vector<GLatLng> history;
  std::optional<SectorCompletion> completion;
};

// Ignores both points; until a test sets metres, every distance is 0.
class FixedRoad : public RoadDistance {
 public:
  double CalcularDistancia(const GLatLng&, const GLatLng&) override { return metres; }
  double metres = 0;
};

// Keeps requests in call order, storing the configuration code for a timer and the text for an
// alert.
class RecordingActions : public RuleActions {
 public:
  void IniciarTimerVeiculo(TOperacao&, TVeiculoRegra&, TConfigAlarme& config) override {
    timers.push_back(config.fCodigo);
  }
  void EnviarAlertaMotorista(TVeiculoRegra&, const std::string& texto) override {
    alerts.push_back(texto);
  }
  std::vector<int> timers;
  std::vector<std::string> alerts;
};

// The controller over the fake source, with its loggers writing under "Logs".
class RulesHarness {
 public:
  explicit RulesHarness(int delta_horas = 0)
      : log(clock), controle(delta_horas, source, road, actions, RuleLogs{log, log, log}, clock) {
    log.SetDiretorio("Logs");
  }

  // Declaration order matters: members are built top to bottom, so everything passed to controle
  // exists first, and it is destroyed before them.
  testing::FakeClock clock;
  common::TQuorvelLogger log;
  FakeRuleSource source;
  FixedRoad road;
  RecordingActions actions;
  TControleRegrasAlarmes controle;
};

}  // namespace quorvel::processes::test
