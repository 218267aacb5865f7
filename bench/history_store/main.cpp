// History points stored per second: batches of several devices handed to the history
// distributor, which spreads them over its workers (the packet test, the summary row, one key
// block and one commit per batch, each point's history row), against a fresh database; a figure
// is the points handed over divided by the time until the last batch is committed. The baseline,
// in the same run and on the same database, inserts the same rows straight through the database
// layer on one connection with the same commit points: per batch, one key block from the
// generator, the history rows, the device's summary row and a commit. The first line is at the
// levels of a fresh install (every log, the vehicles' own logs among them, at stDebug, written
// in a temporary program folder), the second, "_logging_off", with every log at stError; each
// is measured right after a baseline run of its own.
//   bench_history_store [--devices N] [--batches N] [--points N]   (full size: 10 100 100)

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <memory>
#include <string>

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
};

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const int value = std::max(1, std::atoi(argv[i + 1]));
    if (key == "--devices") o.devices = std::min(value, 200);
    if (key == "--batches") o.batches = value;
    if (key == "--points") o.points = value;
  }
  return o;
}

// 2026-12-17 08:00 local plus `minutes`.
platform::TDateTime At(double minutes) {
  return platform::TDateTime(platform::TDateTime::FromParts({2026, 12, 17, 8, 0, 0, 0}).Value() +
                             minutes / 1440.0);
}

tw::THistoricoRastreamento MakeBatch(int device, int index, int points) {
  tw::THistoricoRastreamento b;
  b.NumeroSerie = fmt::format("H{:03}", device);
  b.IDPacotes = 11 + index;
  b.Versao = 1;
  b.Dispositivo = "00";
  b.Tecnologia = "10";
  auto& list = b.GetPontosLista();
  for (int p = 0; p < points; ++p) {
    auto& point = list.Add();
    point.DataHora = point.DataHoraGMT = At(index * points + p + 1);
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

void Reset(qt::TestDatabase& db, const Options& o) {
  db.Execute("DELETE FROM RASTREAMENTO_HISTORICO");
  db.Execute("UPDATE DISPOSITIVOS_INFO_HISTORICOS SET ULTIMO_PACOTE_PERIODICO = 10, "
             "DATAHORA_ULTIMO_HISTORICO = '2026-12-17 07:00:00'");
  (void)o;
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
      clock, static_cast<uint8_t>(std::min(o.devices, 10)),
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
    for (int d = 0; d < o.devices; ++d) distributor.ProcessarHistorico(MakeBatch(d, b, o.points));
  if (!distributor.Drain(std::chrono::minutes(30))) throw std::runtime_error("workers did not finish");
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  distributor.Finalizar();
  log.Flush();
  const int64_t expected = static_cast<int64_t>(o.devices) * o.batches * o.points;
  if (StoredRows(db) != expected)
    throw std::runtime_error(fmt::format("workers stored {} rows of {}", StoredRows(db), expected));
  return expected / seconds;
}

double ThroughRawLayer(qt::TestDatabase& db, const Options& o) {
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
  const auto start = SteadyClock::now();
  for (int b = 0; b < o.batches; ++b) {
    for (int d = 0; d < o.devices; ++d) {
      auto batch = MakeBatch(d, b, o.points);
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
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  return static_cast<double>(o.devices) * o.batches * o.points / seconds;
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
