// bench_alarm_road [--alarms N] [--rounds R]
//
// The mistrel binary, run from a folder of its own against a fresh database and a broker of the
// bench's own, takes raw alarms, validates them with the rules it loaded (one operation whose
// profile raises the alarms for the operator, 50 vehicles), stores them with two dynamic
// information texts each and reports them to a "DBClient" peer. A round inserts N raw alarms
// (committed 100 at a time), then sends mistrel "NovosAlarmes" as corvane does; ours is N divided
// by the time from that notice to the last alarm's report arriving at "DBClient".
// The baseline, in the same run, inserts the same stored rows (an alarm row and its two dynamic
// information rows per alarm) straight through the database layer, committed once per N alarms as
// mistrel commits once per pass (N is at most one pass, 1100), with transactions of the same
// settings and statements prepared once beforehand as mistrel's are. The sides alternate which
// goes first, round by round.
// The p99 is over every alarm of every round, from the commit of its raw row to its report's
// arrival at "DBClient".
// Each figure is taken with every log at stDebug, as a fresh install logs (the fetch and storage
// times of each pass are then copied from mistrel's log to stderr), and with logging off
// ([Log] Level=stError); the lines name which. The mistrel pid goes to stderr, for a profiler.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/rounds.h"
#include "platform/clock/date_time.h"
#include "platform/firebird/database.h"
#include "platform/firebird/query.h"
#include "platform/firebird/transaction.h"
#include "testing/db/test_database.h"
#include "testing/peers/scripted_peer.h"
#include "testing/program_process.h"
#include "testing/services.h"
#include "testing/stomp/private_broker.h"

namespace {

using namespace quorvel;
namespace fs = std::filesystem;
namespace fb = platform::firebird;
namespace qt = quorvel::testing;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kVehicles = 50;
constexpr int kMaxPerPass = 1100;
constexpr double kBaseDay = 46373.5;  // 2026-12-17 12:00 GMT

struct Options {
  int alarms = kMaxPerPass;
  int rounds = 5;
};

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) throw std::runtime_error("no value for " + arg);
    const int value = std::atoi(argv[++i]);
    if (arg == "--alarms")
      o.alarms = value;
    else if (arg == "--rounds")
      o.rounds = value;
    else
      throw std::runtime_error("usage: bench_alarm_road [--alarms N] [--rounds R]");
  }
  if (o.alarms < 1 || o.alarms > kMaxPerPass || o.rounds < 1)
    throw std::runtime_error(fmt::format("--alarms 1..{}, --rounds 1 or more", kMaxPerPass));
  return o;
}

// One operation (11 for the rules, 1 for the rows) whose profile 5 raises device event 05 as the
// operator alarm 700, and kVehicles vehicles with a tracker each and a last position.
void Seed(qt::TestDatabase& db) {
  for (const char* sql : {
           "INSERT INTO TECNOLOGIAS (CODIGO, IDENTIFICADOR) VALUES (1, '10')",
           "INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA, RASTREADOR) "
           "VALUES (1, '00', 1, 'T')",
           "INSERT INTO EMPRESAS (CODIGO, DESCRICAO) VALUES (1, 'Empresa')",
           "INSERT INTO OPERACOES (CODIGO, DESCRICAO, CODIGOEMPRESA) VALUES (1, 'Op 1', 1)",
           "INSERT INTO OPERACOES_TECNOLOGIA (CODIGO, CODIGOOPERACOES) VALUES (11, 1)",
           "INSERT INTO ALARMES (CODIGO, DESCRICAO, CODIGOOPERACOES) VALUES (5, 'Perfil', 11)",
           "INSERT INTO DISPOSITIVOS_EVENTOS (CODIGO, IDENTIFICADOR, DESCRICAO, "
           "CODIGOTIPODISPOSITIVO) VALUES (60, '05', 'Pânico', 1)",
           "INSERT INTO TIPOSUSUARIOS_EVENTOS (CODIGOOPERACOES, CODIGODISPOSITIVOEVENTO) VALUES "
           "(11, 60)",
           "INSERT INTO ALARMES_EVENTOS (CODIGO, CODIGOALARME, CODIGOEVENTO, ALARME, "
           "DESCRICAO_USUARIO) VALUES (700, 5, 60, 1, 'Botão de pânico')",
       })
    db.Execute(sql);
  for (int v = 1; v <= kVehicles; ++v) {
    db.Execute(
        fmt::format("INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) "
                    "VALUES ({0}, 'S{0}', 1)",
                    v));
    db.Execute(
        fmt::format("INSERT INTO VEICULOS (CODIGO, PLACA, CODIGOEMPRESA, IDENTIFICADOR) "
                    "VALUES ({0}, 'QVB{0:04d}', 1, 'V{0}')",
                    v));
    db.Execute(
        fmt::format("INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, "
                    "CODIGODISPOSITIVO) VALUES ({0}, {0}, {0})",
                    v));
    db.Execute(
        fmt::format("INSERT INTO GRUPOSCONTROLE_VEICULOS (CODIGO, CODIGOVEICULO, "
                    "CODIGODISPOSITIVO, CODIGOOPERACOES, CODIGOALARMES, CODIGOGRUPOCONTROLE) "
                    "VALUES ({0}, {0}, {0}, 11, 5, 1)",
                    v));
    db.Execute(
        fmt::format("INSERT INTO RASTREAMENTO_PERIODICO (CODIGO, CODIGOVEICULO, "
                    "CODIGODISPOSITIVO, DATAHORA, LATITUDE, LONGITUDE) VALUES ({0}, {0}, "
                    "{0}, '2026-12-17 09:00:00', -23550520, -46633309)",
                    v));
    db.Execute(fmt::format("INSERT INTO VEICULOSDISPOSITIVOS_PERIODICO VALUES ({0}, {0})", v));
  }
}

