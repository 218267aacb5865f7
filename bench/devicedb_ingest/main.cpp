// Version-2 alarm events and periodic positions stored per second from broker requests: the
// corvane binary, run from a folder of its own against a fresh database and a broker of the
// bench's own, takes "InserirBaixaAlarmes" (1, 4 or 16 events a request) and
// "InformarDadosPeriodico" published as a device server publishes them, and telemetry statistics
// records ("InformarDadosEstatisticos", 16 or 1200 records a request, each with a speed band)
// through the statistics processor; a figure is the events (or positions, records) of a round
// divided by the time from its first send until a poller sees the last of them committed (see
// Climb): broker delivery, dispatch, reading the JSON and the writers' waits are inside it.
// The baseline, on the same database, inserts the same rows straight through the database layer
// with the same commit points: per alarm request, one key block from the generator, the event
// and information rows, the device's counter row and a commit; positions with a
// commit-retaining every 100 rows and a commit at the end; statistics per request with a key
// block, each record and its band, the device's last record with a retaining commit every 500
// records and with a commit at the end. Each side has devices of its own,
// their rounds alternate (which side goes first changes round by round) and, while the baseline
// works, a reader polls its rows as the bench polls corvane's; its round is timed from its
// first statement, as corvane's from the first send.
// Each figure is taken twice: as a fresh install logs (level stDebug, files in a temporary
// folder), and with logging off (stError, the quietest level the settings offer). A writer
// takes the requests queued since its last pass on its one-second interval, and runs the next
// pass at once while requests are queued: that first wait is inside the figure, and noted on
// stderr with the rate counted from the first commit to the last.
// With more than one round a figure is the median of the rounds of its side.
//   bench_devicedb_ingest [--events N] [--positions N] [--records N] [--rounds R] [--only TEXT]
//   (full size: --events 4096 --positions 16384 --records 9600 --rounds 3)

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/rounds.h"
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
// Statistics records a request: a short packet, and a long download that passes two of the
// processor's 500-record retaining commits.
constexpr int kLongPacket = 1200;
constexpr int kStatisticsSizes[] = {16, kLongPacket};
constexpr int kRetainEvery = 500;

struct Options {
  int events = 512;
  int positions = 2048;
  int records = 2400;  // statistics records a round
  int rounds = 1;
  std::string only;  // when set, only the figures whose name contains it
};

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--only") {
      o.only = argv[i + 1];
      continue;
    }
    const int value = std::atoi(argv[i + 1]);
    if (key == "--events")
      o.events = std::max(256, value);
    else if (key == "--positions")
      o.positions = std::max(100, value);
    else if (key == "--records")
      o.records = std::max(1200, value);
    else if (key == "--rounds")
      o.rounds = std::max(1, value);
  }
  o.events = (o.events + 15) / 16 * 16;
  o.records = (o.records + kLongPacket - 1) / kLongPacket * kLongPacket;
  // One device a packet of the smaller size, as for the alarms.
  o.events = std::max(o.events, (o.records / kStatisticsSizes[0] + 15) / 16 * 16);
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

// What a poller saw of a round: the first commit it saw and the last one, with the number each
// time. A round's figure is the rows of the round divided by the time from its start (the first
// send, the baseline's first statement) until the last commit was seen: both sides alike.
struct Climb {
  SteadyClock::time_point first, last;
  int64_t first_value = -1, last_value = 0;
  double Rate(int64_t from, SteadyClock::time_point start) const {
    return static_cast<double>(last_value - from) /
           std::max(std::chrono::duration<double>(last - start).count(), 1e-9);
  }
  // The rows committed from the first commit seen to the last, over the time between; the time
  // from the start when everything was seen at once.
  double CommitRate(int64_t from, SteadyClock::time_point start) const {
    if (last_value > first_value && last > first)
      return static_cast<double>(last_value - first_value) /
             std::chrono::duration<double>(last - first).count();
    return Rate(from, start);
  }
};

// One statistics record of a unit with firmware that does not number by interval: its number
// follows the device's last one, its time moves one second per number, its odometer 100 m, and
// it carries one speed band.
struct Record {
  int id;
  double gmt() const { return kBaseDay + id / 86400.0; }
  double local() const { return gmt() - 0.125; }
  int64_t metres() const { return 5000000 + 100 * static_cast<int64_t>(id); }
};

