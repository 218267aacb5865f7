// Writing and reading a list of periodic positions ("InformarDadosPeriodico"-like payloads)
// through the contract descriptors, against nlohmann dumping and parsing the same tree. Reading is
// measured from the body text straight into the records, and through a parsed tree.
//   bench_json_translation [--records N] [--rounds N]
#include <fmt/format.h>

#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <utility>
#include <nlohmann/json.hpp>
#include <string>

#include "contracts/generated/Tarnwell_Intf.h"
#include "contracts/json/translator.h"
#include "contracts/runtime/registration.h"

namespace {

using namespace quorvel::contracts;
using Clock = std::chrono::steady_clock;

std::size_t Option(int argc, char** argv, const std::string& name, std::size_t fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == name) return static_cast<std::size_t>(std::strtoull(argv[i + 1], nullptr, 10));
  return fallback;
}

// Runs `ours` and `baseline` alternately `rounds` times and answers records per second of the
// fastest round of each, so that load from other processes weighs on both alike.
template <typename Ours, typename Baseline>
std::pair<double, double> RecordsPerSecond(std::size_t records, std::size_t rounds, Ours ours, Baseline baseline) {
  auto timed = [](auto& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  ours();
  baseline();
  double best_ours = 1e9, best_baseline = 1e9;
  for (std::size_t r = 0; r < rounds; ++r) {
    best_ours = std::min(best_ours, timed(ours));
    best_baseline = std::min(best_baseline, timed(baseline));
  }
  return {static_cast<double>(records) / best_ours, static_cast<double>(records) / best_baseline};
}

void Report(const char* name, double figure, double baseline) {
  fmt::print("bench {}: {:.0f} records/s vs baseline {:.0f} records/s: ratio {:.3f}\n", name, figure, baseline,
             baseline > 0 ? figure / baseline : 0);
}

Tarnwell_Intf::ListaPeriodicosRecebidos MakePositions(std::size_t count) {
  Tarnwell_Intf::ListaPeriodicosRecebidos list;
  for (std::size_t i = 0; i < count; ++i) {
    auto& periodic = list.Add();
    periodic.NumeroSerie = fmt::format("AVL{:08d}", i);
    periodic.Tecnologia = "10";
    periodic.Parado = i % 3 == 0;
    periodic.Status = true;
    auto& p = periodic.GetPosicao();
    p.DataHora = quorvel::platform::TDateTime(46000.5 + static_cast<double>(i) / 86400);
    p.DataHoraGMT = quorvel::platform::TDateTime(46000.625 + static_cast<double>(i) / 86400);
    p.Latitude = -23550000 + static_cast<int>(i);
    p.Longitude = -46633000 - static_cast<int>(i);
    p.Velocidade = static_cast<int>(i % 120);
    p.Direcao = static_cast<int>(i % 360);
    p.Hodometro = 1000000 + static_cast<int>(i) * 17;
    p.SinalGPS = 9;
    p.SinalCelular = 25;
    p.Tipo = "P";
  }
  return list;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t records = Option(argc, argv, "--records", 1000);
  const std::size_t rounds = Option(argc, argv, "--rounds", 30);
  RegisterProgramContracts("devicedb");
  const auto positions = MakePositions(records);

  const std::string text = ObjectBodyText("Mensagem", positions, false);
  const auto tree = nlohmann::ordered_json::parse(text);
  std::size_t sink = 0;

  auto write_once = [&] { sink += ObjectBodyText("Mensagem", positions, false).size(); };
  auto dump_once = [&] { sink += tree.dump().size(); };
  auto read_once = [&] {
    auto list = JsonTextMemberToObjetoRO(text, "Mensagem", Tarnwell_Intf::ListaPeriodicosRecebidos::Info());
    sink += static_cast<std::size_t>(static_cast<ArrayBase&>(*list).Count());
  };
  auto read_tree_once = [&] {
    const auto body = nlohmann::ordered_json::parse(text);
    auto list = JsonToObjetoRO(&body["Mensagem"], Tarnwell_Intf::ListaPeriodicosRecebidos::Info());
    sink += static_cast<std::size_t>(static_cast<ArrayBase&>(*list).Count());
  };
  auto parse_once = [&] { sink += nlohmann::ordered_json::parse(text).size(); };
  const auto [write, dump] = RecordsPerSecond(records, rounds, write_once, dump_once);
  const auto [read, parse] = RecordsPerSecond(records, rounds, read_once, parse_once);
  const auto [read_tree, parse_again] = RecordsPerSecond(records, rounds, read_tree_once, parse_once);

  Report("json_translation_write", write, dump);
  Report("json_translation_read", read, parse);
  Report("json_translation_read_tree", read_tree, parse_again);
  if (sink == 0) fmt::print("(nothing written)\n");
  return 0;
}