// Raw alarms `first`.. as corvane's procedure leaves them, committed 100 at a time; the commit
// time of each is noted by its code (carried in HODOMETRO to its report).
void InsertRaw(fb::Database& db, int first, int count,
               std::map<int64_t, SteadyClock::time_point>& committed) {
  auto tr = qt::ReadCommittedTransaction(db);
  fb::Query raw(&db, tr.get(),
                "INSERT INTO VEICULOS_ALARMES_TEMP (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, "
                "CODIGOALARMEEVENTO, CODIGO_OPERACAO, CODIGOEMPRESA, LATITUDE, LONGITUDE, "
                "DATAHORA_ALARME, DATAHORA_GMT, DATAHORA_ORIGINAL, MOTORISTA, HODOMETRO, "
                "HODOMETRO_SOBRA, IDENTIFICADOR_DE, SINCRONIZADOR_EVENTO, STATUS, VELOCIDADE) "
                "VALUES (:C, :V, :V, 700, 1, 1, -23550520, -46633309, :DH, :DG, :DH, '', :C, 0, "
                "'05', 0, 'P', 50)");
  fb::Query info(&db, tr.get(),
                 "INSERT INTO VEICULOS_ALARMES_TEMP_INF (CODIGO_VEIC_ALARMES_TEMP, INFORMACAO) "
                 "VALUES (:C, :I)");
  for (int i = 0; i < count;) {
    tr->Start();
    const int end = std::min(count, i + 100);
    std::vector<int> batch;
    for (; i < end; ++i) {
      const int code = first + i;
      const double gmt = kBaseDay + code / 86400.0;
      raw.ParamByName("C").SetInteger(code);
      raw.ParamByName("V").SetInteger(1 + code % kVehicles);
      raw.ParamByName("DH").SetDateTime(platform::TDateTime(gmt - 0.125));
      raw.ParamByName("DG").SetDateTime(platform::TDateTime(gmt));
      raw.ExecQuery();
      for (const char* text : {"45", "x"}) {
        info.ParamByName("C").SetInteger(code);
        info.ParamByName("I").SetString(text);
        info.ExecQuery();
      }
      batch.push_back(code);
    }
    tr->Commit();
    const auto now = SteadyClock::now();
    for (int code : batch) committed[code] = now;
  }
}

