// History points stored per second: batches of several devices handed to the history
// distributor, which spreads them over its workers (the packet test, the summary row, one key
// block and one commit per batch, each point's history row), against a fresh database; a figure
// is the points handed over divided by the time until the last batch is committed. The baseline,
// in the same run and on the same database, inserts the same rows straight through the database
// layer with the same commit points (per batch, one key block from the generator, the history
// rows, the device's summary row and a commit), on as many connections in parallel as the
// distributor runs workers (one per device, up to 10), each device on one connection. The points
// end a minute before the run starts, so that the workers keep every one of them (they keep
// nothing dated later than a day ahead) whatever the size and the date. The first line is at the
// levels of a fresh install (every log, the vehicles' own logs among them, at stDebug, written
// in a temporary program folder), the second, "_logging_off", with every log at stError; each
// is measured right after a baseline run of its own.
//   bench_history_store [--devices N] [--batches N] [--points N]   (full size: 10 100 100)

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/db/funcoes_comuns_db.h"
#include "common/log/quorvel_logger.h"
#include "history/distributor/distribuidor.h"
#include "history/workers/history_worker_handle.h"
#include "platform/clock/clock.h"
#include "platform/firebird/database.h"
#include "platform/firebird/query.h"
#include "platform/firebird/transaction.h"
#include "testing/db/program_fixture.h"
#include "testing/db/test_database.h"

namespace {

using namespace quorvel;
namespace fb = platform::firebird;
namespace tw = contracts::Tarnwell_Intf;
namespace qt = quorvel::testing;
using SteadyClock = std::chrono::steady_clock;

struct Options {
  int devices = 4;
  int batches = 10;
  int points = 50;
  platform::TDateTime first;  // the time of the first point of every device, local
};

// The distributor's workers: one per device, up to its maximum.
int Connections(const Options& o) { return std::min(o.devices, 10); }

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const int value = std::max(1, std::atoi(argv[i + 1]));
    if (key == "--devices") o.devices = std::min(value, 200);
    if (key == "--batches") o.batches = value;
    if (key == "--points") o.points = value;
  }
  // One point a minute per device, the last one a minute before now.
  const double now = platform::TDateTime::FromLocal(platform::RealClock().Now()).Value();
  o.first = platform::TDateTime(now - static_cast<double>(o.batches) * o.points / 1440.0);
  return o;
}

platform::TDateTime At(const Options& o, double minutes) {
  return platform::TDateTime(o.first.Value() + minutes / 1440.0);
}

tw::THistoricoRastreamento MakeBatch(const Options& o, int device, int index) {
  const int points = o.points;
  tw::THistoricoRastreamento b;
  b.NumeroSerie = fmt::format("H{:03}", device);
  b.IDPacotes = 11 + index;
  b.Versao = 1;
  b.Dispositivo = "00";
  b.Tecnologia = "10";
  auto& list = b.GetPontosLista();
  for (int p = 0; p < points; ++p) {
    auto& point = list.Add();
    point.DataHora = point.DataHoraGMT = At(o, index * points + p);
    point.Latitude = -23500000 + p;
    point.Longitude = -46600000;
    point.Ignicao = "T";
    point.HodometroRelativo = -1;
    point.Trena = -1;
    point.Frenagem = -1;
    point.GiroMotor = -1;
    point.Temperatura = -100;
    point.EmColeta = tw::TInfoStatusColeta::Desconhecido;
  }
  return b;
}

// Each device's last stored point an hour before the first one handed over.
void Reset(qt::TestDatabase& db, const Options& o) {
  db.Execute("DELETE FROM RASTREAMENTO_HISTORICO");
  const auto last = platform::TDateTime(o.first.Value() - 1.0 / 24).ToParts();
  db.Execute(fmt::format("UPDATE DISPOSITIVOS_INFO_HISTORICOS SET ULTIMO_PACOTE_PERIODICO = 10, "
                         "DATAHORA_ULTIMO_HISTORICO = '{:04}-{:02}-{:02} {:02}:{:02}:{:02}'",
                         last.year, last.month, last.day, last.hour, last.minute, last.second));
}

