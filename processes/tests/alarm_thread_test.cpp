// The alarm thread's use of the rule controller (the complete load when due, retried after a
// failure, every load reported done), the reload period on the 64-bit monotonic
// clock, and the worker table under its supervisor.
#include <gtest/gtest.h>

#include "common/worker/worker_supervisor.h"
#include "processes/alarms/processar_alarme.h"
#include "processes/frame/rule_reloads.h"
#include "processes/frame/worker_table.h"
#include "processes/tests/process_test_support.h"
#include "testing/db/program_fixture.h"
#include "testing/fake_clock.h"

namespace quorvel::processes {
namespace {

using test::RecordingRules;

class AlarmThreadTest : public ::testing::Test {
 protected:
  AlarmThreadTest() {
    log_.SetDiretorio("Logs");
    log_.SetPrefixo("LogAlarmes_");
    TProcessarAlarme::Wiring wiring;
    wiring.clock = &clock_;
    wiring.log = &log_;
    wiring.rules = [this] { return rules_; };
    wiring.reload_done = [this] { ++reloads_done_; };
    alarms_ = std::make_unique<TProcessarAlarme>(std::move(wiring));
  }
  testing::ProgramFolder folder_{"qv_mistrel_alarms", "mistrel"};
  testing::FakeClock clock_;
  common::TQuorvelLogger log_{clock_};
  std::shared_ptr<RecordingRules> rules_ = std::make_shared<RecordingRules>();
  std::unique_ptr<TProcessarAlarme> alarms_;
  int reloads_done_ = 0;
};

TEST_F(AlarmThreadTest, AFailedLoadHoldsTheReloadsAndIsRetriedOnTheNextPass) {
  rules_->due = true;
  rules_->failures = 1;
  alarms_->RecarregarCerca(4);
  alarms_->Pass();
  EXPECT_EQ(rules_->Calls(), (std::vector<std::string>{"Inicializar"}));
  rules_->Clear();
  alarms_->Pass();
  EXPECT_EQ(rules_->Calls(), (std::vector<std::string>{"Inicializar", "Cerca(4)"}));
  const std::string log = test::ReadLogs(folder_.path() / "Logs", "LogAlarmes_");
  EXPECT_NE(log.find("TProcessarAlarme.Execute(Inicializando RegrasAlarmes Alarmes)"),
            std::string::npos);
  // Each queued reload is logged with its own name, not the one of what it reloads in turn.
  EXPECT_NE(log.find("RecarregarCerca(4)"), std::string::npos);
}

// Every load, also a failed one, frees the operator's reload button; a pass without a load
// does not report one.
TEST_F(AlarmThreadTest, EveryLoadIsReportedDoneAlsoAFailedOne) {
  alarms_->ReinicializarRegras();
  EXPECT_TRUE(alarms_->NewAlarmsFlag());
  EXPECT_TRUE(rules_->Calls().empty()) << "the controller is used from the alarm thread only";
  rules_->failures = 1;
  alarms_->Pass();
  EXPECT_EQ(rules_->Calls(), (std::vector<std::string>{"Reinicializar", "Inicializar"}));
  EXPECT_EQ(reloads_done_, 1);
  alarms_->Pass();
  EXPECT_EQ(reloads_done_, 2);
  alarms_->Pass();
  EXPECT_EQ(reloads_done_, 2);
}

TEST_F(AlarmThreadTest, WithoutAControllerAPassLeavesTheQueuesAlone) {
  rules_.reset();
  alarms_->RecarregarSetor(3);
  alarms_->Pass();
  rules_ = std::make_shared<RecordingRules>();
  alarms_->Pass();
  EXPECT_EQ(rules_->Calls(), (std::vector<std::string>{"Setor(3)"}));
}

// The reload period counts on the 64-bit steady clock: a time beyond 2^32 ms (about 49.7 days
// of uptime) changes nothing.
TEST(UnloadedRulesTest, ThePeriodHoldsPastTheThirtyTwoBitWrap) {
  testing::ProgramFolder folder("qv_mistrel_rules", "mistrel");
  testing::FakeClock clock;
  clock.Advance(platform::Milliseconds((int64_t{1} << 32) - 1000));
  common::TQuorvelLogger log(clock);
  log.SetDiretorio("Logs");
  struct Case {
    int hours;
    int64_t after_ms;
    bool due;
  };
  const Case cases[] = {{1, 59 * 60000, false},
                        {1, 60 * 60000, true},
                        {0, 1000LL * 3600000, false},
                        {-2, 1000, false}};
  for (const Case& c : cases) {
    UnloadedRules rules(RuleContext{&clock, &log, &log, &log, c.hours, {}, {}, {}, {}, {}, {}});
    EXPECT_TRUE(rules.DeveInicializar()) << "never loaded";
    rules.Inicializar();
    EXPECT_FALSE(rules.DeveInicializar());
    clock.Advance(platform::Milliseconds(c.after_ms));
    EXPECT_EQ(rules.DeveInicializar(), c.due) << c.hours << "h after " << c.after_ms << " ms";
    rules.Inicializar();
    rules.Reinicializar();
    EXPECT_TRUE(rules.DeveInicializar());
  }
}

// A worker the supervisor made that ends late never empties the slot of the one made after it.
class FakeSectorThread final : public common::SupervisedWorker {
 public:
  void RequestStop() override { stopped = true; }
  void JoinThread() override {}
  std::string Resumo() const override { return "TProcessarSetores"; }
  bool stopped = false;
  std::function<void()> end_notice;
};

TEST(WorkerTableTest, RowsFollowTheSwitchesAndALateEndNeverClearsTheNewWorker) {
  std::vector<std::shared_ptr<FakeSectorThread>> made;
  std::map<WorkerId, ProcessWorkerFactory> factories;
  factories[WorkerId::ThrSetores] = [&made](std::function<void()> end_notice) {
    auto worker = std::make_shared<FakeSectorThread>();
    worker->end_notice = std::move(end_notice);
    made.push_back(worker);
    return worker;
  };
  common::WorkerSupervisor supervisor(
      SupervisorRows(Switches{.Setores = true, .Rotas = false}, factories), {});
  std::string last;
  supervisor.CreateMissing(last);
  ASSERT_EQ(made.size(), 1u);
  const std::size_t row = static_cast<std::size_t>(WorkerId::ThrSetores);
  EXPECT_EQ(supervisor.Rows()[row].reference, "thread de Setores");
  EXPECT_EQ(supervisor.Rows()[static_cast<std::size_t>(WorkerId::ThrRotas)].selected(), false);

  // The first one is taken out (it reported its end) and a second one is made ...
  ASSERT_TRUE(supervisor.Release(*made[0]));
  supervisor.CreateMissing(last);
  ASSERT_EQ(made.size(), 2u);
  // ... then the first one's own end notice arrives: the second one stays.
  made[0]->end_notice();
  EXPECT_EQ(supervisor.Get(row), made[1]);
  made[1]->end_notice();
  EXPECT_EQ(supervisor.Get(row), nullptr);
}

}  // namespace
}  // namespace quorvel::processes
