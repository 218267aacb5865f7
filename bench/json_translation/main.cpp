// Broker bodies written and read the way the programs write and read them, beside nlohmann-json
// doing the plain library work on the same text.
//   Writing: a body of named values and records as every request is sent (ArraysToString), against
//   nlohmann dumping the same body's tree.
//   Reading: the request task's tree (TProcessarSolicitacoes::JSonToObject), its members read by
//   name and type, and the records under them filled through the contract descriptors
//   (JsonToObjetoRO), as corvane's dispatcher reads "InformarDadosPeriodico" and
//   "InserirBaixaAlarmes"; against nlohmann parsing the same text and nothing more.
// Rounds alternate which side goes first; the median round of each counts.
//   bench_json_translation [--messages N] [--alarms A] [--rounds R]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/broker/processar_solicitacoes.h"
#include "common/log/quorvel_logger.h"
#include "common/manager/message_body.h"
#include "contracts/generated/Tarnwell_Intf.h"
#include "contracts/json/translator.h"
#include "contracts/runtime/arrays.h"
#include "contracts/runtime/registration.h"
#include "bench/support/rounds.h"

namespace {

using namespace quorvel;
using namespace quorvel::contracts;
using SteadyClock = std::chrono::steady_clock;
using Tree = nlohmann::ordered_json;

std::size_t Option(int argc, char** argv, const std::string& name, std::size_t fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == name) return std::max<std::size_t>(1, std::strtoull(argv[i + 1], nullptr, 10));
  return fallback;
}



// ---------------------------------------------------------------------------------------------
// Bodies as the tunnel sends them.

using Tarnwell_Intf::Lista_AlarmesV2;
using Tarnwell_Intf::TLocalizacaoAVLS;

void FillPosition(TLocalizacaoAVLS& p, std::size_t i) {
  p.DataHora = platform::TDateTime(46000.5 + static_cast<double>(i) / 86400);
  p.DataHoraGMT = platform::TDateTime(46000.625 + static_cast<double>(i) / 86400);
  p.Latitude = -23550000 + static_cast<int>(i);
  p.Longitude = -46633000 - static_cast<int>(i);
  p.Velocidade = static_cast<int>(i % 120);
  p.Direcao = static_cast<int>(i % 360);
  p.Hodometro = 1000000 + static_cast<int>(i) * 17;
  p.SinalGPS = 9;
  p.SinalCelular = 25;
  p.Parado = i % 3 == 0;
  p.Tipo = "P";
}

std::unique_ptr<Lista_AlarmesV2> Alarms(std::size_t i, std::size_t count) {
  auto list = std::make_unique<Lista_AlarmesV2>();
  for (std::size_t k = 0; k < count; ++k) {
    auto& a = list->Add();
    a.DataHora = platform::TDateTime(46000.5 + static_cast<double>(i + k) / 86400);
    a.DataHoraGMT = platform::TDateTime(46000.625 + static_cast<double>(i + k) / 86400);
    a.Evento = static_cast<int>(100 + k % 40);
    a.Hodometro = fmt::format("{}", 1000000 + i * 17 + k);
    a.Horimetro = fmt::format("{}", 5000 + k);
    for (int d = 0; d < 3; ++d) a.GetInformacoes_Dinamicas().Add(fmt::format("S{}={}", d, k % 7));
    a.Latitude = -23550000 + static_cast<int>(i + k);
    a.Longitude = -46633000 - static_cast<int>(i + k);
    a.Motorista = "0012345";
    a.Nivel_Celular = 25;
    a.Precisao_GPS = 9;
    a.Serial_Sincronizacao = static_cast<int>(i * count + k);
    a.Sincronizador_Evento = static_cast<int>(k);
    a.Velocidade = static_cast<int>(k % 120);
  }
  return list;
}

// ---------------------------------------------------------------------------------------------
// Reading as the dispatcher does: members by name, each checked for its JSON type.

enum class Kind { kText, kBoolean, kRecord };
struct Key {
  const char* name;
  Kind kind;
  const char* class_name = nullptr;
};

const Tree* Member(const Tree& root, const char* key) {
  const auto it = root.find(key);
  return it == root.end() || it->is_null() ? nullptr : &*it;
}

// Answers how many values were read, so that nothing is optimised away.
std::size_t ReadRequest(const common::TProcessarSolicitacoes& task, const std::vector<Key>& keys) {
  const auto root = task.JSonToObject();
  if (!root) throw std::runtime_error("body does not parse");
  std::size_t read = 0;
  for (const Key& key : keys) {
    const Tree* member = Member(*root, key.name);
    if (!member) continue;
    switch (key.kind) {
      case Kind::kText:
        if (!member->is_string()) throw std::runtime_error(key.name);
        read += member->get<std::string>().size();
        break;
      case Kind::kBoolean:
        if (!member->is_boolean()) throw std::runtime_error(key.name);
        read += member->get<bool>() ? 1 : 0;
        break;
      case Kind::kRecord: {
        const ClassInfo* info = ProgramRegistry().FindROClass(key.class_name);
        if (!info) throw std::runtime_error(key.class_name);
        const auto record = JsonToObjetoRO(member, *info);
        if (auto* list = dynamic_cast<const ArrayBase*>(record.get()))
          read += static_cast<std::size_t>(list->Count());
        else
          read += record ? 1 : 0;
        break;
      }
    }
  }
  return read;
}