int64_t StoredRows(qt::TestDatabase& db) {
  fb::Database connection(db.Settings());
  auto t = qt::ReadCommittedTransaction(connection);
  t->Start();
  int64_t n = 0;
  {
    fb::DataSet q(&connection, t.get(), "SELECT COUNT(*) FROM RASTREAMENTO_HISTORICO");
    q.Open();
    n = q.Fields(0).AsInt64();
  }
  t->Commit();
  return n;
}

double ThroughWorkers(qt::TestDatabase& db, const Options& o, common::TLogLevel level) {
  common::TQuorvelLogger log;
  log.SetDiretorio("Logs/TarnwellHistorico/");
  log.SetLogLevel(level);
  platform::Clock& clock = platform::RealClock();
  history::TDistribuidorHistoricoVeiculos distributor(
      clock, static_cast<uint8_t>(Connections(o)),
      [&](uint16_t number, history::WorkerReports reports) -> std::shared_ptr<history::HistoryWorker> {
        devicedb::WorkerEnvironment env;
        env.clock = &clock;
        env.main_log = &log;
        env.log_folder = "Logs/TarnwellHistorico/";
        env.make_database = [&db] { return std::make_unique<fb::Database>(db.Settings()); };
        auto worker = std::make_shared<history::HistoryWorkerHandle>(
            std::move(env), number, history::HistoryServices{}, std::move(reports),
            history::TDistribuidorHistoricoVeiculos::kWorkerIntervalMs);
        worker->SetLogLevel(level);
        return worker;
      },
      log);
  distributor.Start();
  const auto start = SteadyClock::now();
  for (int b = 0; b < o.batches; ++b)
    for (int d = 0; d < o.devices; ++d) distributor.ProcessarHistorico(MakeBatch(o, d, b));
  if (!distributor.Drain(std::chrono::minutes(30))) throw std::runtime_error("workers did not finish");
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  distributor.Finalizar();
  log.Flush();
  const int64_t expected = static_cast<int64_t>(o.devices) * o.batches * o.points;
  if (StoredRows(db) != expected)
    throw std::runtime_error(fmt::format("workers stored {} rows of {}", StoredRows(db), expected));
  return expected / seconds;
}

// One connection's share of the baseline: the batches of every `stride`-th device from `first`.
void RawConnection(qt::TestDatabase& db, const Options& o, int first, int stride) {
  fb::Database connection(db.Settings());
  auto t = qt::ReadCommittedTransaction(connection);
  fb::Query keys(&connection, t.get(),
                 "SELECT GEN_ID(GEN_RASTREAMENTO_HISTORICO, COALESCE(:QUANTIDADE, 0)) AS CODIGO "
                 "FROM RDB$DATABASE");
  fb::Query insert(&connection, t.get(),
                   "INSERT INTO RASTREAMENTO_HISTORICO (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, "
                   "DATAHORA, DATAHORA_GMT, IGNICAO, LONGITUDE, LATITUDE, CODIGO_PENDENCIA) VALUES "
                   "(:CODIGO, :CODIGOVEICULO, :CODIGODISPOSITIVO, :DATAHORA, :DATAHORA_GMT, "
                   ":IGNICAO, :LONGITUDE, :LATITUDE, :CODIGO_PENDENCIA)");
  fb::Query summary(&connection, t.get(),
                    "UPDATE DISPOSITIVOS_INFO_HISTORICOS SET ULTIMO_PACOTE_PERIODICO = :ULTIMO_PACOTE, "
                    "DATAHORA_ULTIMO_HISTORICO = :DATAHORA WHERE CODIGODISPOSITIVO = :CODIGODISPOSITIVO");
  t->Start();
  keys.Prepare();
  insert.Prepare();
  summary.Prepare();
  t->Commit();
  for (int b = 0; b < o.batches; ++b) {
    for (int d = first; d < o.devices; d += stride) {
      auto batch = MakeBatch(o, d, b);
      auto& points = batch.GetPontosLista();
      t->Start();
      keys.ClearParams();
      keys.ParamByName("QUANTIDADE").SetInteger(points.Count());
      keys.ExecQuery();
      const int64_t last = keys.FieldByName("CODIGO").AsInt64();
      keys.Close();
      for (int p = 0; p < points.Count(); ++p) {
        const auto& point = points[p];
        insert.ClearParams();
        insert.ParamByName("CODIGO").SetInt64(last - points.Count() + 1 + p);
        insert.ParamByName("CODIGOVEICULO").SetInteger(d + 1);
        insert.ParamByName("CODIGODISPOSITIVO").SetInteger(d + 1001);
        insert.ParamByName("DATAHORA").SetDateTime(point.DataHora);
        insert.ParamByName("DATAHORA_GMT").SetDateTime(point.DataHoraGMT);
        insert.ParamByName("IGNICAO").SetString(point.Ignicao);
        insert.ParamByName("LONGITUDE").SetInteger(point.Longitude);
        insert.ParamByName("LATITUDE").SetInteger(point.Latitude);
        insert.ParamByName("CODIGO_PENDENCIA").SetInteger(0);
        insert.ExecQuery();
      }
      summary.ClearParams();
      summary.ParamByName("ULTIMO_PACOTE").SetInteger(batch.IDPacotes);
      summary.ParamByName("DATAHORA").SetDateTime(points[points.Count() - 1].DataHoraGMT);
      summary.ParamByName("CODIGODISPOSITIVO").SetInteger(d + 1001);
      summary.ExecQuery();
      t->Commit();
    }
  }
}

