// The periodic-position pump against the real schema: a backlog drained in batches with no
// position written or reported twice, the purge agenda of a new vehicle, a purge of expired
// positions, and the agenda emptied when the thread ends.
#include <gtest/gtest.h>

#include <set>

#include "common/db/funcoes_comuns_db.h"
#include "processes/periodic/processar_periodico.h"
#include "testing/db/program_fixture.h"
#include "testing/fake_clock.h"

namespace quorvel::processes {
namespace {

using platform::TDateTime;
using std::chrono::seconds;

// The fixture owns what the pump works with: a fake clock, the settings, a fixed random number and
// the list of reported positions. The pump reaches them through pointers and callbacks, so a test
// can change a member after Pump() and the pump sees the new value at its next call.
class PeriodicPumpDbTest : public testing::ProgramDatabaseTest {
 protected:
  PeriodicPumpDbTest() : ProgramDatabaseTest("qv_mistrel_periodic", "mistrel") {}

  void SetUp() override {
    ProgramDatabaseTest::SetUp();
    // Both position tables start empty, so the row counts in the tests are exact totals.
    Db().Execute("DELETE FROM RASTREAMENTO_PERIODICO_TEMP");
    Db().Execute("DELETE FROM RASTREAMENTO_PERIODICO");
    // The device type goes in before device 200, which names it as 901. UPDATE OR INSERT lets each
    // test's set-up put the same codes in again.
    Db().Execute("UPDATE OR INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR) VALUES (901, 'T1')");
    Db().Execute("UPDATE OR INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) "
                 "VALUES (200, 'UNIT-200', 901)");
  }

  // The wiring holds pointers to this fixture, so the pump must not outlive it; the tests keep it
  // in a local variable.
  std::unique_ptr<TProcessarPeriodico> Pump() {
    TProcessarPeriodico::Wiring w;
    w.clock = &clock_;
    w.log = &log_;
    w.settings = [this] { return settings_; };
    w.report = [this](const ListaPontoPeriodico& l) {
      // The time stands for the position: Buffer() gives each row its own second, so equal values
      // here mean one position reported twice.
      for (int i = 0; i < l.GetCount(); ++i) reported_.push_back(l[i].DataHora.TotalMilliseconds());
    };
    // The remainder keeps the result below n, as a real random source would: 4 with n = 5 gives 4.
    w.random = [this](int n) { return random_ % n; };
    return std::make_unique<TProcessarPeriodico>(std::move(w));
  }

  // `count` positions of vehicles 1..7 on device 200, one second apart.
  void Buffer(int count) {
    Db().Execute(fmt::format(
        "EXECUTE BLOCK AS DECLARE I INTEGER = 0; BEGIN WHILE (I < {}) DO BEGIN "
        "INSERT INTO RASTREAMENTO_PERIODICO_TEMP (CODIGOVEICULO, CODIGODISPOSITIVO, DATAHORA, "
        "DATAHORA_GMT, LATITUDE, LONGITUDE, VELOCIDADE, HODOMETRO, HODOMETRO_SOBRA, PARADO, TIPO) "
        "VALUES (MOD(:I, 7) + 1, 200, DATEADD(:I SECOND TO TIMESTAMP '2026-12-17 08:00:00'), "
        "DATEADD(:I SECOND TO TIMESTAMP '2026-12-17 11:00:00'), -23550000, -46630000, 40, 1000, "
        "70000, 'F', 'P'); I = I + 1; END END",
        count));
  }

  int Count(const std::string& table) {
    // A new transaction for each count sees what the pump has committed by then; the rollback
    // merely ends the read.
    auto t = common::CriarConexao("check", connection_.get());
    t->Start();
    platform::firebird::DataSet ds(t->DefaultDatabase(), t.get(),
                                   "SELECT COUNT(*) AS N FROM " + table);
    ds.Open();
    const int n = ds.FieldByName("N").AsInteger();
    t->Rollback();
    return n;
  }

