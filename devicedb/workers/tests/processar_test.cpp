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

class ProcessarTest : public ::testing::Test {
 protected:
  WorkerEnvironment Ambiente() {
    WorkerEnvironment a;
    a.clock = &clock_;
    a.thread_ended = [this](TProcessar&) { ++finalizadas_; };
    return a;
  }
  std::string LogDoWorker(const std::string& classe) {
    return test::ReadLogs(pasta_.path() / "Logs" / "Tarnwell", classe + "_");
  }

  testing::ProgramFolder pasta_{"qv_processar", "corvane"};
  testing::FakeClock clock_;
  std::atomic<int> finalizadas_{0};
};

TEST_F(ProcessarTest, UntilSignalledRunsOnceAtStartThenOnlyWhenSignalled) {
  auto w = TProcessar::Create<CountingWorker>(Ambiente(), 0);
  EXPECT_EQ(w->Intervalo(), -1);
  ASSERT_TRUE(WaitFor([&] { return w->passes == 1 && clock_.Waiters() > 0; }));
  std::atomic<bool> sinalizado{false}, segundo_sinalizado{false};
  w->no_passe = [&](int n) {
    if (n == 2) segundo_sinalizado = sinalizado.load();
  };
  clock_.Advance(10min);
  sinalizado = true;
  w->Sinalizar();
  ASSERT_TRUE(WaitFor([&] { return w->passes == 2; }));
  EXPECT_TRUE(segundo_sinalizado);  // no pass came from the time alone
  EXPECT_TRUE(WaitFor([&] { return w->apos == 2; }));
}

TEST_F(ProcessarTest, IntervalGivesOnePassPerPeriod) {
  auto w = TProcessar::Create<CountingWorker>(Ambiente(), 1000);
  ASSERT_TRUE(WaitFor([&] { return w->passes == 1 && clock_.Waiters() > 0; }));
  const platform::SteadyTime inicio = clock_.SteadyNow();
  std::atomic<long> segundo_ms{-1};
  w->no_passe = [&](int n) {
    if (n == 2) segundo_ms = static_cast<long>((clock_.SteadyNow() - inicio) / 1ms);
  };
  clock_.Advance(999ms);
  clock_.Advance(1ms);
  ASSERT_TRUE(WaitFor([&] { return w->passes == 2 && clock_.Waiters() > 0; }));
  EXPECT_EQ(segundo_ms, 1000);  // not one millisecond early
  clock_.Advance(1000ms);
  EXPECT_TRUE(WaitFor([&] { return w->passes == 3; }));
}

TEST_F(ProcessarTest, SeveralSignalsDuringAPassGiveExactlyOneMorePass) {
  std::latch em_passe(1), liberar(1);
  auto w = TProcessar::Create<CountingWorker>(Ambiente(), 0);
  ASSERT_TRUE(WaitFor([&] { return w->passes == 1 && clock_.Waiters() > 0; }));
  w->no_passe = [&](int n) {
    if (n == 2) {
      em_passe.count_down();
      liberar.wait();
    }
  };
  w->Sinalizar();
  em_passe.wait();
  for (int i = 0; i < 3; ++i) w->Sinalizar();
  liberar.count_down();
  ASSERT_TRUE(WaitFor([&] { return w->apos == 3 && clock_.Waiters() > 0; }));
  // One more signal gives pass 4: a fourth pass owed to the three signals would make it 5.
  w->Sinalizar();
  ASSERT_TRUE(WaitFor([&] { return w->apos >= 4 && clock_.Waiters() > 0; }));
  EXPECT_EQ(w->passes, 4);
}

TEST_F(ProcessarTest, FinalizarWakesAWorkerWaitingWithoutLimit) {
  auto w = TProcessar::Create<CountingWorker>(Ambiente(), 0);
  ASSERT_TRUE(WaitFor([&] { return w->apos == 1 && clock_.Waiters() > 0; }));
  w->Finalizar();
  ASSERT_TRUE(WaitFor([&] { return w->Ended(); }));
  w->Join();
  EXPECT_EQ(w->passes, 1);
  EXPECT_EQ(w->apos, 1);
  EXPECT_TRUE(w->getTerminated());
  EXPECT_EQ(finalizadas_, 1);
  EXPECT_NE(LogDoWorker("TContador").find("Destroy Thread TContador"), std::string::npos);
}

