// Periodic positions stored for the cached vehicle of their serial, and the configuration-group
// commands that a checksum mismatch or an updated vehicle list asks for.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <tuple>

#include "devicedb/workers/tests/worker_test_support.h"
#include "devicedb/writers/positions_writer.h"
#include "platform/process/program_path.h"
#include "testing/db/program_fixture.h"
#include "testing/fake_clock.h"

namespace quorvel::devicedb {
namespace {

namespace fb = platform::firebird;
namespace tw = contracts::Tarnwell_Intf;
namespace tg = contracts::TipoGeoReferenciamento_Intf;
using namespace std::chrono_literals;

// Runs a TProcessarPeriodico worker against a test database and checks the rows, commands and log
// lines it leaves. SetUp fills the vehicle tables, Start creates the worker and waits for its
// first pass, and only then can a test queue positions and drive a pass with Pass. Results come
// back through Rows, which reads over its own connection, and through Commands, which copies what
// the worker's callback collected. The fake clock stands still unless a test advances it, so
// passes come from signals, from the stop or from work queued during a pass.
struct StoredRow {
  int vehicle = 0;
  int latitude = 0;
  // Empty stands for SQL NULL. An odometer of -1 leaves both parts NULL, while 999 gives 0 km and
  // 999 metres, and the comparison keeps the two apart.
  std::optional<int> km;
  std::optional<int> metres;
  std::string stopped;
  bool operator==(const StoredRow&) const = default;
};

class PositionsWriterDbTest : public testing::ProgramDatabaseTest {
 protected:
  PositionsWriterDbTest() : ProgramDatabaseTest("qv_periodico") {}

  void SetUp() override {
    ProgramDatabaseTest::SetUp();
    // Rows that refer to others go before the rows they refer to: the vehicle-device links, then
    // devices and vehicles, then types, then technologies. The insertions below run the other way.
    for (const char* table : {"RASTREAMENTO_PERIODICO_TEMP", "VEICULOS_CG_CRC",
                              "VEICULOS_DISPOSITIVOS", "DISPOSITIVOS", "VEICULOS",
                              "TIPOS_DISPOSITIVOS", "TECNOLOGIAS"})
      Db().Execute(std::string("DELETE FROM ") + table);
    Db().Execute("INSERT INTO TECNOLOGIAS (CODIGO, IDENTIFICADOR) VALUES (1, '10')");
    Db().Execute("INSERT INTO TECNOLOGIAS (CODIGO, IDENTIFICADOR) VALUES (2, '13')");
    Db().Execute("INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA, "
                 "RASTREADOR) VALUES (5, '00', 1, 'T')");
    // Both types have the identifier '00' and differ only in technology, so X9 can be told apart
    // from the other devices only by its technology.
    Db().Execute("INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA, "
                 "RASTREADOR) VALUES (6, '00', 2, 'T')");
    // A1: group 3, checksum 777; B2: no group; C3: group, no checksum row; X9: other technology.
    AddVehicle(1, "A1", 5, 3);
    Db().Execute("INSERT INTO VEICULOS_CG_CRC VALUES (1, '00', 777)");
    AddVehicle(2, "B2", 5, 0);
    // B2 has a checksum row like A1, so the missing group alone decides that it gets no command.
    Db().Execute("INSERT INTO VEICULOS_CG_CRC VALUES (2, '00', 777)");
    AddVehicle(3, "C3", 5, 3);
    AddVehicle(9, "X9", 6, 3);
  }
  void TearDown() override {
    // The worker uses the fixture's clock and log, and its callbacks capture the fixture, so it is
    // let go before the base class tears down.
    worker_.reset();
    ProgramDatabaseTest::TearDown();
  }

  // The device code is 100 plus the vehicle code: vehicle 1 gets device 101, which the command
  // test expects. Group 0 is stored as 0, not NULL, and means no group.
  void AddVehicle(int code, const std::string& serial, int type, int group) {
    Db().Execute(fmt::format("INSERT INTO VEICULOS (CODIGO, PLACA, CODIGO_GRUPO_CG) VALUES "
                             "({0}, 'P{0}', {1})", code, group));
    Db().Execute(fmt::format("INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, "
                             "CODIGOTIPODISPOSITIVO) VALUES ({0}, '{1}', {2})", 100 + code,
                             serial, type));
    Db().Execute(fmt::format("INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, "
                             "CODIGODISPOSITIVO) VALUES ({0}, {0}, {1})", code, 100 + code));
  }

