// Version-2 alarm events and periodic positions stored per second from broker requests: the
// corvane binary, run from a folder of its own against a fresh database and a broker of the
// bench's own, takes "InserirBaixaAlarmes" (1, 4 or 16 events a request) and
// "InformarDadosPeriodico" published as a device server publishes them; a figure is the events
// (or positions) sent divided by the time from the first send until the last row is committed.
// The baseline, in the same run and on the same database, inserts the same rows straight through
// the database layer with the same commit points: per alarm request, one key block from the
// generator, the event and information rows, the device's counter row and a commit; positions
// with a commit-retaining every 100 rows and a commit at the end.
// Each figure is taken twice: as a fresh install logs (level stDebug, files in a temporary
// folder), and with logging at stError, the quietest level the settings offer. A writer waits
// its one-second interval only when its queue is empty after a pass.
//   bench_devicedb_ingest [--events N] [--positions N]   (full size: 4096 and 16384)

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock/date_time.h"
#include "platform/firebird/database.h"
#include "platform/firebird/query.h"
#include "platform/firebird/transaction.h"
#include "testing/db/test_database.h"
#include "testing/peers/device_server/device_server.h"
#include "testing/peers/scripted_peer.h"
#include "testing/program_process.h"
#include "testing/services.h"
#include "testing/stomp/private_broker.h"

namespace {

using namespace quorvel;
namespace fs = std::filesystem;
namespace fb = platform::firebird;
namespace qt = quorvel::testing;
namespace ds = quorvel::testing::device_server;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Warm-up packets go to the first devices only.
constexpr int kWarmUp = 16;
constexpr int kSizes[] = {1, 4, 16};
constexpr double kBaseDay = 46373.5;  // 2026-12-17 12:00 GMT

struct Options {
  int events = 512;
  int positions = 2048;
};

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (key == "--events")
      o.events = std::max(256, value);
    else if (key == "--positions")
      o.positions = std::max(100, value);
  }
  o.events = (o.events + 15) / 16 * 16;
  return o;
}

std::string Serial(int device) { return fmt::format("B{:03}", device); }

// One event, its serial numbered per device; the time moves one second per serial.
struct Event {
  int serial;
  double gmt() const { return kBaseDay + serial / 86400.0; }
  double local() const { return gmt() - 0.125; }
  std::string odometer() const { return std::to_string(100000 + serial); }
};

// The bodies as the device-server stand-in writes them for a tracker's packets.
platform::DateParts At(double day) { return platform::TDateTime(day).ToParts(); }

std::string AlarmBody(int device, int first_serial, int count) {
  ds::AlarmPacket packet;
  for (int i = 0; i < count; ++i) {
    const Event e{first_serial + i};
    ds::AlarmEvent event;
    event.serial = e.serial;
    event.code = 5;
    event.time_gmt = At(e.gmt());
    event.latitude = -23550520;
    event.longitude = -46633309;
    event.speed = 40;
    event.gps = 9;
    event.sync = 1;
    event.odometer = e.odometer();
    event.driver = "MOT01";
    event.texts = {"45", "porta"};
    packet.events.push_back(event);
  }
  return ds::AlarmRequestBody({}, Serial(device), packet);
}

std::string PositionBody(int device, int n) {
  ds::PositionPacket p;
  p.time_gmt = At(kBaseDay + n / 86400.0);
  p.latitude = -23550520;
  p.longitude = -46633309;
  p.speed = 44;
  p.direction = 90;
  p.gps = 9;
  p.cell = 4;
  p.odometer_m = 123456 + n;
  p.hourmeter = 3600;
  p.type = "P";
  return ds::PositionRequestBody({}, Serial(device), p);
}

