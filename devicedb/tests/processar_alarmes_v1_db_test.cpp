// The version-1 alarm writer on a fresh database: the stored columns, one refused event among
// good ones, the wake-up of the first event, and the commit points of long passes with a commit
// that fails after one of them.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/db/funcoes_comuns_db.h"
#include "devicedb/tests/commit_points_test_support.h"
#include "devicedb/workers/tests/worker_test_support.h"
#include "devicedb/writers/processar_alarmes_v1.h"
#include "testing/db/program_fixture.h"
#include "testing/fake_clock.h"

namespace quorvel::devicedb {
namespace {

using test::WaitFor;

class AlarmWriterV1DbTest : public testing::ProgramDatabaseTest {
 protected:
  AlarmWriterV1DbTest() : ProgramDatabaseTest("qv_alarmes_v1") {}

  static void SetUpTestSuite() {
    DatabaseTest::SetUpTestSuite();
    if (HasDatabase()) test::CreateCommitPointRecorder(Db());
  }

  void TearDown() override {
    worker_.reset();
    ProgramDatabaseTest::TearDown();
  }

  // A writer on the fake clock that waits until signalled, as the server makes it; its first
  // (empty) pass is over when this returns.
  void StartWorker(int interval_ms = 0) {
    worker_.reset();
    WorkerEnvironment environment;
    environment.clock = &clock_;
    environment.main_log = &log_;
    environment.make_database = [] {
      return std::make_unique<platform::firebird::Database>(Db().Settings());
    };
    new_alarms_ = 0;
    worker_ = TProcessar::Create<TProcessarAlarmes>(environment, interval_ms, [this] {
      ++new_alarms_;
      if (on_new_alarms_) on_new_alarms_();
    });
    ASSERT_TRUE(WaitFor([&] { return worker_->Passes() >= 1; }));
  }

  // Lets the worker's one-second wait run out and waits for the pass it starts.
  void NextPass() {
    const int before = worker_->Passes();
    ASSERT_TRUE(clock_.AwaitWaiters(1));
    clock_.Advance(platform::Milliseconds(1000));
    ASSERT_TRUE(WaitFor([&] { return worker_->Passes() > before; }));
  }

  void Insert(const std::string& serial, const std::string& event, const std::string& info,
              int speed = 0) {
    contracts::Tarnwell_Intf::TLocalizacaoAVLS position;
    position.DataHora = platform::TDateTime(46000.25);
    position.Direcao = 90;
    position.Latitude = -23500000;
    position.Longitude = -46600000;
    position.Velocidade = speed;
    position.SinalGPS = 7;
    worker_->InserirEvento(serial, "10", "00", event, position, info);
  }

  std::string Text(const std::string& sql) {
    std::lock_guard lock(connection_mutex_);
    auto transaction = common::CriarConexao("Consulta", connection_.get());
    transaction->Start();
    platform::firebird::DataSet query(nullptr, transaction.get(), sql);
    query.Open();
    std::string value = query.Eof() || query.Fields(0).IsNull() ? "<none>" : query.Fields(0).AsString();
    query.Close();
    transaction->Commit();
    return value;
  }