std::string StatisticsBody(int device, int first_id, int count) {
  std::string records;
  for (int i = 0; i < count; ++i) {
    const Record r{first_id + i};
    if (i > 0) records += ',';
    records += fmt::format(
        R"({{"IDPacote":{},"DataHora":{:.9f},"DataHoraGMT":{:.9f},"HodometroAcumulado":{},)"
        R"("Versao":5,"TempoMovimento":60,"VelocidadeMaxima":80,"ConsumoAbsoluto":{},)"
        R"("Latitude":-23550520,"Longitude":-46633309,)"
        R"("TempoFaixaVelocidade":{{"TempoFaixaVelocidade2":30}}}})",
        r.id, r.local(), r.gmt(), r.metres(), r.id);
  }
  return fmt::format(
      R"({{"NumeroSerie":"{}","IdentificadorDispositivo":"00","Tecnologia":"10",)"
      R"("TipoBaixa":false,"Estatistico":[{}]}})",
      Serial(device), records);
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
  // Polls until `sql` gives `expected`; what it saw of the climb from `from`, or nothing after
  // `limit`.
  std::optional<Climb> WaitFor(const std::string& sql, int64_t from, int64_t expected,
                               std::chrono::seconds limit = 300s, std::stop_token stop = {}) {
    const auto deadline = SteadyClock::now() + limit;
    Climb climb;
    while (SteadyClock::now() < deadline && !stop.stop_requested()) {
      const int64_t value = Number(sql);
      if (value > from && climb.first_value < 0) {
        climb.first = SteadyClock::now();
        climb.first_value = value;
      }
      if (value >= expected) {
        climb.last = SteadyClock::now();
        climb.last_value = value;
        return climb;
      }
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
           "INSERT INTO EMPRESAS (CODIGO) VALUES (1)",
           "INSERT INTO OPERACOES (CODIGO, CODIGOEMPRESA) VALUES (1, 1)",
           "INSERT INTO OPERACOES_TECNOLOGIA (CODIGO, CODIGOOPERACOES, CODIGOTECNOLOGIA) VALUES "
           "(1, 1, 1)",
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
                      "INSERT INTO VEICULOS (CODIGO, PLACA, CODIGO_GRUPO_CG, CODIGOEMPRESA) VALUES "
                      "(:C, :P, 1, 1)");
    fb::Query link(nullptr, transaction.get(),
                   "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO) "
                   "VALUES (:C, :C, :C)");
    // The statistics processor serves only vehicles with a control-group row; it has no
    // primary operation, so the records are stored without one, as the baseline stores them.
    fb::Query group(nullptr, transaction.get(),
                    "INSERT INTO GRUPOSCONTROLE_VEICULOS (CODIGO, CODIGOVEICULO, "
                    "CODIGODISPOSITIVO, CODIGOOPERACOES) VALUES (:C, :C, :C, 1)");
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
      group.ParamByName("C").SetInteger(d);
      group.ExecQuery();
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
  db.Execute("DELETE FROM ESTATISTICOS_AVLS_FAIXAVEL");
  db.Execute("DELETE FROM ESTATISTICOS_AVLS");
  db.Execute("DELETE FROM DISPOSITIVOS_INFO_ESTATISTICOS");
  db.Execute(
      "UPDATE DISPOSITIVOS_INFO_ALARMES SET ULTIMO_PACOTE_ALARME = 0, "
      "DATAHORA_ULTIMO_PACOTE_ALARME = NULL");
}

double Rate(int64_t n, SteadyClock::time_point from, SteadyClock::time_point to) {
  return static_cast<double>(n) / std::max(std::chrono::duration<double>(to - from).count(), 1e-9);
}

// What both sides wait on: the sum of the alarm counters and the count of positions of the
// side's own devices.
std::string SumCounters(int first, int last) {
  return fmt::format(
      "SELECT SUM(ULTIMO_PACOTE_ALARME) FROM DISPOSITIVOS_INFO_ALARMES WHERE CODIGODISPOSITIVO "
      "BETWEEN {} AND {}",
      first, last);
}
std::string SumStatistics(int first, int last) {
  return fmt::format(
      "SELECT SUM(ULTIMO_PACOTE_ESTATISTICO) FROM DISPOSITIVOS_INFO_ESTATISTICOS WHERE "
      "CODIGODISPOSITIVO BETWEEN {} AND {}",
      first, last);
}
// The positions of the side's own devices stored in this round: those past `mark`, the highest
// key before the round, found through the key's index. Without an index on the device column a
// count over the whole table costs each poll the rows of every earlier round, so the side that
// goes second in a round would be polled over more rows than the first.
std::string CountPositions(int first, int last, int64_t mark) {
  return fmt::format(
      "SELECT COUNT(*) FROM RASTREAMENTO_PERIODICO_TEMP WHERE CODIGO > {} AND CODIGODISPOSITIVO "
      "BETWEEN {} AND {}",
      mark, first, last);
}
const char* const kLastPositionKey =
    "SELECT COALESCE(MAX(CODIGO), 0) FROM RASTREAMENTO_PERIODICO_TEMP";

// Each side has devices of its own (corvane 1..N, the baseline N+1..2N), so that the rounds of
// the two can alternate on one database without one side's rows counting for the other.
struct Devices {
  int first;
  int count;
  int last() const { return first + count - 1; }
};

// Through the corvane binary and the broker. Corvane runs from construction to Finish; a round
// is timed from the first send until the reader sees the last row committed.
class CorvaneSide {
 public:
  CorvaneSide(qt::TestDatabase& db, const qt::PrivateBroker& broker, const Options& o,
              const std::string& level, Devices devices)
      : o_(o),
        devices_(devices),
        folder_("qv_bench_ingest"),
        corvane_(folder_.path(), QV_CORVANE_BINARY, qt::UniqueName("corvane_bench")),
        next_(devices.count + 1, 1),
        next_record_(devices.count + 1, 1) {
    corvane_.WriteFile(corvane_.name() + ".dat",
                       fmt::format("[Interface]\nPortaConsole=0\n[Log]\nLevel={}\n"
                                   "[ActiveMQ]\nIP={}\nPorta={}\nIdentificador={}\n",
                                   level, broker.host(), broker.port(),
                                   qt::UniqueName("BenchIngest")));
    corvane_.WriteFile(corvane_.name() + ".con", db.ConnectionText() + "\n");
    // The switch that selects the statistics processor.
    corvane_.WriteFile("ConfigQuorvelServers.dat", "[HABILITADO]\nEstatistico_TR=T\n");
    if (!corvane_.Run()) throw std::runtime_error("corvane did not start");
    // For a profiler to attach to.
    fmt::print(stderr, "note corvane pid {} in {}\n", corvane_.pid(), folder_.path().string());
    reader_ = std::make_unique<Reader>(db);
    device_server_ =
        std::make_unique<qt::ScriptedPeer>(broker.host(), broker.port(), "AvlVelmira", "AvlVelmira");
    for (int i = 0; i < 600 && !(corvane_.Count("Gerenciamento ActiveMQ Ok") > 0); ++i)
      std::this_thread::sleep_for(50ms);
    if (!(corvane_.Count("Gerenciamento ActiveMQ Ok") > 0))
      throw std::runtime_error("corvane did not start its broker manager");
    // Warm-up: one event from each of the first devices, so that the writers run and hold their
    // vehicles.
    for (int d = 1; d <= kWarmUp; ++d) SendAlarms(d, 1);
    if (!reader_->WaitFor(SumCounters(devices_.first, devices_.last()), 0, expected_, 60s))
      throw std::runtime_error("warm-up packets not stored");
  }

  double Alarms(int size) {
    const int requests = o_.events / size;
    const int64_t from = expected_;
    const auto start = SteadyClock::now();
    for (int r = 0; r < requests; ++r) SendAlarms(r + 1, size);
    sent_[size] = Rate(o_.events, start, SteadyClock::now());
    const auto climb =
        reader_->WaitFor(SumCounters(devices_.first, devices_.last()), from, expected_);
    if (!climb)
      NotAllStored(fmt::format("alarms of {} per request", size),
                   SumCounters(devices_.first, devices_.last()), from, expected_);
    Note(size, start, from, *climb);
    return climb->Rate(from, start);
  }

  double Positions() {
    const int64_t mark = reader_->Number(kLastPositionKey);
    const int64_t from = 0;
    const auto start = SteadyClock::now();
    for (int n = 0; n < o_.positions; ++n, ++positions_)
      device_server_->Send({"Tarnwell", "InformarDadosPeriodico", "",
                            PositionBody(devices_.first + n % devices_.count, positions_)});
    sent_[0] = Rate(o_.positions, start, SteadyClock::now());
    const auto climb = reader_->WaitFor(CountPositions(devices_.first, devices_.last(), mark),
                                        from, o_.positions);
    if (!climb)
      NotAllStored("positions", CountPositions(devices_.first, devices_.last(), mark), from,
                   o_.positions);
    Note(0, start, from, *climb);
    return climb->Rate(from, start);
  }

  double Statistics(int size) {
    const int64_t from = records_;
    const auto start = SteadyClock::now();
    for (int r = 0; r < o_.records / size; ++r) {
      const int index = r + 1;
      device_server_->Send({"Tarnwell", "InformarDadosEstatisticos", "",
                            StatisticsBody(devices_.first + index - 1, next_record_[index], size)});
      next_record_[index] += size;
      records_ += size;
    }
    sent_[-size] = Rate(o_.records, start, SteadyClock::now());
    const auto climb =
        reader_->WaitFor(SumStatistics(devices_.first, devices_.last()), from, records_);
    if (!climb)
      NotAllStored(fmt::format("statistics of {} per request", size),
                   SumStatistics(devices_.first, devices_.last()), from, records_);
    Note(-size, start, from, *climb);
    return climb->Rate(from, start);
  }

  // Checks that every event sent is one row, and stops corvane.
  void Finish() {
    const int64_t rows = reader_->Number(fmt::format(
        "SELECT COUNT(*) FROM ALARMES_TEMPOREAL A JOIN DISPOSITIVOS D ON D.NUMERO_SERIE = "
        "A.NUMERO_SERIE WHERE D.CODIGO BETWEEN {} AND {}",
        devices_.first, devices_.last()));
    if (rows != expected_) throw std::runtime_error("alarm rows differ from the events sent");
    const int64_t records = reader_->Number(fmt::format(
        "SELECT COUNT(*) FROM ESTATISTICOS_AVLS A JOIN ESTATISTICOS_AVLS_FAIXAVEL F ON "
        "F.CODIGO_ESTATISTICO_AVLS = A.CODIGO WHERE A.CODIGODISPOSITIVO BETWEEN {} AND {}",
        devices_.first, devices_.last()));
    if (records != records_)
      throw std::runtime_error("statistics rows differ from the records sent");
    device_server_.reset();
    reader_.reset();
    corvane_.Stop();
  }

  // The rate at which the requests went out, by events per request (positions: 0, statistics:
  // minus the records per request), to show that
  // the sending side is not what limits a figure.
  const std::map<int, double>& SendRates() const { return sent_; }
  // The longest wait from the first send of a round to its first committed row, and the last
  // round's rate counted from its first commit to its last (the wait left out), by the same key.
  const std::map<int, std::pair<double, double>>& FirstRows() const { return first_rows_; }

 private:
  void Note(int key, SteadyClock::time_point start, int64_t from, const Climb& climb) {
    auto& [wait, from_commit] = first_rows_[key];
    wait = std::max(wait, std::chrono::duration<double>(climb.first - start).count());
    from_commit = climb.CommitRate(from, start);
  }

  // A round whose rows did not all come: how many did, and a copy of corvane's logs that
  // outlives its folder, for why.
  [[noreturn]] void NotAllStored(const std::string& what, const std::string& sql, int64_t from,
                                 int64_t expected) {
    const fs::path kept = fs::temp_directory_path() / qt::UniqueName("qv_bench_ingest_logs");
    std::error_code ec;
    fs::copy(folder_.path() / "Logs", kept, fs::copy_options::recursive, ec);
    throw std::runtime_error(fmt::format("{} not all stored: {} of {} (corvane's logs: {})", what,
                                         reader_->Number(sql) - from, expected - from,
                                         ec ? ec.message() : kept.string()));
  }

  // One packet of `size` events of the side's device `index` (from 1).
  void SendAlarms(int index, int size) {
    device_server_->Send({"Tarnwell", "InserirBaixaAlarmes", "",
                          AlarmBody(devices_.first + index - 1, next_[index], size)});
    next_[index] += size;
    expected_ += size;
  }

  const Options& o_;
  Devices devices_;
  qt::TempFolder folder_;
  qt::ProgramProcess corvane_;
  std::unique_ptr<Reader> reader_;
  std::unique_ptr<qt::ScriptedPeer> device_server_;
  std::vector<int> next_;         // next event serial by device index
  std::vector<int> next_record_;  // next statistics number by device index
  int64_t expected_ = 0;          // events sent so far
  int64_t records_ = 0;           // statistics records sent so far
  int positions_ = 0;      // positions sent so far
  std::map<int, double> sent_;
  std::map<int, std::pair<double, double>> first_rows_;
};

// The same rows straight through the database layer. While it works, a reader polls its rows
// as the reader polls corvane's, so that both sides share the database with the same load.
class BaselineSide {
 public:
  BaselineSide(qt::TestDatabase& db, const Options& o, Devices devices)
      : o_(o), devices_(devices), poll_reader_(db), database_(db.Settings()),
        next_(devices.count + 1, 1), next_record_(devices.count + 1, 1) {
    database_.Connect();
    transaction_ = qt::ReadCommittedTransaction(database_);
    key_ = std::make_unique<fb::DataSet>(
        nullptr, transaction_.get(),
        "SELECT GEN_ID(GEN_ALARMES_TEMPOREAL, CAST(:QUANTIDADE AS INTEGER)) AS CODIGO "
        "FROM RDB$DATABASE");
    alarm_ = std::make_unique<fb::Query>(
        nullptr, transaction_.get(),
        "INSERT INTO ALARMES_TEMPOREAL (CODIGO, IDENTIFICADOR_TECNOLOGIA, IDENTIFICADOR_EVENTO,"
        " IDENTIFICADOR_DISPOSITIVO, NUMERO_SERIE, DATAHORA, DATAHORA_GMT, LONGITUDE, LATITUDE,"
        " VELOCIDADE, SINALGPS, MOTORISTA, HODOMETRO, HORIMETRO, SINCRONIZADOR_EVENTO,"
        " TEMPO_VALIDACAO, HODOMETRO_SOBRA) VALUES (:CODIGO, :T, :E, :D, :S, :DH, :DG, :LO,"
        " :LA, :V, :G, :M, :H, :HR, :SE, :TV, :HS)");
    information_ = std::make_unique<fb::Query>(nullptr, transaction_.get(),
                                               "INSERT INTO ALARMES_TEMPOREAL_INF_DIN "
                                               "(CODIGO_ALARMES_TEMPOREAL, INFORMACAO) VALUES "
                                               "(:C, :I)");
    counters_ = std::make_unique<fb::Query>(
        nullptr, transaction_.get(),
        "UPDATE DISPOSITIVOS_INFO_ALARMES SET ULTIMO_PACOTE_ALARME = :U, "
        "DATAHORA_ULTIMO_PACOTE_ALARME = :M WHERE CODIGODISPOSITIVO = :D");
    position_ = std::make_unique<fb::Query>(
        nullptr, transaction_.get(),
        "INSERT INTO RASTREAMENTO_PERIODICO_TEMP (CODIGOVEICULO, CODIGODISPOSITIVO, DATAHORA,"
        " DATAHORA_GMT, LONGITUDE, LATITUDE, VELOCIDADE, DIRECAO, SINALCELULAR, SINALGPS, "
        "HORIMETRO, PARADO, HODOMETRO, HODOMETRO_SOBRA, TIPO) VALUES (:V, :D, :DH, :DG, :LO, :LA,"
        " :VE, :DI, :SC, :SG, :H, :PA, :HO, :HS, :TI)");
    statistics_key_ = std::make_unique<fb::DataSet>(
        nullptr, transaction_.get(),
        "SELECT GEN_ID(GEN_ESTATISTICOS_AVLS, CAST(:QUANTIDADE AS INTEGER)) AS CODIGO "
        "FROM RDB$DATABASE");
    record_ = std::make_unique<fb::Query>(
        nullptr, transaction_.get(),
        "INSERT INTO ESTATISTICOS_AVLS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, DATAHORA,"
        " DATAHORA_GMT, INTERVALO, HODOMETRO, HODOMETRO_BK, TEMPO_MOVIMENTO, VELOCIDADE_MAXIMA,"
        " QTDE_ACIONAMENTOSFREIO_PE, ESTATISTICO_PARCIAL, TIPO, MOTORISTA, HODOMETRO_PARCIAL,"
        " HODOMETRO_PARCIAL_SOBRA, CODIGOOPERACAO, LONGITUDE, LATITUDE, CONSUMO_ABSOLUTO,"
        " CONSUMO_PARCIAL, HODOMETRO_SOBRA, VERSAO) VALUES (:C, :V, :D, :DH, :DG, 0, :H, NULL,"
        " 60, 80, 0, 'F', NULL, NULL, :HP, :HPS, NULL, -46633309, -23550520, :CA, :CP, :HS, 5)");
    band_ = std::make_unique<fb::Query>(
        nullptr, transaction_.get(),
        "INSERT INTO ESTATISTICOS_AVLS_FAIXAVEL (CODIGO_ESTATISTICO_AVLS, FAIXAVELOCIDADE1,"
        " FAIXAVELOCIDADE2, FAIXAVELOCIDADE3, FAIXAVELOCIDADE4, FAIXAVELOCIDADE5,"
        " FAIXAVELOCIDADE6) VALUES (:C, NULL, 30, NULL, NULL, NULL, NULL)");
    statistics_info_ = std::make_unique<fb::Query>(
        nullptr, transaction_.get(),
        "UPDATE OR INSERT INTO DISPOSITIVOS_INFO_ESTATISTICOS (CODIGODISPOSITIVO,"
        " ULTIMO_PACOTE_ESTATISTICO, DATAHORA_ULTPACOTE_ESTATISTICO, ULTIMO_HODOMETRO,"
        " ULTIMO_HODOMETRO_SOBRA, ULTIMO_CONSUMO_ABSOLUTO) VALUES (:D, :U, :M, :H, :HS, :CA)"
        " MATCHING (CODIGODISPOSITIVO)");
    for (int d = 1; d <= kWarmUp; ++d) StorePacket(d, 1);  // as corvane's warm-up
  }
  ~BaselineSide() {
    key_.reset();
    statistics_key_.reset();
    record_.reset();
    band_.reset();
    statistics_info_.reset();
    alarm_.reset();
    information_.reset();
    counters_.reset();
    position_.reset();
    transaction_.reset();
    database_.Disconnect();
  }

  double Alarms(int size) {
    const int64_t from = expected_;
    Poller poller(poll_reader_, SumCounters(devices_.first, devices_.last()), from,
                  from + o_.events);
    const auto start = SteadyClock::now();
    for (int r = 0; r < o_.events / size; ++r) StorePacket(r + 1, size);
    return poller.Result().Rate(from, start);
  }

  double Statistics(int size) {
    const int64_t from = records_;
    Poller poller(poll_reader_, SumStatistics(devices_.first, devices_.last()), from,
                  from + o_.records);
    const auto start = SteadyClock::now();
    for (int r = 0; r < o_.records / size; ++r) StoreStatistics(r + 1, size);
    return poller.Result().Rate(from, start);
  }

  double Positions() {
    const int64_t mark = poll_reader_.Number(kLastPositionKey);
    const int64_t from = 0;
    Poller poller(poll_reader_, CountPositions(devices_.first, devices_.last(), mark), from,
                  from + o_.positions);
    const auto start = SteadyClock::now();
    transaction_->Start();
    for (int k = 0; k < o_.positions; ++k) {
      const int n = positions_++;
      const double gmt = kBaseDay + n / 86400.0;
      const int d = devices_.first + k % devices_.count;
      fb::Query& position = *position_;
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
      position.ParamByName("PA").SetString("F");
      position.ParamByName("TI").SetString("P");
      position.ExecQuery();
      if (k > 0 && k % 100 == 0) transaction_->CommitRetaining();
    }
    transaction_->Commit();
    return poller.Result().Rate(from, start);
  }

 private:
  // Watches the climb of `sql` from `from` to `expected` through `reader`, as corvane's side
  // does, on a thread of its own while the baseline works.
  class Poller {
   public:
    Poller(Reader& reader, std::string sql, int64_t from, int64_t expected)
        : thread_([this, &reader, sql = std::move(sql), from, expected](std::stop_token stop) {
            climb_ = reader.WaitFor(sql, from, expected, 300s, stop);
          }) {}
    // Waits until the poller saw the last row.
    Climb Result() {
      thread_.join();
      if (!climb_) throw std::runtime_error("baseline rows not seen");
      return *climb_;
    }

   private:
    std::optional<Climb> climb_;
    std::jthread thread_;
  };

  void StorePacket(int index, int count) {
    const int device = devices_.first + index - 1;
    const int first = next_[index];
    transaction_->Start();
    key_->ParamByName("QUANTIDADE").SetInteger(count);
    key_->Open();
    int64_t code = key_->Fields(0).AsInt64() - count;
    key_->Close();
    for (int i = 0; i < count; ++i) {
      const Event e{first + i};
      ++code;
      fb::Query& alarm = *alarm_;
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
        information_->ParamByName("C").SetInt64(code);
        information_->ParamByName("I").SetString(text);
        information_->ExecQuery();
      }
    }
    counters_->ParamByName("U").SetInteger(first + count - 1);
    counters_->ParamByName("M").SetDateTime(platform::TDateTime(Event{first + count - 1}.gmt()));
    counters_->ParamByName("D").SetInteger(device);
    counters_->ExecQuery();
    transaction_->Commit();
    next_[index] += count;
    expected_ += count;
  }

  // One packet as the statistics processor stores it: a key block, each record with its band,
  // the device's last record every 500 records with a retaining commit, then at the end with a
  // commit.
  void StoreStatistics(int index, int count) {
    const int device = devices_.first + index - 1;
    const int first = next_record_[index];
    transaction_->Start();
    statistics_key_->ParamByName("QUANTIDADE").SetInteger(count);
    statistics_key_->Open();
    int64_t code = statistics_key_->Fields(0).AsInt64() - count;
    statistics_key_->Close();
    auto info = [&](const Record& last) {
      fb::Query& q = *statistics_info_;
      q.ParamByName("D").SetInteger(device);
      q.ParamByName("U").SetInteger(last.id);
      q.ParamByName("M").SetDateTime(platform::TDateTime(last.gmt()));
      q.ParamByName("H").SetInteger(static_cast<int32_t>(last.metres() / 1000));
      q.ParamByName("HS").SetInteger(static_cast<int32_t>(last.metres() % 1000));
      q.ParamByName("CA").SetInteger(last.id);
      q.ExecQuery();
    };
    for (int i = 0; i < count; ++i) {
      const Record r{first + i};
      const int64_t difference = first + i == 1 ? r.metres() : 100;
      fb::Query& q = *record_;
      q.ParamByName("C").SetInt64(++code);
      q.ParamByName("V").SetInteger(device);
      q.ParamByName("D").SetInteger(device);
      q.ParamByName("DH").SetDateTime(platform::TDateTime(r.local()));
      q.ParamByName("DG").SetDateTime(platform::TDateTime(r.gmt()));
      q.ParamByName("H").SetInt64(r.metres() / 1000);
      q.ParamByName("HS").SetInt64(r.metres() % 1000);
      q.ParamByName("HP").SetInt64(difference / 1000);
      q.ParamByName("HPS").SetInt64(difference % 1000);
      q.ParamByName("CA").SetInteger(r.id);
      q.ParamByName("CP").SetInteger(first + i == 1 ? r.id : 1);
      q.ExecQuery();
      band_->ParamByName("C").SetInt64(code);
      band_->ExecQuery();
      if (i >= 1 && i % kRetainEvery == 0) {
        info(r);
        transaction_->CommitRetaining();
      }
    }
    info(Record{first + count - 1});
    transaction_->Commit();
    next_record_[index] += count;
    records_ += count;
  }

  const Options& o_;
  Devices devices_;
  Reader poll_reader_;
  fb::Database database_;
  std::unique_ptr<fb::Transaction> transaction_;
  std::unique_ptr<fb::DataSet> key_;
  std::unique_ptr<fb::Query> alarm_, information_, counters_, position_;
  std::unique_ptr<fb::DataSet> statistics_key_;
  std::unique_ptr<fb::Query> record_, band_, statistics_info_;
  std::vector<int> next_;
  std::vector<int> next_record_;
  int64_t expected_ = 0;
  int64_t records_ = 0;
  int positions_ = 0;
};

