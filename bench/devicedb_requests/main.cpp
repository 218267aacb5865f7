// Answered "IdentificaVeiculoMobile" requests per second and their p99 latency: handed to the
// answering worker, looked up on its pooled connection, answered through the real broker to a
// scripted requester, one at a time. The baseline runs the same look-up on one connection
// straight through the database layer, in the same run, against the same database and with the
// same log.
// Two settings, alternating round by round: the one a fresh install writes (every log at stDebug,
// written to files in the program's folder, here a temporary one), and logging off (stError: only
// errors are written). Each prints its own lines.
//   bench_devicedb_requests [--requests N] [--rounds R]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/db/funcoes_comuns_db.h"
#include "common/manager/communication_manager.h"
#include "devicedb/requests/server_requests.h"
#include "testing/db/program_fixture.h"
#include "testing/peers/scripted_peer.h"
#include "testing/services.h"

namespace {

using namespace quorvel;
namespace fb = platform::firebird;
using SteadyClock = std::chrono::steady_clock;

struct Options {
  int requests = 300;
  int rounds = 3;
};

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (key == "--requests") o.requests = std::max(1, value);
    else if (key == "--rounds") o.rounds = std::max(1, value);
  }
  return o;
}

struct Figures {
  double per_second = 0;
  double p99_ms = 0;
};

Figures Summarise(std::vector<double> latencies_ms, double seconds) {
  std::sort(latencies_ms.begin(), latencies_ms.end());
  Figures f;
  f.per_second = static_cast<double>(latencies_ms.size()) / std::max(seconds, 1e-9);
  f.p99_ms = latencies_ms[std::min(latencies_ms.size() - 1, latencies_ms.size() * 99 / 100)];
  return f;
}

