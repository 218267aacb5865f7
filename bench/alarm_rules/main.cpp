// Alarm rule decisions against a plain loop that takes the same decisions.
//   ours: TControleRegrasAlarmes::ValidarAlarme for one event of each vehicle, with a
//   configuration whose rule is "inside any fence of the operation" (the tolerant test over every
//   fence, each behind its bounding box), with the alarm log as a fresh install writes it and
//   with logging off;
//   baseline: for the same events, the nine points of the tolerant test against every polygon
//   with the even-odd crossing test on plain vectors, each polygon behind the same bounding box
//   (inclusive on every side, worked out once beforehand), stopping at the first inside.
// Both sides must agree on every event. Rounds alternate which side goes first; medians count.
//   bench_alarm_rules [--vehicles N] [--fences N] [--points N] [--rounds R]
// Full size: --vehicles 10000 --fences 1000 --points 50.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "bench/support/rounds.h"
#include "common/log/quorvel_logger.h"
#include "platform/process/program_path.h"
#include "processes/rules/controle_regras_alarmes.h"
#include "processes/rules/fence_areas.h"

namespace {

using namespace quorvel;
using processes::GLatLng;
using processes::GPolygon;

using quorvel::bench::Option;

// Everything in memory: one operation with every fence, its vehicles, one configuration.
class MemorySource final : public processes::RuleSource {
 public:
  bool Begin() override { return false; }
  void Commit() override {}
  void Rollback() override {}
  bool InTransaction() const override { return true; }
  std::vector<processes::OperationRow> Operations() override { return {{1, "Bench", 1, false}}; }
  std::optional<processes::OperationRow> Operation(int) override { return std::nullopt; }
  std::vector<int> Fences() override {
    std::vector<int> codes;
    for (std::size_t i = 0; i < fences.size(); ++i) codes.push_back(static_cast<int>(i) + 1);
    return codes;
  }
  std::vector<int> OperationFences(int) override { return Fences(); }
  std::vector<processes::VehicleRow> OperationVehicles(int) override { return vehicles; }
  std::vector<processes::ConfigRow> OperationConfigs(int) override { return {config}; }
  std::vector<GPolygon> FenceAreas(int codigo) override {
    return {GPolygon(fences[static_cast<std::size_t>(codigo) - 1], "MACRO")};
  }
  std::vector<GPolygon> SectorAreas(int) override { return {}; }
  std::optional<processes::AlertCommand> DriverAlertCommand() override { return std::nullopt; }
  int CompanyOfVehicle(int) override { return 1; }
  processes::ReferenceAnswer Reference(processes::ReferenceKind, int, int, int,
                                       const std::string&) override {
    return {};
  }
  int ItineraryPoints(const processes::ItineraryQuery&) override { return 0; }
  std::optional<int> ActiveSector(int, const std::string&, processes::TDateTime) override {
    return std::nullopt;
  }
  std::vector<GLatLng> History(int, int, processes::TDateTime, processes::TDateTime) override {
    return {};
  }
  std::optional<processes::SectorCompletion> Completion(int, processes::TDateTime) override {
    return std::nullopt;
  }