// Runs `ours` and `baseline` one after the other, which goes first alternating with `turn`.
template <typename Ours, typename Baseline>
std::pair<double, double> Alternate(int turn, Ours ours, Baseline baseline) {
  double a = 0, b = 0;
  if (turn % 2 == 0) {
    a = ours();
    b = baseline();
  } else {
    b = baseline();
    a = ours();
  }
  return {a, b};
}

void Print(const std::string& name, const char* unit, double ours, double baseline) {
  fmt::print("bench {}: {:.0f} {} vs baseline {:.0f} {}: ratio {:.3f}\n", name, ours, unit,
             baseline, unit, baseline > 0 ? ours / baseline : 0);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  try {
    qt::PrivateBroker broker;
    broker.Start();
    qt::TestDatabase db("qv_bench_ingest");
    // One tracker per request of the largest round, for each side.
    const Devices ours{1, o.events}, theirs{o.events + 1, o.events};
    Prepare(db, 2 * o.events);
    for (const auto& [level, label] :
         {std::pair<std::string, std::string>{"stDebug", "fresh_install"},
          {"stError", "logging_off"}}) {
      auto wanted = [&](const std::string& name) {
        return o.only.empty() || name.find(o.only) != std::string::npos;
      };
      std::vector<std::string> names;
      for (const int size : kSizes)
        names.push_back(fmt::format("devicedb_ingest_alarms_{}_per_request_{}", size, label));
      names.push_back(fmt::format("devicedb_ingest_positions_{}", label));
      for (const int size : kStatisticsSizes)
        names.push_back(fmt::format("devicedb_ingest_statistics_{}_per_request_{}", size, label));
      if (std::none_of(names.begin(), names.end(), wanted)) continue;
      Clear(db);
      CorvaneSide corvane(db, broker, o, level, ours);
      BaselineSide raw(db, o, theirs);
      // Rounds of one figure alternate which side goes first, and so do the figures.
      int turn = 0;
      auto figure = [&](const std::string& name, const char* unit, auto ours, auto baseline) {
        if (!wanted(name)) return;
        std::vector<double> a, b;
        for (int r = 0; r < o.rounds; ++r) {
          const auto [x, y] = Alternate(turn++, ours, baseline);
          a.push_back(x);
          b.push_back(y);
        }
        Print(name, unit, bench::Median(a), bench::Median(b));
      };
      for (const int size : kSizes)
        figure(
            fmt::format("devicedb_ingest_alarms_{}_per_request_{}", size, label), "events/s",
            [&] { return corvane.Alarms(size); }, [&] { return raw.Alarms(size); });
      figure(
          fmt::format("devicedb_ingest_positions_{}", label), "positions/s",
          [&] { return corvane.Positions(); }, [&] { return raw.Positions(); });
      for (const int size : kStatisticsSizes)
        figure(
            fmt::format("devicedb_ingest_statistics_{}_per_request_{}", size, label), "records/s",
            [&] { return corvane.Statistics(size); }, [&] { return raw.Statistics(size); });
      corvane.Finish();
      for (const auto& [size, rate] : corvane.SendRates()) {
        const auto [wait, from_commit] = corvane.FirstRows().at(size);
        fmt::print(stderr,
                   "note devicedb_ingest_{}: {} sent at {:.0f} requests/s; first row after "
                   "{:.0f} ms at most; {:.0f}/s counted from the first commit\n",
                   label,
                   size == 0  ? std::string("positions")
                   : size < 0 ? fmt::format("statistics {} per request", -size)
                              : fmt::format("{} per request", size),
                   size == 0 ? rate : rate / std::abs(size), wait * 1000, from_commit);
      }
    }
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench devicedb_ingest: {}\n", e.what());
    return 1;
  }
  return 0;
}