  testing::FakeClock clock_{testing::FakeClock::LocalTime(2026, 12, 17, 10, 0, 0)};
  PeriodicSettings settings_;
  std::vector<int64_t> reported_;
  int random_ = 0;
};

// With the default limit of 1300 positions a pass, 3000 rows take three passes: 1300, 1300 and
// 400.
TEST_F(PeriodicPumpDbTest, ABacklogIsDrainedInBatchesAndNoPositionIsHandledTwice) {
  Buffer(3000);
  auto pump = Pump();
  ASSERT_TRUE(pump->LeituraDevida());
  // Pass() returns the wait before the next pass: 15 while positions are still held, 1000 once the
  // backlog is gone.
  EXPECT_EQ(pump->Pass(), 15);
  EXPECT_EQ(reported_.size(), 1300u);
  EXPECT_EQ(pump->EmEspera(), 1700u);
  EXPECT_EQ(Count("RASTREAMENTO_PERIODICO"), 1300);

  clock_.Advance(seconds(2));
  EXPECT_EQ(pump->Pass(), 15);
  EXPECT_EQ(pump->EmEspera(), 400u);

  // The third pass's batch is not full: it reads the buffer again, which still holds the 400.
  clock_.Advance(seconds(2));
  // The 400 positions held in memory are the same 400 rows still in the buffer table. Reading them
  // again must not queue them a second time, or the totals below would pass 3000.
  ASSERT_TRUE(pump->LeituraDevida());
  EXPECT_EQ(pump->Pass(), 1000);
  EXPECT_EQ(pump->EmEspera(), 0u);
  EXPECT_EQ(Count("RASTREAMENTO_PERIODICO"), 3000);
  EXPECT_EQ(Count("RASTREAMENTO_PERIODICO_TEMP"), 0);
  EXPECT_EQ(reported_.size(), 3000u);
  // The size alone would miss one position reported twice while another is lost; the set shows
  // that all 3000 times differ.
  EXPECT_EQ(std::set<int64_t>(reported_.begin(), reported_.end()).size(), 3000u);

  EXPECT_FALSE(pump->LeituraDevida()) << "not before 15 seconds without a backlog";
  clock_.Advance(seconds(16));
  EXPECT_TRUE(pump->LeituraDevida());
}

TEST_F(PeriodicPumpDbTest, ANewVehicleIsPurgedBetweenOnceAndTwiceTheIntervalAndTheAgendaEndsWithTheThread) {
  // The first purge falls due after the interval plus the random part: 5 + 4 = 9 minutes.
  settings_.TempoMinimoEsperaLimpezaPeriodico = 5;
  random_ = 4;
  Buffer(1);
  // This row's age is counted from the database server's own time, not from the fake clock. With
  // the one buffered position that Pass() stores, the table then holds two rows.
  Db().Execute(
      "INSERT INTO RASTREAMENTO_PERIODICO (CODIGOVEICULO, CODIGODISPOSITIVO, DATAHORA) "
      "VALUES (1, 200, DATEADD(-100 DAY TO CURRENT_TIMESTAMP))");
  auto pump = Pump();
  pump->Pass();
  ASSERT_EQ(pump->Agenda(), 1u);
  const TDateTime now = TDateTime::FromLocal(clock_.Now());
  const auto next = pump->ProximaLimpeza("UNIT-200");
  ASSERT_TRUE(next);
  // TDateTime values count days, so the difference times 1440 is in minutes.
  EXPECT_NEAR((next->Value() - now.Value()) * 1440, 9.0, 1e-6);

  // 8 minutes are short of the 9 planned; the 2 added below make 10, and the purge runs.
  clock_.Advance(std::chrono::minutes(8));
  pump->ApagarPeriodicos();
  EXPECT_EQ(Count("RASTREAMENTO_PERIODICO"), 2) << "not due yet";
  clock_.Advance(std::chrono::minutes(2));
  pump->ApagarPeriodicos();
  EXPECT_EQ(Count("RASTREAMENTO_PERIODICO"), 1) << "the expired position is purged";

  pump->EsvaziarAgenda();
  EXPECT_EQ(pump->Agenda(), 0u);
}

}  // namespace
}  // namespace quorvel::processes