  std::vector<std::vector<GLatLng>> fences;
  std::vector<processes::VehicleRow> vehicles;
  processes::ConfigRow config;
};

class NoRoad final : public processes::RoadDistance {
 public:
  double CalcularDistancia(const GLatLng&, const GLatLng&) override { return 0; }
};

bool NaiveInside(const std::vector<GLatLng>& ring, double lat, double lng) {
  bool inside = false;
  const std::size_t n = ring.size();
  for (std::size_t j = 0; j < n; ++j) {
    const GLatLng& a = ring[j];
    const GLatLng& b = ring[j + 1 == n ? 0 : j + 1];
    if ((a.Lat < lat && b.Lat >= lat) || (b.Lat < lat && a.Lat >= lat)) {
      if (a.Lng + (lat - a.Lat) / (b.Lat - a.Lat) * (b.Lng - a.Lng) < lng) inside = !inside;
    }
  }
  return inside;
}

// A polygon's points with the box around them.
struct BoxedRing {
  double north, south, east, west;
  std::vector<GLatLng> ring;
};

BoxedRing Boxed(const std::vector<GLatLng>& ring) {
  BoxedRing b{ring[0].Lat, ring[0].Lat, ring[0].Lng, ring[0].Lng, ring};
  for (const GLatLng& p : ring) {
    b.north = std::max(b.north, p.Lat);
    b.south = std::min(b.south, p.Lat);
    b.east = std::max(b.east, p.Lng);
    b.west = std::min(b.west, p.Lng);
  }
  return b;
}

bool NaiveDecision(const std::vector<BoxedRing>& fences, const GLatLng& p) {
  for (const GLatLng& q : processes::TolerancePoints(p))
    for (const BoxedRing& f : fences)
      if (f.south <= q.Lat && q.Lat <= f.north && f.west <= q.Lng && q.Lng <= f.east &&
          NaiveInside(f.ring, q.Lat, q.Lng))
        return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t vehicles = Option(argc, argv, "--vehicles", 2000);
  const std::size_t fences = Option(argc, argv, "--fences", 200);
  const std::size_t points = Option(argc, argv, "--points", 50);
  const std::size_t rounds = Option(argc, argv, "--rounds", 3);

  // Fences: irregular rings of about 300 m radius scattered over one degree square.
  std::mt19937_64 random(21);
  std::uniform_real_distribution<double> spread(0, 1), wobble(0.7, 1.3);
  MemorySource source;
  for (std::size_t f = 0; f < fences; ++f) {
    const double lat0 = -23.5 + spread(random), lng0 = -46.5 + spread(random);
    std::vector<GLatLng> ring;
    for (std::size_t k = 0; k < points; ++k) {
      const double angle =
          2 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(points);
      GLatLng p;
      p.Lat = lat0 + 0.003 * wobble(random) * std::sin(angle);
      p.Lng = lng0 + 0.003 * wobble(random) * std::cos(angle);
      ring.push_back(p);
    }
    source.fences.push_back(std::move(ring));
  }
  for (std::size_t v = 0; v < vehicles; ++v) {
    processes::VehicleRow row;
    row.CodigoVeiculo = static_cast<int>(v) + 1;
    row.CodigoDispositivo = static_cast<int>(v) + 1;
    row.CodigoAlarmes = 5;
    source.vehicles.push_back(row);
  }
  source.config.Codigo = 7;
  source.config.CodigoAlarme = 5;
  source.config.Prioridade = 1;
  source.config.Persistente = true;
  source.config.EntidadeDentro = true;
  source.config.Entidades = {processes::TEntidade(1, 1, 1, 0, 0, 0, 0)};  // any fence

  std::vector<BoxedRing> boxed;
  for (const auto& ring : source.fences) boxed.push_back(Boxed(ring));

  // The events: half of them near a fence.
  std::vector<GLatLng> events;
  for (std::size_t v = 0; v < vehicles; ++v) {
    GLatLng p;
    if (v % 2 == 0) {
      const auto& ring = source.fences[v % fences];
      p = ring[v % ring.size()];
      p.Lat += (spread(random) - 0.5) * 0.002;
      p.Lng += (spread(random) - 0.5) * 0.002;
    } else {
      p.Lat = -23.5 + spread(random);
      p.Lng = -46.5 + spread(random);
    }
    events.push_back(p);
  }

  // The alarm log at the settings a fresh install writes (every line, to files in a temporary
  // folder), then with logging off.
  char folder_template[] = "/tmp/qv-bench-alarm-rules-XXXXXX";
  if (!mkdtemp(folder_template)) return 1;
  const std::filesystem::path folder(folder_template);
  platform::SetProgramFileForTests(folder / "bench");
  NoRoad road;
  processes::RuleActions actions;
  double day = 45000;
  for (const bool logging_off : {false, true}) {
    common::TQuorvelLogger log;
    log.SetDiretorio("Logs/");
    log.SetLogLevel(logging_off ? common::TLogLevel::stError : common::TLogLevel::stDebug);
    processes::TControleRegrasAlarmes controle(0, source, road, actions,
                                               processes::RuleLogs{log, log, log});
    controle.Inicializar();

    // Each pass gives every event a new time, so no event repeats the one before it.
    std::vector<char> ours_answers(vehicles), naive_answers(vehicles);
    auto ours = [&] {
      day += 1.0 / 1440;
      for (std::size_t v = 0; v < vehicles; ++v)
        ours_answers[v] = controle
                              .ValidarAlarme(1, 7, static_cast<int>(v) + 1, events[v].Lat,
                                             events[v].Lng, platform::TDateTime(day))
                              .valido;
      log.Flush();
    };
    auto naive = [&] {
      for (std::size_t v = 0; v < vehicles; ++v)
        naive_answers[v] = NaiveDecision(boxed, events[v]);
    };
    const auto [ours_rate, naive_rate] = bench::MedianRates(vehicles, rounds, ours, naive, true);
    std::size_t inside = 0, disagree = 0;
    for (std::size_t v = 0; v < vehicles; ++v) {
      inside += ours_answers[v] ? 1 : 0;
      disagree += ours_answers[v] != naive_answers[v] ? 1 : 0;
    }
    if (disagree != 0) {
      fmt::print(stderr, "bench alarm_rules: the two sides disagree on {} of {} events\n", disagree,
                 vehicles);
      return 1;
    }
    const std::string name = logging_off ? "alarm_rules_logging_off" : "alarm_rules";
    if (logging_off) fmt::print("bench alarm_rules_inside: {} events of {}\n", inside, vehicles);
    bench::Report(name, "decisions/s", ours_rate, naive_rate);
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