double Ms(SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const Options options = Parse(argc, argv);
  quorvel::testing::ProgramFolder folder("qv_bench_requests", "corvane");
  quorvel::testing::TestDatabase database("qv_bench_requests");
  for (const char* sql : {
           "INSERT INTO TECNOLOGIAS (CODIGO, IDENTIFICADOR) VALUES (1, '10')",
           "INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA) VALUES (1, '00', 1)",
           "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) VALUES (10, 'AVL1', 1)",
           "INSERT INTO VEICULOS (CODIGO, PLACA, MARCA, MODELO, COR, ANO_FABRICACAO) "
           "VALUES (500, 'ABC1234', 'Volvo', 'FH', 'Azul', 2020)",
           "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO) VALUES (1, 500, 10)",
       })
    database.Execute(sql);

  // The main log as corvane sets it up; the level is set per round below.
  common::TQuorvelLogger log;
  log.SetPrefixo("LogServidorDB_");
  log.SetDiretorio("Logs/Tarnwell/");
  log.SetMultiThread(true);
  fb::Database main_connection(database.Settings());
  common::SetarDataBaseDefault(&main_connection, 10, &log);

  const auto ep = quorvel::testing::BrokerEndpoint();
  quorvel::testing::ScriptedPeer requester(ep.host, ep.port, quorvel::testing::UniqueName("Teclado"),
                                  quorvel::testing::UniqueName("TecladoVelmira"));
  common::CommunicationManager manager(platform::RealClock(),
                                       common::NewBrokerThreadFactory(platform::RealClock()));
  common::StartParameters start;
  start.Aplicacao = "Tarnwell";
  start.Identificador = quorvel::testing::UniqueName("Tarnwell");
  start.IP = ep.host;
  start.Porta = ep.port;
  start.LogEscritor = std::make_shared<common::TQuorvelLogger>();
  start.LogEscritor->SetDiretorio("Logs\\ActiveMQ\\Escritor\\");
  manager.IniciarGerenciamentoComunicacao(start);
  if (!manager.HasWriter()) {
    fmt::print(stderr, "no broker at {}:{}\n", ep.host, ep.port);
    return 1;
  }
  std::mutex database_mutex;
  devicedb::CollectorNotifier collector(manager, log, database_mutex);
  devicedb::WorkerEnvironment environment;
  environment.main_log = &log;
  environment.make_database = [&] { return std::make_unique<fb::Database>(database.Settings()); };
  auto worker = devicedb::TProcessar::Create<devicedb::TProcessarRequisicaoServidores>(
      environment, 0, manager, collector);

  struct Setting {
    const char* suffix;  // of the figures' names
    common::TLogLevel level;
    std::vector<double> broker_latencies{}, direct_latencies{};
    double broker_seconds = 0, direct_seconds = 0;
  };
  Setting settings[] = {{"", common::TLogLevel::stDebug}, {"_logging_off", common::TLogLevel::stError}};
  int guid = 0;
  for (int round = 0; round < options.rounds; ++round) {
    for (int k = 0; k < 2; ++k) {
      Setting& setting = settings[(round + k) % 2];
      // The worker takes the main log's level at each pass.
      log.SetLogLevel(setting.level);
      start.LogEscritor->SetLogLevel(setting.level);

      // Through the worker and the broker, one request waiting for its answer at a time.
      const auto broker_start = SteadyClock::now();
      for (int i = 0; i < options.requests; ++i) {
        const std::string id = fmt::format("b-{}", ++guid);
        const auto t0 = SteadyClock::now();
        worker->AdicionarRequisicao(
            {"IdentificaVeiculoMobile", requester.name(), requester.topic(), "",
             fmt::format(R"({{"GUID":"{}","NumeroSerie":"AVL1","NumeroSerieMobile":"",)"
                         R"("IdentificadorDispositivo":"00","IdentificadorTecnologia":"10"}})",
                         id),
             "ID:" + id});
        const auto answer = requester.WaitFor(
            [&](const platform::StompFrame& f) { return quorvel::testing::BodyGuid(f.body) == id; }, 10000);
        if (!answer) {
          fmt::print(stderr, "no answer for {}\n", id);
          return 1;
        }
        setting.broker_latencies.push_back(Ms(SteadyClock::now() - t0));
      }
      setting.broker_seconds += std::chrono::duration<double>(SteadyClock::now() - broker_start).count();

      // The same look-up straight on one connection.
      devicedb::ServerConnection connection;
      connection.database = std::make_unique<fb::Database>(database.Settings());
      connection.database->Connect();
      connection.transaction = common::CriarConexao("ServidorMobile", connection.database.get());
      const auto direct_start = SteadyClock::now();
      for (int i = 0; i < options.requests; ++i) {
        const auto t0 = SteadyClock::now();
        devicedb::ServerRequestSession session(connection, {&log, nullptr, nullptr});
        const auto vehicle = session.IdentificaVeiculoMobile("", "AVL1", "00", "10");
        if (vehicle->Placa != "ABC1234") {
          fmt::print(stderr, "wrong look-up result\n");
          return 1;
        }
        setting.direct_latencies.push_back(Ms(SteadyClock::now() - t0));
      }
      setting.direct_seconds += std::chrono::duration<double>(SteadyClock::now() - direct_start).count();
      connection.transaction.reset();
      connection.database->Disconnect();
    }
  }
  worker.reset();
  manager.TerminarGerenciamentoComunicacao();
  main_connection.Disconnect();
  common::ResetDatabaseUnitForTests();

  for (const Setting& setting : settings) {
    const Figures through = Summarise(setting.broker_latencies, setting.broker_seconds);
    const Figures direct = Summarise(setting.direct_latencies, setting.direct_seconds);
    fmt::print("bench devicedb_requests{}: {:.0f} answers/s vs baseline {:.0f} look-ups/s: ratio {:.3f}\n",
               setting.suffix, through.per_second, direct.per_second, through.per_second / direct.per_second);
    fmt::print("bench devicedb_requests_p99{}: {:.3f} ms vs baseline {:.3f} ms: ratio {:.3f}\n", setting.suffix,
               through.p99_ms, direct.p99_ms, through.p99_ms / std::max(direct.p99_ms, 1e-9));
  }
  return 0;
}