TEST_F(ProcessarTest, AFailingPassIsLoggedAndTheLoopGoesOn) {
  auto f = TProcessar::Create<CountingWorker>(Ambiente(), 0, "TFalhando");
  // The first pass is already running; make the next one fail.
  ASSERT_TRUE(WaitFor([&] { return f->passes == 1 && clock_.Waiters() > 0; }));
  f->no_passe = [](int n) {
    if (n == 2) throw std::runtime_error("falha no passe");
  };
  f->Sinalizar();
  ASSERT_TRUE(WaitFor([&] { return f->passes == 2 && f->apos == 2; }));
  f->Sinalizar();
  ASSERT_TRUE(WaitFor([&] { return f->passes == 3; }));
  EXPECT_FALSE(f->Ended());
  const std::string log = LogDoWorker("TFalhando");
  EXPECT_NE(log.find("Erro em (Execute) = "), std::string::npos) << log;
  EXPECT_NE(log.find("falha no passe"), std::string::npos);
}

TEST_F(ProcessarTest, AFailureOutsideThePassHandlerEndsTheWorkerAndIsLogged) {
  struct Caso {
    const char* classe;
    std::function<void(CountingWorker&)> armar;  // makes the second pass fail
    const char* linha;
  } casos[] = {
      {"TForaDaFamilia", [](CountingWorker& w) { w.no_passe = [](int n) { if (n == 2) throw 42; }; },
       "Erro em (Execute)"},
      {"TAposFalha",
       [](CountingWorker& w) {
         w.apos_passe = [](int n) {
           if (n == 2) throw std::runtime_error("apos falhou");
         };
       },
       "apos falhou"},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.classe);
    const int antes = finalizadas_;
    auto w = TProcessar::Create<CountingWorker>(Ambiente(), 0, caso.classe);
    ASSERT_TRUE(WaitFor([&] { return w->apos == 1 && clock_.Waiters() > 0; }));
    caso.armar(*w);
    w->Sinalizar();
    ASSERT_TRUE(WaitFor([&] { return w->Ended(); }));
    w->Join();
    EXPECT_EQ(w->passes, 2);
    EXPECT_EQ(finalizadas_, antes + 1);
    const std::string log = LogDoWorker(caso.classe);
    EXPECT_NE(log.find("Erro em (Execute)"), std::string::npos) << log;
    EXPECT_NE(log.find(caso.linha), std::string::npos) << log;
    EXPECT_NE(log.find("Destroy Thread " + std::string(caso.classe)), std::string::npos);
  }
}

TEST_F(ProcessarTest, OnlyPassesOfTwoWholeSecondsWriteATimingLine) {
  auto w = TProcessar::Create<CountingWorker>(Ambiente(), 0, "TLento");
  ASSERT_TRUE(WaitFor([&] { return w->passes == 1 && clock_.Waiters() > 0; }));
  w->no_passe = [&](int n) { clock_.Advance(n == 2 ? 1900ms : 2000ms); };
  w->Sinalizar();
  ASSERT_TRUE(WaitFor([&] { return w->apos == 2 && clock_.Waiters() > 0; }));
  EXPECT_EQ(LogDoWorker("TLento").find(".Execute :"), std::string::npos);
  w->Sinalizar();
  ASSERT_TRUE(WaitFor([&] { return w->apos == 3; }));
  EXPECT_NE(LogDoWorker("TLento").find(" : : : TLento.Execute : 00:02.000"), std::string::npos);
}

TEST_F(ProcessarTest, ResumoPadsTheClassNameAndShowsTheCounters) {
  auto w = TProcessar::Create<CountingWorker>(Ambiente(), 0, "TProcessarMensagens");
  w->TotalEspera = 3;
  EXPECT_EQ(w->Resumo(), "TProcessarMensagens......: 000 [X]; 003 [W]");
  EXPECT_EQ(w->Nome().rfind("TProcessarMensagens_", 0), 0u);
  EXPECT_EQ(w->Nome().size(), std::string("TProcessarMensagens_000").size());
}

}  // namespace
}  // namespace quorvel::devicedb