// The rows mistrel stores for an alarm, straight through the database layer. The statements are
// prepared once, before the first round, as mistrel prepares its own once at start-up.
class StoredRows {
 public:
  explicit StoredRows(fb::Database& db)
      : tr_(qt::ReadCommittedTransaction(db)),
        alarm_(&db, tr_.get(),
               "INSERT INTO VEICULOS_ALARMES (CODIGO, CODIGOVEICULO, CODIGOAVL, "
               "CODIGODISPOSITIVO, CODIGOALARMEEVENTO, CODIGO_OPERACAO, IDENTIFICADOR_DE, "
               "CODIGOEMPRESA, DATAHORA_ALARME, DATAHORA_GMT, DATAHORA_ORIGINAL, STATUS, "
               "LATITUDE, LONGITUDE, VELOCIDADE, REGRA_ORIGEM, MOTORISTA, HODOMETRO, "
               "HODOMETRO_SOBRA, HORIMETRO, SINCRONIZADOR_EVENTO, EVENTO_SINCRONIZADO, "
               "ALARME_PANICO, UF) VALUES (:C, :V, :V, :V, 700, 1, '05', 1, :DH, :DG, :DH, "
               "'P', -23550520, -46633309, 50, 0, '', :C, 0, 0, 0, 'F', 'F', '')"),
        info_(&db, tr_.get(),
              "INSERT INTO VEICULOS_ALARMES_INF_DIN (CODIGO_VEICULOS_ALARMES, INFORMACAO) "
              "VALUES (:C, :I)") {
    tr_->Start();
    alarm_.Prepare();
    info_.Prepare();
    tr_->Commit();
  }

  // `count` alarms from code `first`, committed once; answers alarms per second.
  double Insert(int first, int count) {
    const auto start = SteadyClock::now();
    tr_->Start();
    for (int i = 0; i < count; ++i) {
      const int code = first + i;
      // A day of its own: never a duplicate of an alarm mistrel stores.
      const double gmt = kBaseDay - 1 + code / 86400.0;
      alarm_.ParamByName("C").SetInteger(code);
      alarm_.ParamByName("V").SetInteger(1 + code % kVehicles);
      alarm_.ParamByName("DH").SetDateTime(platform::TDateTime(gmt - 0.125));
      alarm_.ParamByName("DG").SetDateTime(platform::TDateTime(gmt));
      alarm_.ExecQuery();
      for (const char* text : {"45", "x"}) {
        info_.ParamByName("C").SetInteger(code);
        info_.ParamByName("I").SetString(text);
        info_.ExecQuery();
      }
    }
    tr_->Commit();
    const std::chrono::duration<double> took = SteadyClock::now() - start;
    return count / took.count();
  }

 private:
  std::unique_ptr<fb::Transaction> tr_;
  fb::Query alarm_;
  fb::Query info_;
};

struct Figures {
  std::vector<double> ours, baseline, latencies_ms;
};

class Road {
 public:
  Road(qt::TestDatabase& database, const qt::PrivateBroker& broker, const std::string& level)
      : folder_("qv_bench_alarm_road") {
    const std::string program = qt::UniqueName("mistrel_bench");
    mistrel_ = std::make_unique<qt::ProgramProcess>(folder_.path(), QV_MISTREL_BINARY, program);
    mistrel_->WriteFile(
        program + ".dat",
        fmt::format("[Interface]\nPortaConsole=0\n[Log]\nLevel={}\n[ActiveMQ]\nIP={}\nPorta={}\n"
                    "Identificador=ServidorProcessos\n",
                    level, broker.host(), broker.port()));
    mistrel_->WriteFile(program + ".con", database.ConnectionText() + "\n");
    dbclient_ =
        std::make_unique<qt::ScriptedPeer>(broker.host(), broker.port(), "DBClient", "DBClient");
    corvane_ =
        std::make_unique<qt::ScriptedPeer>(broker.host(), broker.port(), "Tarnwell", "Tarnwell");
    if (!mistrel_->Run()) throw std::runtime_error("mistrel did not start");
    const auto deadline = SteadyClock::now() + 90s;
    while (mistrel_->Count("Gerenciamento ActiveMQ Ok") == 0) {
      if (SteadyClock::now() > deadline)
        throw std::runtime_error("mistrel not on the broker:\n" + mistrel_->Tail());
      std::this_thread::sleep_for(100ms);
    }
    fmt::print(stderr, "bench alarm_road: mistrel pid {} (perf record -g -p {})\n", mistrel_->pid(),
               mistrel_->pid());
  }
  ~Road() { mistrel_->Stop(); }