// The figure runs from the start of the threads to the last commit: each thread makes its
// connection and prepares its statements, as the workers do within their figure.
double ThroughRawLayer(qt::TestDatabase& db, const Options& o) {
  const int connections = Connections(o);
  std::mutex failure_mutex;
  std::exception_ptr failure;
  std::vector<std::thread> threads;
  const auto start = SteadyClock::now();
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      try {
        RawConnection(db, o, c, connections);
      } catch (...) {
        std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::current_exception();
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  if (failure) std::rethrow_exception(failure);
  const int64_t expected = static_cast<int64_t>(o.devices) * o.batches * o.points;
  if (StoredRows(db) != expected)
    throw std::runtime_error(fmt::format("the baseline stored {} rows of {}", StoredRows(db), expected));
  return expected / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  try {
    qt::ProgramFolder folder("qv_bench_history", "pellith");
    qt::TestDatabase db("qv_bench_history");
    db.Execute("INSERT INTO TECNOLOGIAS (CODIGO, IDENTIFICADOR) VALUES (1, '10')");
    db.Execute("INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA, RASTREADOR) "
               "VALUES (5, '00', 1, 'T')");
    for (int d = 0; d < o.devices; ++d) {
      db.Execute(fmt::format("INSERT INTO VEICULOS (CODIGO, PLACA) VALUES ({0}, 'P{0}')", d + 1));
      db.Execute(fmt::format("INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) "
                             "VALUES ({}, 'H{:03}', 5)", d + 1001, d));
      db.Execute(fmt::format("INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, "
                             "CODIGODISPOSITIVO) VALUES ({0}, {0}, {1})", d + 1, d + 1001));
      db.Execute(fmt::format("INSERT INTO DISPOSITIVOS_INFO_HISTORICOS (CODIGODISPOSITIVO) VALUES ({})",
                             d + 1001));
    }
    // The workers' connections are made like the program's, from the main one.
    fb::Database main_connection(db.Settings());
    common::TQuorvelLogger main_log;
    main_log.SetLogLevel(common::TLogLevel::stError);
    common::SetarDataBaseDefault(&main_connection, 10, &main_log);
    for (const auto& [name, level] :
         {std::pair{"history_store", common::TLogLevel::stDebug},
          std::pair{"history_store_logging_off", common::TLogLevel::stError}}) {
      Reset(db, o);
      const double raw = ThroughRawLayer(db, o);
      Reset(db, o);
      const double workers = ThroughWorkers(db, o, level);
      fmt::print("bench {}: {:.0f} points/s vs baseline {:.0f} points/s: ratio {:.2f}\n", name,
                 workers, raw, workers / raw);
      std::fflush(stdout);
    }
    return 0;
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench history_store: {}\n", e.what());
    return 1;
  }
}