  // Until signalled unless an interval is given; the fake clock moves only when a test says so.
  void Start(int interval_ms = 0) {
    log_.SetDiretorio("Logs/Tarnwell/");
    log_.SetPrefixo("LogServidorDB_");
    WorkerEnvironment a;
    a.clock = &clock_;
    a.main_log = &log_;
    // The settings are looked up when the worker asks for a database, so a test that wants another
    // connection must fill settings_ before Start.
    a.make_database = [&] {
      return std::make_unique<fb::Database>(settings_ ? *settings_ : Db().Settings());
    };
    worker_ = TProcessar::Create<TProcessarPeriodico>(
        std::move(a),
        interval_ms,
        [this](const TProcessarPeriodico::TEnvioComandos& c) {
          {
            // The lock covers only the insertion. It is released before the hook runs, so a hook
            // may call Commands, which takes the same non-recursive mutex.
            std::lock_guard lock(commands_mutex_);
            commands_.push_back(c);
          }
          if (on_command_) on_command_();
          return true;
        },
        [this] { return cg_off_.load(); });
    ASSERT_TRUE(test::WaitFor([&] { return worker_->Passes() == 1; }));
  }
  void Pass() {
    // The count is read before the signal. Read afterwards, it could already include the new pass,
    // and the wait would then look for one that never comes.
    const int before = worker_->Passes();
    worker_->Sinalizar();
    ASSERT_TRUE(test::WaitFor([&] { return worker_->Passes() > before; }));
  }
  void Position(const std::string& serial, int latitude, int longitude, int odometer = 0,
                bool stopped = false, bool status = false, int crc = 0) {
    tw::TLocalizacaoAVLS p;
    p.Latitude = latitude;
    p.Longitude = longitude;
    p.Hodometro = odometer;
    // Set to the opposite of the argument on purpose: the expected PARADO values follow the
    // argument, so a writer that took this field instead would fail the test.
    p.Parado = !stopped;
    p.CRC_Veiculo = crc;
    p.Tipo = "P";
    p.DataHora = platform::TDateTime::FromParts({2026, 12, 17, 10, 0, 0, 0});
    worker_->InformarDadosPeriodico(serial, "10", p, stopped, status, false);
  }
  // A new connection and transaction on each call shows only what the worker has committed, and
  // lets a polling test see later commits. Tests compare rows by position, so the order by CODIGO
  // matters.
  std::vector<StoredRow> Rows() {
    fb::Database db(Db().Settings());
    fb::Transaction t;
    t.AddDatabase(db);
    t.Start();
    fb::DataSet q(&db, &t,
                  "SELECT CODIGOVEICULO, LATITUDE, HODOMETRO, HODOMETRO_SOBRA, PARADO "
                  "FROM RASTREAMENTO_PERIODICO_TEMP ORDER BY CODIGO");
    q.Open();
    std::vector<StoredRow> rows;
    for (; !q.Eof(); q.Next()) {
      StoredRow r;
      r.vehicle = q.FieldByName("CODIGOVEICULO").AsInteger();
      r.latitude = q.FieldByName("LATITUDE").AsInteger();
      // NULL is tested first so that it stays empty instead of being read as a number.
      if (!q.FieldByName("HODOMETRO").IsNull()) r.km = q.FieldByName("HODOMETRO").AsInteger();
      if (!q.FieldByName("HODOMETRO_SOBRA").IsNull())
        r.metres = q.FieldByName("HODOMETRO_SOBRA").AsInteger();
      r.stopped = q.FieldByName("PARADO").AsString();
      rows.push_back(r);
    }
    t.Commit();
    return rows;
  }
  std::vector<TProcessarPeriodico::TEnvioComandos> Commands() {
    std::lock_guard lock(commands_mutex_);
    return commands_;
  }
  std::string WorkerLog() {
    return test::ReadLogs(ProgramPath() / "Logs" / "Tarnwell", "TProcessarPeriodico_");
  }

