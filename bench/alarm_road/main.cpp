// bench_alarm_road [alarms per round] [rounds]
//
// Each round inserts a batch of raw alarms (the baseline: the raw layer's rows per second), then
// the alarm thread's store fetches them, validates (every alarm valid, for the operator), stores
// them with their dynamic information and builds the report (ours: raw alarms per second from the
// fetch to the report). The p99 is taken over the alarms of every round, from the commit of an
// alarm's raw row to the moment its report is ready.
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <vector>

#include "bench/support/rounds.h"
#include "common/db/funcoes_comuns_db.h"
#include "common/log/quorvel_logger.h"
#include "platform/firebird/query.h"
#include "platform/firebird/transaction.h"
#include "processes/alarms/alarm_storage.h"
#include "testing/db/test_database.h"

namespace qt = quorvel::testing;
namespace fb = quorvel::platform::firebird;
using namespace quorvel;
using Clock = std::chrono::steady_clock;

namespace {

class AlwaysValid final : public processes::AlarmValidation {
 public:
  processes::AlarmCheck ValidarAlarme(int, int, int, double, double,
                                      platform::TDateTime) override {
    return {true, true, 1, 0};
  }
};

// Inserts `count` raw alarms one committed batch of 100 at a time, noting each row's commit.
double InsertRaw(fb::Database& db, int first, int count, std::vector<Clock::time_point>& committed) {
  auto tr = qt::ReadCommittedTransaction(db);
  fb::Query raw(&db, tr.get(),
                "INSERT INTO VEICULOS_ALARMES_TEMP (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, "
                "CODIGOALARMEEVENTO, CODIGO_OPERACAO, CODIGOEMPRESA, LATITUDE, LONGITUDE, "
                "DATAHORA_ALARME, DATAHORA_GMT, STATUS, VELOCIDADE) VALUES (:C, :V, :D, 7, 4, 1, "
                "-23500000, -46600000, :DH, :DG, 'P', 50)");
  fb::Query info(&db, tr.get(),
                 "INSERT INTO VEICULOS_ALARMES_TEMP_INF (CODIGO_VEIC_ALARMES_TEMP, INFORMACAO) "
                 "VALUES (:C, 'info')");
  const auto start = Clock::now();
  for (int i = 0; i < count;) {
    tr->Start();
    const int end = std::min(count, i + 100);
    for (; i < end; ++i) {
      const int code = first + i;
      raw.ParamByName("C").SetInteger(code);
      raw.ParamByName("V").SetInteger(1 + code % 50);
      raw.ParamByName("D").SetInteger(1000 + code % 50);
      raw.ParamByName("DH").SetDateTime(platform::TDateTime(46373.0 + code / 86400.0));
      raw.ParamByName("DG").SetDateTime(platform::TDateTime(46373.125 + code / 86400.0));
      raw.ExecQuery();
      info.ParamByName("C").SetInteger(code);
      info.ExecQuery();
    }
    tr->Commit();
    committed.resize(static_cast<std::size_t>(i), Clock::now());
  }
  const std::chrono::duration<double> took = Clock::now() - start;
  return count / took.count();
}

}  // namespace

int main(int argc, char** argv) {
  const int per_round = argc > 1 ? std::atoi(argv[1]) : 1100;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  try {
    // Whatever the process logs goes to a folder of its own, not where it was started.
    const auto folder = std::filesystem::temp_directory_path() / "qv_bench_alarm_road";
    std::filesystem::create_directories(folder);
    std::filesystem::current_path(folder);
    qt::TestDatabase database("qv_bench_alarm_road");
    fb::Database db(database.Settings());
    db.Connect();
    common::TQuorvelLogger log;
    log.SetDiretorio("Logs");
    log.SetLogLevel(common::TLogLevel::stError);
    common::SetarDataBaseDefault(&db, 60, &log);
    processes::AlarmStorageSettings settings;
    settings.clock = &platform::RealClock();
    settings.log = &log;
    settings.database = &db;
    processes::FirebirdAlarmStore store(settings);
    AlwaysValid rules;
    std::vector<double> ours, baseline, latencies_ms;
    int next = 1;
    for (int r = 0; r < rounds; ++r) {
      std::vector<Clock::time_point> committed;
      baseline.push_back(InsertRaw(db, next, per_round, committed));
      next += per_round;
      const auto start = Clock::now();
      std::deque<processes::TAvisoNovosAlarmes> lista;
      store.ProcessarAlarmesNovos(lista);
      std::vector<processes::TAvisoNovosAlarmes> pass(lista.begin(), lista.end());
      store.ValidarAlarmes(pass, rules);
      processes::ListaAvisoNovosAlarmes report;
      for (auto& a : pass) report.Add(std::make_unique<processes::TAvisoNovosAlarmes>(std::move(a)));
      const auto ready = Clock::now();
      const std::chrono::duration<double> took = ready - start;
      if (report.GetCount() != per_round)
        throw std::runtime_error(fmt::format("{} of {} reported", report.GetCount(), per_round));
      ours.push_back(per_round / took.count());
      for (const auto& at : committed)
        latencies_ms.push_back(std::chrono::duration<double, std::milli>(ready - at).count());
    }
    bench::Report("alarm_road_stored_and_reported", "alarms/s", bench::Median(ours),
                  bench::Median(baseline));
    std::sort(latencies_ms.begin(), latencies_ms.end());
    const double p99 = latencies_ms[static_cast<std::size_t>(0.99 * (latencies_ms.size() - 1))];
    fmt::print("bench alarm_road_p99_raw_row_to_report: {:.1f} ms over {} alarms\n", p99,
               latencies_ms.size());
    common::SetarDataBaseDefault(nullptr, 0, &log);
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench alarm_road: {}\n", e.what());
    return 1;
  }
  return 0;
}