  testing::FakeClock clock_;
  std::shared_ptr<TProcessarAlarmes> worker_;
  std::atomic<int> new_alarms_{0};
  std::function<void()> on_new_alarms_;  // runs at the end of a pass that stored events
};

TEST_F(AlarmWriterV1DbTest, StoresEachEventAndDropsOnlyTheRefusedOnes) {
  struct Case {
    const char* serial;
    std::string event;
    std::string info;
    const char* stored;  // event/information/key given, or "<none>"
  };
  const Case cases[] = {
      {"S1", "E7", "", "E7/<null>/T"},
      {"S2", "05", "日本", "<none>"},              // text the database refuses
      {"S3", "ABCDEFGHIJK", "x", "<none>"},        // longer than the column
      {"S4", "123", "Porta aberta", "123/Porta aberta/T"},
  };
  StartWorker(1000);
  for (const Case& c : cases) Insert(c.serial, c.event, c.info);
  NextPass();
  EXPECT_EQ(worker_->PendingEvents(), 0u);
  EXPECT_EQ(new_alarms_, 1);

  for (const Case& c : cases)
    EXPECT_EQ(Text(fmt::format(
                  "SELECT IDENTIFICADOR_EVENTO || '/' || COALESCE(INFORMACAO_ADICIONAL, '<null>')"
                  " || '/' || IIF(CODIGO IS NOT NULL, 'T', 'F') FROM ALARMES_TEMPOREAL"
                  " WHERE NUMERO_SERIE = '{}'",
                  c.serial)),
              c.stored)
        << c.serial;
  EXPECT_EQ(Text("SELECT COUNT(DISTINCT CODIGO) FROM ALARMES_TEMPOREAL WHERE NUMERO_SERIE IN ('S1', 'S4')"), "2");
  // Only what the event carries is stored.
  EXPECT_EQ(Text("SELECT IDENTIFICADOR_TECNOLOGIA || IDENTIFICADOR_DISPOSITIVO || '/' ||"
                 " DATAHORA || '/' || DIRECAO || '/' || LATITUDE || '/' || LONGITUDE || '/' ||"
                 " VELOCIDADE || '/' || SINALGPS || '/' || IIF(DATAHORA_GMT IS NULL AND MOTORISTA"
                 " IS NULL AND HODOMETRO IS NULL AND HORIMETRO IS NULL, 'nulls', 'set')"
                 " FROM ALARMES_TEMPOREAL WHERE NUMERO_SERIE = 'S1'"),
            "1000/2025-12-09 06:00:00.0000/90/-23500000/-46600000/0/7/nulls");
}

TEST_F(AlarmWriterV1DbTest, FirstEventWakesTheWorkerLaterOnesWaitForTheNextPass) {
  StartWorker();
  Insert("W1", "01", "");
  EXPECT_EQ(worker_->Intervalo(), 1000);
  ASSERT_TRUE(WaitFor([&] { return Text("SELECT COUNT(*) FROM ALARMES_TEMPOREAL WHERE NUMERO_SERIE = 'W1'") == "1"; }));
  ASSERT_TRUE(WaitFor([&] { return new_alarms_ == 1; }));
  // Queued while the worker waits (not during a pass): it waits for the next pass.
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  Insert("W2", "02", "");
  EXPECT_EQ(worker_->PendingEvents(), 1u);
  NextPass();
  EXPECT_EQ(Text("SELECT COUNT(*) FROM ALARMES_TEMPOREAL WHERE NUMERO_SERIE = 'W2'"), "1");
  EXPECT_EQ(new_alarms_, 2);
  // A pass without events raises nothing.
  NextPass();
  EXPECT_EQ(new_alarms_, 2);
}

TEST_F(AlarmWriterV1DbTest, EventsQueuedDuringAPassAreStoredWithoutWaitingForTheInterval) {
  int queued = 0;  // only the worker's thread touches it
  on_new_alarms_ = [&] {
    if (queued < 2) Insert("Q" + std::to_string(++queued), "01", "");
  };
  StartWorker(1000);
  Insert("Q0", "01", "");
  NextPass();
  // The clock stays where it is: the events queued by the passes are stored all the same.
  EXPECT_TRUE(WaitFor([&] { return Text("SELECT COUNT(*) FROM ALARMES_TEMPOREAL WHERE NUMERO_SERIE IN ('Q0', 'Q1', 'Q2')") == "3"; }));
  EXPECT_TRUE(WaitFor([&] { return new_alarms_ == 3; }));
}

TEST_F(AlarmWriterV1DbTest, LongPassesCommitEveryFiveHundredEvents) {
  struct Case {
    const char* serial;
    int events;
    std::vector<int> points;  // rows of the serial at each commit; negative: refused
    int passes;
    const char* stored;
    bool flag;
  };
  const Case cases[] = {
      // After the events with index 500 and 1000, then at the end of the pass.
      {"MIL", 1001, {501, 1001, 1001}, 1, "1001/1001", true},
      // The second commit point fails: the first 501 stay, the other 500 come back next pass.
      {"FALHA", 1001, {501, -1001, 1001}, 2, "1001/1001", true},
      // Never committed: tried three times, then dropped, and no new alarms announced.
      {"NUNCA", 3, {-3, -3, -3}, 3, "0/0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial);
    // One-second passes from the start, so every event is queued before the pass that takes them.
    StartWorker(1000);
    for (int i = 0; i < c.events; ++i) Insert(c.serial, "09", "", i);
    for (int pass = 0; pass < c.passes; ++pass) NextPass();
    EXPECT_EQ(worker_->PendingEvents(), 0u);

    std::vector<int> points;
    {
      std::lock_guard lock(connection_mutex_);
      points = test::CommitPoints(*connection_, c.serial);
    }
    EXPECT_EQ(points, c.points);
    // Each event stored once: the speed is its index.
    EXPECT_EQ(Text(fmt::format("SELECT COUNT(*) || '/' || COUNT(DISTINCT VELOCIDADE) FROM"
                               " ALARMES_TEMPOREAL WHERE NUMERO_SERIE = '{}'",
                               c.serial)),
              c.stored);
    EXPECT_EQ(new_alarms_ > 0, c.flag);
  }
}

}  // namespace
}  // namespace quorvel::devicedb