  testing::FakeClock clock_;
  // Atomic because the worker reads it through its callback while a test may change it.
  std::atomic<bool> cg_off_{false};
  std::mutex commands_mutex_;
  std::vector<TProcessarPeriodico::TEnvioComandos> commands_;
  std::function<void()> on_command_;  // runs inside the pass that asks for a command
  std::shared_ptr<TProcessarPeriodico> worker_;
  std::optional<fb::ConnectionSettings> settings_;  // the worker's connection, when not Db()'s
};

TEST_F(PositionsWriterDbTest, PositionsAreStoredWithTheOdometerSplitAndZeroCoordinatesSkipped) {
  Start();
  struct Case {
    std::string serial;
    int latitude, longitude, odometer;
    bool stopped;
    std::optional<StoredRow> row;
  };
  // 12345 splits into 12 km and 345 metres. A zero in either coordinate is enough to skip a
  // position. Each case has its own latitude except for the zero one, so a wrongly stored row can
  // be traced to its case.
  const std::vector<Case> cases = {
      {"A1", -23000000, -46000000, 12345, false, StoredRow{1, -23000000, 12, 345, "F"}},
      {"A1", -23000001, -46000000, 999, true, StoredRow{1, -23000001, 0, 999, "T"}},
      {"B2", -23000002, -46000000, -1, false, StoredRow{2, -23000002, {}, {}, "F"}},
      {"A1", 0, -46000000, 5000, false, std::nullopt},
      {"A1", -23000003, 0, 5000, false, std::nullopt},
      {"a1", -23000004, -46000000, 5000, false, std::nullopt},  // case differs: unknown
      {"X9", -23000005, -46000000, 5000, false, std::nullopt},  // not of technology "10"
  };
  std::vector<StoredRow> expected;
  for (const auto& c : cases) {
    Position(c.serial, c.latitude, c.longitude, c.odometer, c.stopped);
    if (c.row) expected.push_back(*c.row);
  }
  Pass();
  EXPECT_EQ(Rows(), expected);
  const std::string log = WorkerLog();
  EXPECT_NE(log.find("(Latitude = 0) e (Logitude = -46000000)"), std::string::npos) << log;
  EXPECT_NE(log.find("Veículo a1 não identificado"), std::string::npos);
}

TEST_F(PositionsWriterDbTest, ChecksumMismatchAsksForAConfigurationGroupCommand) {
  Start();
  struct Case {
    std::string serial;
    bool status;
    int crc;
    int latitude;
    bool command;
  };
  const std::vector<Case> cases = {
      {"A1", true, 555, 1, true},    // mismatch
      {"A1", true, 0, 0, true},      // zero coordinates: not stored, still checked
      {"A1", true, 777, 1, false},   // same checksum
      {"A1", false, 555, 1, false},  // status off
      {"B2", true, 555, 1, false},   // no group
      {"C3", true, 555, 1, false},   // no checksum row
  };
  for (const auto& c : cases) {
    // Each case gets its own pass, and the list is cleared afterwards, so the count belongs to
    // this case alone.
    Position(c.serial, c.latitude, 5, 0, false, c.status, c.crc);
    Pass();
    const auto sent = Commands();
    EXPECT_EQ(sent.size(), c.command ? 1u : 0u) << c.serial << " " << c.crc;
    if (!sent.empty()) {
      // The command carries the stored checksum 777, not the 555 or 0 that the position reported.
      // The group 3 and the checksum appear here as text and again below as numbers.
      EXPECT_EQ(std::tie(sent[0].TipoComando, sent[0].Descricao, sent[0].NumeroSerie,
                         sent[0].VersaoFW, sent[0].VersaoHW, sent[0].TunelOrigem,
                         sent[0].IdentificadorDispositivo),
                std::tie("ECG", "AEV", "A1", "3", "777", "00", "00"));
      EXPECT_EQ(std::tie(sent[0].CRC, sent[0].CodigoGrupoCRC, sent[0].CodigoVeiculo,
                         sent[0].CodigoDispositivo, sent[0].CodigoTipoDispositivo,
                         sent[0].UltimoSerial),
                std::make_tuple(777, 3, 1, 101, 5, 5));
    }
    std::lock_guard lock(commands_mutex_);
    commands_.clear();
  }
  // Switched off: no command from positions, but the updated-vehicle list still gives one.
  cg_off_ = true;
  // Queued without a signal, so it is worked in the pass that the list wakes. A1 mismatches here,
  // so the count of one below also proves that the switch silences it.
  Position("A1", 1, 5, 0, false, true, 555);
  tg::ListaVeiculosAtualizarCG list;
  // Only the last item gives a command: "01" is not A1's identifier, "x12" is not a number and Z0
  // is unknown. Placing the good item last shows that the others do not end the list.
  for (const auto& [serial, identifier, crc] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"A1", "01", "1"}, {"A1", "00", "x12"}, {"Z0", "00", "5"}, {"A1", "00", "888"}}) {
    auto& item = list.Add();
    item.NumeroSerie = serial;
    item.IdentificadorDispositivo = identifier;
    item.NovoCRC = crc;
    item.CodigoGrupoCGVeiculo = 4;
    item.CodigoTipoDispositivo = 5;
  }
  const int before = worker_->Passes();
  worker_->AtualizarVeiculosCG(list);  // wakes the worker itself
  ASSERT_TRUE(test::WaitFor([&] { return worker_->Passes() > before && !Commands().empty(); }));
  const auto sent = Commands();
  ASSERT_EQ(sent.size(), 1u);  // an invalid checksum skips only its item
  // The checksum 888 and group 4 come from the list item, while VersaoHW still holds the stored
  // checksum 777.
  EXPECT_EQ(std::make_tuple(sent[0].CRC, sent[0].CodigoGrupoCRC, sent[0].VersaoFW,
                            sent[0].VersaoHW),
            std::make_tuple(888, 4, std::string("4"), std::string("777")));
  EXPECT_NE(WorkerLog().find("Veículo não identificado para envio de CG: Z0"), std::string::npos);
}