  // Where a pass spent its time, as mistrel logs it at stDebug: the fetch ("Total de Registros
  // ... em N ms") and the validation and storage ("Gerou N Alarmes em mm:ss.mmm").
  void PrintPassTimes() const {
    std::istringstream logs(mistrel_->Logs());
    for (std::string line; std::getline(logs, line);)
      if (line.find("Total carregado pela procedure") != std::string::npos ||
          (line.find("Gerou ") != std::string::npos &&
           line.find(" Alarmes em ") != std::string::npos))
        fmt::print(stderr, "  {}\n", line);
  }

  // What "DBClient" has received so far: taken before a round's raw rows are inserted, since a
  // pass that mistrel starts by itself may report some of them before the notice.
  std::size_t Mark() const { return dbclient_->Received().size(); }

  // Notices mistrel and waits for the reports of `raw` received after `frames`; answers the
  // alarms per second from the notice to the last report and adds each alarm's latency from its
  // raw row's commit.
  double Take(std::size_t frames, const std::map<int64_t, SteadyClock::time_point>& raw,
              std::vector<double>& latencies_ms) {
    std::size_t reported = 0;
    const auto notice = SteadyClock::now();
    corvane_->Send({"ServidorProcessos", "NovosAlarmes", "", "{}"});
    auto last = notice;
    while (reported < raw.size()) {
      if (frames == dbclient_->Received().size() && !dbclient_->WaitForCount(frames + 1, 120000))
        throw std::runtime_error(
            fmt::format("{} of {} alarms reported:\n{}", reported, raw.size(), mistrel_->Tail()));
      last = SteadyClock::now();
      const auto received = dbclient_->Received();
      for (; frames < received.size(); ++frames) {
        if (received[frames].Header("Funcao") != "InformarNovosAlarmes") continue;
        for (int64_t code : qt::BodyIntegers(received[frames].body, "Hodometro")) {
          const auto it = raw.find(code);
          if (it == raw.end()) continue;
          ++reported;
          latencies_ms.push_back(
              std::chrono::duration<double, std::milli>(last - it->second).count());
        }
      }
    }
    const std::chrono::duration<double> took = last - notice;
    return raw.size() / took.count();
  }

 private:
  qt::TempFolder folder_;
  std::unique_ptr<qt::ProgramProcess> mistrel_;
  std::unique_ptr<qt::ScriptedPeer> dbclient_;
  std::unique_ptr<qt::ScriptedPeer> corvane_;
};

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = Parse(argc, argv);
    qt::PrivateBroker broker;
    broker.Start();
    for (const auto& [level, name] :
         {std::pair<std::string, std::string>{"stDebug", "fresh_install"},
          {"stError", "logging_off"}}) {
      // A database of its own: the deleted raw rows of one setting do not slow the other's.
      qt::TestDatabase database("qv_bench_alarm_road");
      Seed(database);
      fb::Database db(database.Settings());
      db.Connect();
      int next_raw = 1;
      int next_stored = 10'000'000;
      Road road(database, broker, level);
      StoredRows stored(db);
      Figures f;
      for (int r = 0; r < options.rounds; ++r) {
        const auto ours = [&] {
          // After a full pass mistrel fetches once more at once: that fetch is let run before the
          // round's rows go in, or it would take some of them before the notice.
          std::this_thread::sleep_for(1s);
          std::map<int64_t, SteadyClock::time_point> raw;
          const std::size_t mark = road.Mark();
          InsertRaw(db, next_raw, options.alarms, raw);
          next_raw += options.alarms;
          f.ours.push_back(road.Take(mark, raw, f.latencies_ms));
        };
        const auto baseline = [&] {
          f.baseline.push_back(stored.Insert(next_stored, options.alarms));
          next_stored += options.alarms;
        };
        if (r % 2 == 0) {
          ours();
          baseline();
        } else {
          baseline();
          ours();
        }
      }
      if (level == "stDebug") road.PrintPassTimes();
      bench::Report("alarm_road_" + name, "alarms/s", bench::Median(f.ours),
                    bench::Median(f.baseline));
      std::sort(f.latencies_ms.begin(), f.latencies_ms.end());
      const double p99 =
          f.latencies_ms[static_cast<std::size_t>(0.99 * (f.latencies_ms.size() - 1))];
      fmt::print("bench alarm_road_{}_p99_raw_row_to_dbclient: {:.1f} ms over {} alarms\n", name,
                 p99, f.latencies_ms.size());
      db.Disconnect();
    }
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench alarm_road: {}\n", e.what());
    return 1;
  }
  return 0;
}