class Task final : public common::TProcessarSolicitacoes {
 public:
  using TProcessarSolicitacoes::TProcessarSolicitacoes;
};

std::vector<std::unique_ptr<Task>> Tasks(const std::vector<std::string>& bodies, const char* function,
                                         const std::shared_ptr<common::TQuorvelLogger>& log) {
  std::vector<std::unique_ptr<Task>> tasks;
  for (const std::string& body : bodies) {
    common::TDadosSolicitacao data;
    data.Sender = "Gastrow";
    data.TopicoOrigem = "Gastrow";
    data.Identificador = "12/17 14:07:09.500 0001";
    data.Funcao = function;
    data.Mensagem = body;
    data.Log = log;
    tasks.push_back(std::make_unique<Task>(std::move(data)));
  }
  return tasks;
}

struct Case {
  std::string name;       // of the figures
  const char* unit;       // what one item is
  std::size_t per_body;   // items in one body
  std::vector<std::string> bodies;
  std::vector<std::function<std::string()>> writers;  // each body written afresh from its records
  const char* function;
  std::vector<Key> keys;
};

void Run(const Case& c, std::size_t rounds, const std::shared_ptr<common::TQuorvelLogger>& log, std::size_t& sink) {
  const std::size_t items = c.bodies.size() * c.per_body;
  std::vector<nlohmann::json> trees;
  for (const std::string& body : c.bodies) trees.push_back(nlohmann::json::parse(body));
  const auto tasks = Tasks(c.bodies, c.function, log);

  const auto [write, dump] = bench::MedianRates(
      items, rounds, [&] { for (const auto& w : c.writers) sink += w().size(); },
      [&] { for (const auto& t : trees) sink += t.dump().size(); }, true);
  const auto [read, parse] = bench::MedianRates(
      items, rounds, [&] { for (const auto& t : tasks) sink += ReadRequest(*t, c.keys); },
      [&] { for (const auto& b : c.bodies) sink += nlohmann::json::parse(b).size(); }, true);
  bench::Report(c.name + "_write", c.unit, write, dump);
  bench::Report(c.name + "_read", c.unit, read, parse);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t messages = Option(argc, argv, "--messages", 2000);
  const std::size_t alarms = Option(argc, argv, "--alarms", 20);
  const std::size_t rounds = Option(argc, argv, "--rounds", 15);
  RegisterProgramContracts("devicedb");
  // The reading path logs nothing; the task only needs a logger to exist.
  auto log = std::make_shared<common::TQuorvelLogger>();

  Case periodic{"json_translation_periodic", "messages/s", 1, {}, {}, "InformarDadosPeriodico",
                {{"NumeroSerie", Kind::kText}, {"Tecnologia", Kind::kText},
                 {"Posicao", Kind::kRecord, "TLocalizacaoAVLS"}, {"Parado", Kind::kBoolean},
                 {"Status", Kind::kBoolean}, {"PossuiHistorico", Kind::kBoolean}}};
  Case alarm_lists{"json_translation_alarms", "alarms/s", alarms, {}, {}, "InserirBaixaAlarmes",
                   {{"NumeroSerie", Kind::kText}, {"Tecnologia", Kind::kText},
                    {"IdentificadorDispositivo", Kind::kText},
                    {"ListaAlarmes", Kind::kRecord, "Lista_AlarmesV2"},
                    {"InformacaoAdicional", Kind::kText}, {"TipoBaixa", Kind::kBoolean}}};
  // Writing measures the body written from records already made, as a sender holds them; the
  // bodies read are those writes.
  std::vector<std::string> serials;
  for (std::size_t i = 0; i < messages; ++i) serials.push_back(fmt::format("AVL{:08d}", i));
  std::vector<TLocalizacaoAVLS> positions(messages);
  for (std::size_t i = 0; i < messages; ++i) {
    FillPosition(positions[i], i);
    periodic.writers.push_back([&, i] {
      return common::ArraysToString({"NumeroSerie", "Tecnologia", "Parado", "Status", "PossuiHistorico"},
                                    {serials[i], "10", i % 3 == 0, true, false}, {"Posicao"},
                                    {&positions[i]}, false);
    });
  }
  const std::size_t alarm_messages = std::max<std::size_t>(1, messages / alarms);
  std::vector<std::unique_ptr<Lista_AlarmesV2>> lists;
  for (std::size_t i = 0; i < alarm_messages; ++i) {
    lists.push_back(Alarms(i, alarms));
    alarm_lists.writers.push_back([&, i] {
      return common::ArraysToString(
          {"NumeroSerie", "Tecnologia", "IdentificadorDispositivo", "InformacaoAdicional", "TipoBaixa"},
          {serials[i], "10", "00", "", false}, {"ListaAlarmes"}, {lists[i].get()}, false);
    });
  }
  for (Case* c : {&periodic, &alarm_lists})
    for (const auto& write : c->writers) c->bodies.push_back(write());

  std::size_t sink = 0;
  try {
    Run(periodic, rounds, log, sink);
    Run(alarm_lists, rounds, log, sink);
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench json_translation: {}\n", e.what());
    return 1;
  }
  if (sink == 0) fmt::print("(nothing read)\n");
  return 0;
}
