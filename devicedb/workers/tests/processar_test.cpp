// The worker base: waiting, signals, intervals, stopping, failures and timing lines.
#include <gtest/gtest.h>

#include <latch>

#include "devicedb/workers/processar.h"
#include "devicedb/workers/tests/worker_test_support.h"
#include "platform/process/program_path.h"
#include "testing/fake_clock.h"
#include "testing/db/program_fixture.h"
#include "testing/services.h"

namespace quorvel::devicedb {
namespace {

using namespace std::chrono_literals;
using test::CountingWorker;
using test::WaitFor;

// Workers here take their time from a fake clock, so a period passes only when a test advances it,
// while WaitFor polls in real time for the thread to catch up. The clock, the counter and the log
// folder belong to the fixture and so outlive the workers the tests create.
class ProcessarTest : public ::testing::Test {
 protected:
  WorkerEnvironment MakeEnvironment() {
    WorkerEnvironment a;
    a.clock = &clock_;
    a.thread_ended = [this](TProcessar&) { ++ended_; };
    return a;
  }
  std::string WorkerLog(const std::string& cls) {
    return test::ReadLogs(folder_.path() / "Logs" / "Tarnwell", cls + "_");
  }

  testing::ProgramFolder folder_{"qv_processar", "corvane"};
  testing::FakeClock clock_;
  std::atomic<int> ended_{0};
};

TEST_F(ProcessarTest, UntilSignalledRunsOnceAtStartThenOnlyWhenSignalled) {
  auto w = TProcessar::Create<CountingWorker>(MakeEnvironment(), 0);
  // An interval of 0 is reported as -1, meaning no time limit on the wait.
  EXPECT_EQ(w->Intervalo(), -1);
  // A waiter on the clock shows that the worker has finished its start-up pass and is idle again.
  // Only then can `in_pass` be replaced without the worker reading it at the same moment.
  ASSERT_TRUE(WaitFor([&] { return w->passes == 1 && clock_.Waiters() > 0; }));
  std::atomic<bool> signalled{false}, second_signalled{false};
  // Records whether the signal had been given when pass 2 began; a pass caused by the ten minutes
  // alone would find it false.
  w->in_pass = [&](int n) {
    if (n == 2) second_signalled = signalled.load();
  };
  clock_.Advance(10min);
  signalled = true;
  w->Sinalizar();
  ASSERT_TRUE(WaitFor([&] { return w->passes == 2; }));
  EXPECT_TRUE(second_signalled);  // no pass came from the time alone
  EXPECT_TRUE(WaitFor([&] { return w->after_passes == 2; }));
}

TEST_F(ProcessarTest, IntervalGivesOnePassPerPeriod) {
  auto w = TProcessar::Create<CountingWorker>(MakeEnvironment(), 1000);
  ASSERT_TRUE(WaitFor([&] { return w->passes == 1 && clock_.Waiters() > 0; }));
  // Taken while the worker is idle, so the clock stands still until the two steps below, 999 + 1 =
  // 1000 ms.
  const platform::SteadyTime start = clock_.SteadyNow();
  std::atomic<long> second_ms{-1};
  w->in_pass = [&](int n) {
    if (n == 2) second_ms = static_cast<long>((clock_.SteadyNow() - start) / 1ms);
  };
  clock_.Advance(999ms);
  clock_.Advance(1ms);
  ASSERT_TRUE(WaitFor([&] { return w->passes == 2 && clock_.Waiters() > 0; }));
  EXPECT_EQ(second_ms, 1000);  // not one millisecond early
  clock_.Advance(1000ms);
  EXPECT_TRUE(WaitFor([&] { return w->passes == 3; }));
}

TEST_F(ProcessarTest, SeveralSignalsDuringAPassGiveExactlyOneMorePass) {
  // The first latch tells the test that pass 2 has begun and the second holds it there, so all
  // three signals surely arrive during the pass. Both are declared before the worker and so are
  // destroyed after it.
  std::latch in_pass_now(1), release(1);
  auto w = TProcessar::Create<CountingWorker>(MakeEnvironment(), 0);
  ASSERT_TRUE(WaitFor([&] { return w->passes == 1 && clock_.Waiters() > 0; }));
  w->in_pass = [&](int n) {
    if (n == 2) {
      in_pass_now.count_down();
      release.wait();
    }
  };
  w->Sinalizar();
  in_pass_now.wait();
  for (int i = 0; i < 3; ++i) w->Sinalizar();
  release.count_down();
  // Pass 1 is the start, pass 2 the held one, and pass 3 the single pass owed to the three signals
  // together.
  ASSERT_TRUE(WaitFor([&] { return w->after_passes == 3 && clock_.Waiters() > 0; }));
  // One more signal gives pass 4: a fourth pass owed to the three signals would make it 5.
  w->Sinalizar();
  // Waiting for at least 4 lets a surplus pass show up as a wrong count below and not as a
  // timeout.
  ASSERT_TRUE(WaitFor([&] { return w->after_passes >= 4 && clock_.Waiters() > 0; }));
  EXPECT_EQ(w->passes, 4);
}

// The clock is never advanced and no signal is sent, so only the stop request can end the wait.
// The counts staying at 1 show that stopping does not run a last pass.
TEST_F(ProcessarTest, FinalizarWakesAWorkerWaitingWithoutLimit) {
  auto w = TProcessar::Create<CountingWorker>(MakeEnvironment(), 0);
  ASSERT_TRUE(WaitFor([&] { return w->after_passes == 1 && clock_.Waiters() > 0; }));
  w->Finalizar();
  ASSERT_TRUE(WaitFor([&] { return w->Ended(); }));
  w->Join();
  EXPECT_EQ(w->passes, 1);
  EXPECT_EQ(w->after_passes, 1);
  EXPECT_TRUE(w->getTerminated());
  EXPECT_EQ(ended_, 1);
  EXPECT_NE(WorkerLog("TCounter").find("Destroy Thread TCounter"), std::string::npos);
}

TEST_F(ProcessarTest, AFailingPassIsLoggedAndTheLoopGoesOn) {
  auto f = TProcessar::Create<CountingWorker>(MakeEnvironment(), 0, "TFalhando");
  // The first pass is already running; make the next one fail.
  ASSERT_TRUE(WaitFor([&] { return f->passes == 1 && clock_.Waiters() > 0; }));
  f->in_pass = [](int n) {
    if (n == 2) throw std::runtime_error("falha no passe");
  };
  f->Sinalizar();
  // The second `after_passes` shows that AposProcessar runs even when the pass has thrown. The
  // next signal need not wait for an idle worker, because a signal given during a pass is kept.
  ASSERT_TRUE(WaitFor([&] { return f->passes == 2 && f->after_passes == 2; }));
  f->Sinalizar();
  ASSERT_TRUE(WaitFor([&] { return f->passes == 3; }));
  EXPECT_FALSE(f->Ended());
  const std::string log = WorkerLog("TFalhando");
  EXPECT_NE(log.find("Erro em (Execute) = "), std::string::npos) << log;
  EXPECT_NE(log.find("falha no passe"), std::string::npos);
}

// Two failures get past the handler around the pass: a thrown int, which is not a std::exception,
// and an exception from AposProcessar. In both cases the worker must still log, report its end and
// write its closing line.
TEST_F(ProcessarTest, AFailureOutsideThePassHandlerEndsTheWorkerAndIsLogged) {
  struct Case {
    const char* cls;
    std::function<void(CountingWorker&)> arm;  // makes the second pass fail
    const char* row;
  } cases[] = {
      {"TForaDaFamilia",
       [](CountingWorker& w) {
         w.in_pass = [](int n) {
           if (n == 2) throw 42;
         };
       },
       "Erro em (Execute)"},
      {"TAposFalha",
       [](CountingWorker& w) {
         w.after_pass = [](int n) {
           if (n == 2) throw std::runtime_error("apos falhou");
         };
       },
       "apos falhou"},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.cls);
    // The counter is shared by both cases, so each one measures its own increase.
    const int before = ended_;
    auto w = TProcessar::Create<CountingWorker>(MakeEnvironment(), 0, test_case.cls);
    ASSERT_TRUE(WaitFor([&] { return w->after_passes == 1 && clock_.Waiters() > 0; }));
    // Armed only after the first pass is over, so the failure falls in pass 2 and the worker is
    // not reading the handler meanwhile.
    test_case.arm(*w);
    w->Sinalizar();
    ASSERT_TRUE(WaitFor([&] { return w->Ended(); }));
    w->Join();
    EXPECT_EQ(w->passes, 2);
    EXPECT_EQ(ended_, before + 1);
    const std::string log = WorkerLog(test_case.cls);
    EXPECT_NE(log.find("Erro em (Execute)"), std::string::npos) << log;
    EXPECT_NE(log.find(test_case.row), std::string::npos) << log;
    EXPECT_NE(log.find("Destroy Thread " + std::string(test_case.cls)), std::string::npos);
  }
}

TEST_F(ProcessarTest, OnlyPassesOfTwoWholeSecondsWriteATimingLine) {
  auto w = TProcessar::Create<CountingWorker>(MakeEnvironment(), 0, "TLento");
  ASSERT_TRUE(WaitFor([&] { return w->passes == 1 && clock_.Waiters() > 0; }));
  // Moving the clock inside the pass gives it an exact length: pass 2 lasts 1900 ms, one whole
  // second, and writes nothing; pass 3 lasts 2000 ms and is written as 00:02.000.
  w->in_pass = [&](int n) { clock_.Advance(n == 2 ? 1900ms : 2000ms); };
  w->Sinalizar();
  ASSERT_TRUE(WaitFor([&] { return w->after_passes == 2 && clock_.Waiters() > 0; }));
  EXPECT_EQ(WorkerLog("TLento").find(".Execute :"), std::string::npos);
  w->Sinalizar();
  ASSERT_TRUE(WaitFor([&] { return w->after_passes == 3; }));
  EXPECT_NE(WorkerLog("TLento").find(" : : : TLento.Execute : 00:02.000"), std::string::npos);
}

TEST_F(ProcessarTest, ResumoPadsTheClassNameAndShowsTheCounters) {
  auto w = TProcessar::Create<CountingWorker>(MakeEnvironment(), 0, "TProcessarMensagens");
  w->TotalEspera = 3;
  // The 19-character name is filled with six dots to a width of 25, and the waiting count 3 is
  // shown with three digits.
  EXPECT_EQ(w->Resumo(), "TProcessarMensagens......: 000 [X]; 003 [W]");
  // Finding the text at position 0 makes this a prefix check; with the size check below, exactly
  // three characters must follow the underscore.
  EXPECT_EQ(w->Nome().rfind("TProcessarMensagens_", 0), 0u);
  EXPECT_EQ(w->Nome().size(), std::string("TProcessarMensagens_000").size());
}

}  // namespace
}  // namespace quorvel::devicedb