TEST_F(PositionsWriterDbTest, PositionsQueuedDuringAPassAreStoredWithoutWaitingForTheInterval) {
  // The command hand-off runs inside a pass: each one queues the next mismatching position, so
  // every position after the first arrives while a pass is in work. The clock never moves.
  int queued = 1;  // only the worker's thread touches it after the first
  // Set before Start, so the worker's thread never sees it change. Position 1 asks for a command
  // and queues 2, whose command queues 3; then queued is 3 and the chain ends.
  on_command_ = [&] {
    if (queued < 3) Position("A1", ++queued, 5, 0, false, true, 555);
  };
  Start(1000);
  const int before = worker_->Passes();
  Position("A1", 1, 5, 0, false, true, 555);
  worker_->Sinalizar();
  ASSERT_TRUE(test::WaitFor([&] { return Rows().size() == 3; }));
  EXPECT_EQ(Commands().size(), 3u);
  EXPECT_GE(worker_->Passes() - before, 3);
}

TEST_F(PositionsWriterDbTest, AReloadAskedTooSoonWaitsUntilItIsAllowed) {
  Start();
  AddVehicle(4, "D4", 5, 0);
  // Asked as the data module asks its workers on "AtualizarVeiculo".
  dynamic_cast<VehicleListHolder&>(*worker_).AtualizarVeiculos();
  // This position is dropped, not kept for later: latitude 1 is missing from the final rows even
  // after D4 is known.
  Position("D4", 1, 1);
  Pass();  // within three seconds of the first load: not loaded yet
  EXPECT_TRUE(Rows().empty());
  // Nothing asks for the reload again, so the earlier request must have stayed pending until the
  // next pass after the limit.
  clock_.Advance(4s);
  Position("D4", 2, 1);
  Pass();
  // An odometer of 0 is stored as 0 and 0, unlike -1, which gives NULL.
  EXPECT_EQ(Rows(), (std::vector<StoredRow>{{4, 2, 0, 0, "F"}}));
}

TEST_F(PositionsWriterDbTest, OneBadPositionLosesNoOtherOfThePass) {
  Start();
  for (int i = 1; i <= 250; ++i) {
    // TIPO longer than its column fails the 150th insert.
    tw::TLocalizacaoAVLS p;
    p.Latitude = i;
    p.Longitude = 1;
    p.Tipo = i == 150 ? std::string(40, 'x') : "P";
    // Called directly because Position fixes Tipo to "P". The latitude serves as the sequence
    // number.
    worker_->InformarDadosPeriodico("A1", "10", p, false, false, false);
  }
  Pass();
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 249u);
  // The 149 positions before the bad one fill indexes 0 to 148, so index 149 must already hold
  // latitude 151.
  EXPECT_EQ(rows[148].latitude, 149);
  EXPECT_EQ(rows[149].latitude, 151);
  EXPECT_NE(WorkerLog().find("Posição de A1 descartada"), std::string::npos);
}

// Positions taken but not yet worked when the worker is told to end: the interval never runs
// out on the fake clock, so only the stop's own pass can store them.
TEST_F(PositionsWriterDbTest, PositionsTakenBeforeTheStopAreStoredOnceBeforeTheWorkerEnds) {
  Start(1000);
  for (int i = 1; i <= 150; ++i) Position("A1", i, 1);
  worker_->Finalizar();
  // Join returns once the worker has ended, so the rows can be read without polling.
  worker_->Join();
  const auto rows = Rows();
  // An exact count also rules out a position stored twice, by an ordinary pass and again by the
  // stop.
  ASSERT_EQ(rows.size(), 150u);
  for (int i = 0; i < 150; ++i) EXPECT_EQ(rows[static_cast<std::size_t>(i)].latitude, i + 1);
  EXPECT_EQ(WorkerLog().find("não armazenada"), std::string::npos);
}

TEST_F(PositionsWriterDbTest, PositionsThatCannotBeStoredAtTheStopAreEachNamedInTheLog) {
  settings_ = Db().Settings();
  settings_->database_name = "127.0.0.1/1:/nowhere.fdb";  // nothing listens there
  // Start still sees its first pass, because a pass counts even when the database cannot be
  // reached.
  Start(1000);
  Position("A1", 1, 1);
  Position("B2", 2, 1);
  worker_->Finalizar();
  worker_->Join();
  // Rows connects with the fixture's own settings, so it can still read the real table and find it
  // empty.
  EXPECT_TRUE(Rows().empty());
  const std::string log = WorkerLog();
  EXPECT_NE(log.find("[A1] Posição de 17/12/2026 10:00:00 não armazenada"), std::string::npos)
      << log;
  EXPECT_NE(log.find("[B2] Posição de 17/12/2026 10:00:00 não armazenada"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::devicedb