// A connection that reads one number at a time, each in a fresh read-committed transaction.
class Reader {
 public:
  explicit Reader(const qt::TestDatabase& database) : database_(database.Settings()) {
    database_.Connect();
    transaction_ = qt::ReadCommittedTransaction(database_);
  }
  ~Reader() {
    transaction_.reset();
    database_.Disconnect();
  }
  int64_t Number(const std::string& sql) {
    transaction_->Start();
    fb::DataSet query(nullptr, transaction_.get(), sql);
    query.Open();
    const int64_t value = query.Eof() ? 0 : query.Fields(0).AsInt64();
    query.Close();
    transaction_->Commit();
    return value;
  }
  // Polls until `sql` gives `expected`; the moment it did, or nothing after `limit`.
  std::optional<SteadyClock::time_point> WaitFor(const std::string& sql, int64_t expected,
                                                 std::chrono::seconds limit = 300s) {
    const auto deadline = SteadyClock::now() + limit;
    while (SteadyClock::now() < deadline) {
      if (Number(sql) >= expected) return SteadyClock::now();
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

 private:
  fb::Database database_;
  std::unique_ptr<fb::Transaction> transaction_;
};

// One tracker per request of the largest round: corvane hands each message to a task of its
// own, so two packets of one device sent back to back may reach the writer in either order (and
// the later one would then be a gap). Each round sends a device one packet at most.
void Prepare(qt::TestDatabase& db, int devices) {
  for (const char* sql : {
           "INSERT INTO TECNOLOGIAS (CODIGO, IDENTIFICADOR) VALUES (1, '10')",
           "INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA, RASTREADOR) "
           "VALUES (1, '00', 1, 'T')",
           "INSERT INTO TIPOS_DISPOSITIVOS_CG (CODIGO, CODIGOTIPO_DISPOSITIVO, IDENTIFICAO) VALUES "
           "(1, 1, '$51')",
           "INSERT INTO CG_GERAL (CODIGO) VALUES (1)",
       })
    db.Execute(sql);
  fb::Database database(db.Settings());
  database.Connect();
  auto transaction = qt::ReadCommittedTransaction(database);
  transaction->Start();
  {
    fb::Query device(nullptr, transaction.get(),
                     "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO, "
                     "HODOMETROCALIBRADO) VALUES (:C, :S, 1, 'T')");
    fb::Query vehicle(nullptr, transaction.get(),
                      "INSERT INTO VEICULOS (CODIGO, PLACA, CODIGO_GRUPO_CG) VALUES (:C, :P, 1)");
    fb::Query link(nullptr, transaction.get(),
                   "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO) "
                   "VALUES (:C, :C, :C)");
    fb::Query counter(nullptr, transaction.get(),
                      "INSERT INTO DISPOSITIVOS_INFO_ALARMES (CODIGODISPOSITIVO, "
                      "ULTIMO_PACOTE_ALARME) VALUES (:C, 0)");
    for (int d = 1; d <= devices; ++d) {
      device.ParamByName("C").SetInteger(d);
      device.ParamByName("S").SetString(Serial(d));
      device.ExecQuery();
      vehicle.ParamByName("C").SetInteger(d);
      vehicle.ParamByName("P").SetString(fmt::format("BEN{:04}", d));
      vehicle.ExecQuery();
      link.ParamByName("C").SetInteger(d);
      link.ExecQuery();
      counter.ParamByName("C").SetInteger(d);
      counter.ExecQuery();
    }
  }
  transaction->Commit();
  transaction.reset();
  database.Disconnect();
}

void Clear(qt::TestDatabase& db) {
  db.Execute("DELETE FROM ALARMES_TEMPOREAL_INF_DIN");
  db.Execute("DELETE FROM ALARMES_TEMPOREAL");
  db.Execute("DELETE FROM RASTREAMENTO_PERIODICO_TEMP");
  db.Execute(
      "UPDATE DISPOSITIVOS_INFO_ALARMES SET ULTIMO_PACOTE_ALARME = 0, "
      "DATAHORA_ULTIMO_PACOTE_ALARME = NULL");
}

struct Figures {
  std::map<int, double> alarms;  // events per second by events per request
  double positions = 0;
};

const char* const kSumCounters = "SELECT SUM(ULTIMO_PACOTE_ALARME) FROM DISPOSITIVOS_INFO_ALARMES";
const char* const kCountPositions = "SELECT COUNT(*) FROM RASTREAMENTO_PERIODICO_TEMP";

double Rate(int64_t n, SteadyClock::time_point from, SteadyClock::time_point to) {
  return static_cast<double>(n) / std::max(std::chrono::duration<double>(to - from).count(), 1e-9);
}

// Through the corvane binary and the broker.
Figures ThroughCorvane(qt::TestDatabase& db, const qt::PrivateBroker& broker, const Options& o,
                       const std::string& level) {
  Clear(db);
  qt::TempFolder folder("qv_bench_ingest");
  qt::ProgramProcess corvane(folder.path(), QV_CORVANE_BINARY, qt::UniqueName("corvane_bench"));
  const std::string name = qt::UniqueName("BenchIngest");
  corvane.WriteFile(corvane.name() + ".dat",
                fmt::format("[Interface]\nPortaConsole=0\n[Log]\nLevel={}\n"
                            "[ActiveMQ]\nIP={}\nPorta={}\nIdentificador={}\n",
                            level, broker.host(), broker.port(), name));
  corvane.WriteFile(corvane.name() + ".con", db.ConnectionText() + "\n");
  if (!corvane.Run()) throw std::runtime_error("corvane did not start");
  Reader reader(db);
  qt::ScriptedPeer device_server(broker.host(), broker.port(), "AvlVelmira", "AvlVelmira");
  for (int i = 0; i < 600 && !(corvane.Count("Gerenciamento ActiveMQ Ok") > 0); ++i)
    std::this_thread::sleep_for(50ms);
  if (!(corvane.Count("Gerenciamento ActiveMQ Ok") > 0))
    throw std::runtime_error("corvane did not start its broker manager");

  // Warm-up: one event from each of the first devices, so that the writers run and hold their
  // vehicles.
  const int devices = o.events;
  std::vector<int> next(devices + 1, 1);
  for (int d = 1; d <= kWarmUp; ++d)
    device_server.Send({"Tarnwell", "InserirBaixaAlarmes", "", AlarmBody(d, next[d]++, 1)});
  if (!reader.WaitFor(kSumCounters, kWarmUp, 60s))
    throw std::runtime_error("warm-up packets not stored");

  Figures f;
  int64_t stored = kWarmUp;
  for (const int size : kSizes) {
    const int requests = o.events / size;
    const auto start = SteadyClock::now();
    for (int r = 0; r < requests; ++r) {
      const int d = r + 1;
      device_server.Send({"Tarnwell", "InserirBaixaAlarmes", "", AlarmBody(d, next[d], size)});
      next[d] += size;
    }
    stored += o.events;
    const auto done = reader.WaitFor(kSumCounters, [&] {
      int64_t sum = 0;
      for (int d = 1; d <= devices; ++d) sum += next[d] - 1;
      return sum;
    }());
    if (!done)
      throw std::runtime_error(fmt::format("alarms of {} per request not all stored", size));
    f.alarms[size] = Rate(o.events, start, *done);
  }
  const auto start = SteadyClock::now();
  for (int n = 0; n < o.positions; ++n)
    device_server.Send(
        {"Tarnwell", "InformarDadosPeriodico", "", PositionBody(n % devices + 1, n)});
  const auto done = reader.WaitFor(kCountPositions, o.positions);
  if (!done) throw std::runtime_error("positions not all stored");
  f.positions = Rate(o.positions, start, *done);
  if (reader.Number("SELECT COUNT(*) FROM ALARMES_TEMPOREAL") != stored)
    throw std::runtime_error("alarm rows differ from the events sent");
  corvane.Stop();
  return f;
}

// The same rows straight through the database layer.
Figures Baseline(qt::TestDatabase& db, const Options& o) {
  Clear(db);
  fb::Database database(db.Settings());
  database.Connect();
  auto transaction = qt::ReadCommittedTransaction(database);
  Figures f;
  {
    fb::DataSet key(nullptr, transaction.get(),
                    "SELECT GEN_ID(GEN_ALARMES_TEMPOREAL, CAST(:QUANTIDADE AS INTEGER)) AS CODIGO "
                    "FROM RDB$DATABASE");
    fb::Query alarm(
        nullptr, transaction.get(),
        "INSERT INTO ALARMES_TEMPOREAL (CODIGO, IDENTIFICADOR_TECNOLOGIA, IDENTIFICADOR_EVENTO,"
        " IDENTIFICADOR_DISPOSITIVO, NUMERO_SERIE, DATAHORA, DATAHORA_GMT, LONGITUDE, LATITUDE,"
        " VELOCIDADE, SINALGPS, MOTORISTA, HODOMETRO, HORIMETRO, SINCRONIZADOR_EVENTO,"
        " TEMPO_VALIDACAO, HODOMETRO_SOBRA) VALUES (:CODIGO, :T, :E, :D, :S, :DH, :DG, :LO,"
        " :LA, :V, :G, :M, :H, :HR, :SE, :TV, :HS)");
    fb::Query information(nullptr, transaction.get(),
                          "INSERT INTO ALARMES_TEMPOREAL_INF_DIN (CODIGO_ALARMES_TEMPOREAL, "
                          "INFORMACAO) VALUES (:C, :I)");
    fb::Query counters(nullptr, transaction.get(),
                       "UPDATE DISPOSITIVOS_INFO_ALARMES SET ULTIMO_PACOTE_ALARME = :U, "
                       "DATAHORA_ULTIMO_PACOTE_ALARME = :M WHERE CODIGODISPOSITIVO = :D");
    fb::Query position(
        nullptr, transaction.get(),
        "INSERT INTO RASTREAMENTO_PERIODICO_TEMP (CODIGOVEICULO, CODIGODISPOSITIVO, DATAHORA,"
        " DATAHORA_GMT, LONGITUDE, LATITUDE, VELOCIDADE, DIRECAO, SINALCELULAR, SINALGPS, "
        "HORIMETRO,"
        " PARADO, HODOMETRO, HODOMETRO_SOBRA, TIPO) VALUES (:V, :D, :DH, :DG, :LO, :LA, :VE, :DI,"
        " :SC, :SG, :H, 'F', :HO, :HS, 'P')");

    auto store_packet = [&](int device, int first, int count) {
      transaction->Start();
      key.ParamByName("QUANTIDADE").SetInteger(count);
      key.Open();
      int64_t code = key.Fields(0).AsInt64() - count;
      key.Close();
      for (int i = 0; i < count; ++i) {
        const Event e{first + i};
        ++code;
        alarm.ParamByName("CODIGO").SetInt64(code);
        alarm.ParamByName("T").SetString("10");
        alarm.ParamByName("E").SetString("05");
        alarm.ParamByName("D").SetString("00");
        alarm.ParamByName("S").SetString(Serial(device));
        alarm.ParamByName("DH").SetDateTime(platform::TDateTime(e.local()));
        alarm.ParamByName("DG").SetDateTime(platform::TDateTime(e.gmt()));
        alarm.ParamByName("LO").SetInteger(-46633309);
        alarm.ParamByName("LA").SetInteger(-23550520);
        alarm.ParamByName("V").SetInteger(40);
        alarm.ParamByName("G").SetInteger(9);
        alarm.ParamByName("M").SetString("MOT01");
        const int64_t odometer = 100000 + e.serial;
        alarm.ParamByName("H").SetInt64(odometer / 1000);
        alarm.ParamByName("HR").SetNull();
        alarm.ParamByName("SE").SetInteger(1);
        alarm.ParamByName("TV").SetInteger(0);
        alarm.ParamByName("HS").SetInteger(static_cast<int32_t>(odometer % 1000));
        alarm.ExecQuery();
        for (const char* text : {"45", "porta"}) {
          information.ParamByName("C").SetInt64(code);
          information.ParamByName("I").SetString(text);
          information.ExecQuery();
        }
      }
      counters.ParamByName("U").SetInteger(first + count - 1);
      counters.ParamByName("M").SetDateTime(platform::TDateTime(Event{first + count - 1}.gmt()));
      counters.ParamByName("D").SetInteger(device);
      counters.ExecQuery();
      transaction->Commit();
    };

    const int devices = o.events;
    std::vector<int> next(devices + 1, 1);
    for (int d = 1; d <= kWarmUp; ++d) store_packet(d, next[d]++, 1);  // as the warm-up
    for (const int size : kSizes) {
      const auto start = SteadyClock::now();
      for (int r = 0; r < o.events / size; ++r) {
        const int d = r + 1;
        store_packet(d, next[d], size);
        next[d] += size;
      }
      f.alarms[size] = Rate(o.events, start, SteadyClock::now());
    }
    const auto start = SteadyClock::now();
    transaction->Start();
    for (int n = 0; n < o.positions; ++n) {
      const double gmt = kBaseDay + n / 86400.0;
      const int d = n % devices + 1;
      position.ParamByName("V").SetInteger(d);
      position.ParamByName("D").SetInteger(d);
      position.ParamByName("DH").SetDateTime(platform::TDateTime(gmt - 0.125));
      position.ParamByName("DG").SetDateTime(platform::TDateTime(gmt));
      position.ParamByName("LO").SetInteger(-46633309);
      position.ParamByName("LA").SetInteger(-23550520);
      position.ParamByName("VE").SetInteger(44);
      position.ParamByName("DI").SetInteger(90);
      position.ParamByName("SC").SetInteger(4);
      position.ParamByName("SG").SetInteger(9);
      position.ParamByName("H").SetInteger(3600);
      position.ParamByName("HO").SetInteger((123456 + n) / 1000);
      position.ParamByName("HS").SetInteger((123456 + n) % 1000);
      position.ExecQuery();
      if (n > 0 && n % 100 == 0) transaction->CommitRetaining();
    }
    transaction->Commit();
    f.positions = Rate(o.positions, start, SteadyClock::now());
  }
  transaction.reset();
  database.Disconnect();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  try {
    qt::PrivateBroker broker;
    broker.Start();
    qt::TestDatabase db("qv_bench_ingest");
    Prepare(db, o.events);
    for (const auto& [level, label] :
         {std::pair<std::string, std::string>{"stDebug", "fresh_install"},
          {"stError", "logging_stError"}}) {
      const Figures corvane = ThroughCorvane(db, broker, o, level);
      const Figures raw = Baseline(db, o);
      for (const int size : kSizes)
        fmt::print(
            "bench devicedb_ingest_alarms_{}_per_request_{}: {:.0f} events/s vs baseline {:.0f} "
            "events/s: ratio {:.3f}\n",
            size, label, corvane.alarms.at(size), raw.alarms.at(size),
            corvane.alarms.at(size) / raw.alarms.at(size));
      fmt::print(
          "bench devicedb_ingest_positions_{}: {:.0f} positions/s vs baseline {:.0f} positions/s: "
          "ratio {:.3f}\n",
          label, corvane.positions, raw.positions, corvane.positions / raw.positions);
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench devicedb_ingest: {}\n", e.what());
    return 1;
  }
  return 0;
}
