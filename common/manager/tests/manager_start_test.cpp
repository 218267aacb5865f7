// Start, restart, hold-off, queue hand-over and replica rules of the communication manager, on a
// fake clock with threads that need no broker.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <chrono>
#include <future>
#include <thread>

#include "common/manager/communication_manager.h"
#include "common/manager/request_forms.h"
#include "common/manager/tests/manager_fixture.h"
#include "testing/broker/fake_broker_threads.h"
#include "testing/fake_clock.h"

namespace quorvel::common::test {
using namespace quorvel::testing;  // NOLINT
namespace {

using namespace std::chrono_literals;

// Runs the manager with fake threads that record their life in a shared event list. Starts run on
// a second thread because a hold-off sleeps on the fake clock until the test advances it.
class ManagerStart : public ::testing::Test {
 protected:
  ManagerStart() {
    auto f = std::make_unique<FakeThreadFactory>(events);
    // The manager takes ownership of the factory, so this plain pointer is good only while the
    // manager lives.
    factory = f.get();
    manager = std::make_unique<CommunicationManager>(clock, std::move(f));
  }

  static StartParameters Parameters() {
    StartParameters p;
    p.ProcessarSolicitacoes = ClasseDe<TProcessarSolicitacoes>();
    p.Aplicacao = "ServidorProcessos";
    p.Identificador = "ServidorProcessos";
    p.TempoEspera = 60000;
    return p;
  }

  std::future<void> StartAsync() {
    return std::async(std::launch::async,
                      [this] { manager->IniciarGerenciamentoComunicacao(Parameters()); });
  }

  // True when the start ends without sleeping on the clock, false when it starts waiting.
  bool EndsWithoutWaiting(std::future<void>& start) {
    // Up to 500 waits of 10 ms, about five seconds of real time. A start that neither ends nor
    // sleeps within that time also gives false.
    for (int i = 0; i < 500; ++i) {
      if (start.wait_for(10ms) == std::future_status::ready) return true;
      if (clock.Waiters() > 0) return false;
    }
    return false;
  }

  // Moves the clock by `step` and tells whether the start has then ended.
  bool AdvanceAndEnded(std::future<void>& start, std::chrono::milliseconds step) {
    // The start must already be asleep before the clock moves; otherwise the step could pass
    // before its wait begins and not count towards it.
    EXPECT_TRUE(clock.AwaitWaiters(1));
    clock.Advance(step);
    return EndsWithoutWaiting(start);
  }

  void StartNow() {
    auto start = StartAsync();
    // A failed assertion here leaves only this helper, not the calling test. The get() below
    // passes on an exception thrown by the start.
    ASSERT_TRUE(EndsWithoutWaiting(start));
    start.get();
  }

  bool Before(const std::string& a, const std::string& b) {
    const auto e = events->Events();
    const auto ia = std::find(e.begin(), e.end(), a);
    const auto ib = std::find(e.begin(), e.end(), b);
    // Compares the first occurrence of each event, and is false when either is missing, so a true
    // result also proves that both happened.
    return ia != e.end() && ib != e.end() && ia < ib;
  }
  bool Happened(const std::string& a) {
    const auto e = events->Events();
    return std::find(e.begin(), e.end(), a) != e.end();
  }

  // Members are destroyed in reverse order, so the manager goes first, while the clock and the
  // event list it uses still exist.
  testing::FakeClock clock;
  std::shared_ptr<ThreadEvents> events = std::make_shared<ThreadEvents>();
  FakeThreadFactory* factory = nullptr;
  std::unique_ptr<CommunicationManager> manager;
};

TEST_F(ManagerStart, FirstStartCreatesReaderAndWriterAtOnce) {
  EXPECT_FALSE(manager->GerenciamentoIniciado());  // sets a one-second hold-off only when none is set
  StartNow();
  // The whole list is compared, which fixes the order, reader before writer, and rules out any
  // other event.
  EXPECT_EQ(events->Events(), (std::vector<std::string>{"created R1", "created W1"}));
  EXPECT_TRUE(manager->GerenciamentoIniciado());
  EXPECT_EQ(manager->TopicoAplicacao(), "ServidorProcessos");
  EXPECT_EQ(factory->readers[0]->parameters().Receiver, "ServidorProcessos");
  EXPECT_FALSE(factory->writers[0]->parameters().IsReplica);
}

TEST_F(ManagerStart, RestartWithinThirtySecondsStopsEverythingAndHoldsOffOneMinute) {
  StartNow();
  // Twenty seconds is inside the thirty-second limit, so this start replaces even healthy threads
  // and then waits.
  clock.Advance(20s);
  auto start = StartAsync();
  EXPECT_FALSE(EndsWithoutWaiting(start));
  EXPECT_TRUE(Happened("stop R1"));
  EXPECT_TRUE(Happened("stop W1"));
  // The two steps pin the hold-off to exactly one minute: still waiting at 59 s, ended at 59 + 1 =
  // 60 s.
  EXPECT_FALSE(AdvanceAndEnded(start, 59s));
  EXPECT_TRUE(AdvanceAndEnded(start, 1s));
  start.get();
  // The stopped threads are joined before their successors start.
  EXPECT_TRUE(Before("destroyed R1", "created R2"));
  EXPECT_TRUE(Before("destroyed W1", "created W2"));
  EXPECT_TRUE(manager->GerenciamentoIniciado());
}

TEST_F(ManagerStart, ThirtyOneSecondsLaterOnlyWhatIsMissingIsMade) {
  StartNow();
  // Forty-five seconds is past the thirty-second limit, so the running reader may stay and only
  // the ended writer is replaced.
  clock.Advance(45s);
  factory->writers[0]->End();  // the writer ended on its own
  // This call does more than ask: finding the manager not fully running, it sets the one-second
  // hold-off that the next start has to wait out.
  EXPECT_FALSE(manager->GerenciamentoIniciado());
  auto start = StartAsync();
  EXPECT_FALSE(EndsWithoutWaiting(start));  // the second set by the started test
  EXPECT_TRUE(AdvanceAndEnded(start, 1s));
  start.get();
  EXPECT_FALSE(Happened("stop R1"));
  EXPECT_FALSE(Happened("created R2"));
  EXPECT_TRUE(Before("destroyed W1", "created W2"));
  EXPECT_TRUE(manager->GerenciamentoIniciado());
}

// The thirty-second limit counts from the last completed start. If the failure at 40 s counted,
// the retry ten seconds later would fall inside the limit and StartNow would find it waiting.
TEST_F(ManagerStart, FailedStartDoesNotCountAsCompleted) {
  StartNow();
  const auto primeiro = manager->DataHoraUltimoInicio();
  clock.Advance(40s);
  factory->writers[0]->End();
  factory->fail = true;
  auto falho = StartAsync();
  // No GerenciamentoIniciado call comes before this start, so no one-second hold-off is set and it
  // fails at once.
  ASSERT_TRUE(EndsWithoutWaiting(falho));
  EXPECT_THROW(falho.get(), std::runtime_error);
  EXPECT_EQ(manager->DataHoraUltimoInicio(), primeiro);
  // Ten seconds after the failure but fifty after the last completed start: no hold-off.
  clock.Advance(10s);
  factory->fail = false;
  StartNow();
  EXPECT_TRUE(manager->GerenciamentoIniciado());
}

TEST_F(ManagerStart, DisconnectedWriterIsStoppedAndJoinedAndItsQueueGoesToTheNextOne) {
  StartNow();
  clock.Advance(45s);
  // The writer is still running but has lost its connection, which is a different case from End():
  // it must be stopped and joined before a successor is made.
  factory->writers[0]->connected = false;
  // The queue and the end procedure are copied now because the restart destroys W1, and both are
  // needed afterwards.
  const auto queue = factory->writers[0]->parameters().Queue;
  auto fim_antigo = factory->writers[0]->parameters().OnEnd;
  StartNow();
  EXPECT_TRUE(Before("stop W1", "destroyed W1"));
  EXPECT_TRUE(Before("destroyed W1", "created W2"));
  ASSERT_EQ(factory->writers.size(), 2u);
  // Both writers share one queue object, so what W1 had not yet sent is not lost with it.
  EXPECT_EQ(factory->writers[1]->parameters().Queue, queue);
  // The old writer's end procedure, run late, leaves the current writer in place.
  fim_antigo();
  EXPECT_TRUE(manager->HasWriter());
  manager->EnviarMensagemServidores("", "DBClient", "F", "{}");
  // Exactly one send, by W2, shows that the late end procedure did not detach the current writer.
  ASSERT_EQ(events->Sent().size(), 1u);
  EXPECT_EQ(events->Sent()[0].writer, "W2");
}

TEST_F(ManagerStart, MessagesSentWithoutWriterWaitInTheQueueTheWriterTakesOver) {
  manager->EnviarMensagemServidores("", "DBClient", "A", "{}");
  SolicitarInformacao(*manager, "", "DBClient", "B", std::string("x"));
  // The plain call and the request form end up in the same queue.
  EXPECT_EQ(manager->QueuedMessages(), 2u);
  StartNow();
  EXPECT_EQ(factory->writers[0]->parameters().Queue->Tamanho(), 2u);
  // The fake writer leaves the queue as it was, so the two old messages are still there and "C",
  // sent after the writer ended, makes three.
  factory->writers[0]->End();
  manager->EnviarMensagemServidores("", "DBClient", "C", "{}");
  EXPECT_EQ(manager->QueuedMessages(), 3u);
}

TEST_F(ManagerStart, EveryMessageIsCopiedToTheFilledReplicaEntriesAfterTheMainWriter) {
  StartNow();
  const auto a = manager->AddReplica("A", std::make_shared<FakeWriter>("A", events));
  manager->AddReplica("B", std::make_shared<FakeWriter>("B", events));
  manager->EnviarMensagemServidores("Dest", "TunelVelmira", "F", "1");
  // Emptying an entry detaches its writer but keeps its place in the list: "A" gets no second
  // message, yet it is still entry 0 below, with Filled false.
  manager->LimparThread(a);
  manager->EnviarMensagemServidores("Dest", "TunelVelmira", "F", "2");
  std::vector<std::string> who;
  for (const auto& e : events->Sent()) who.push_back(e.writer + ":" + e.body);
  // For each message the main writer comes first, then the replicas in the order they were added.
  EXPECT_EQ(who, (std::vector<std::string>{"W1:1", "A:1", "B:1", "W1:2", "B:2"}));
  for (const auto& e : events->Sent()) EXPECT_EQ(e.reply_topic, "ServidorProcessos");
  const auto entries = manager->ListaReplicacao();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Name, "A");
  EXPECT_FALSE(entries[0].Filled);
  EXPECT_TRUE(entries[1].Filled);

  // Ending the manager stops the replica writers that are still attached as well as its own reader
  // and writer.
  manager->TerminarGerenciamentoComunicacao();
  EXPECT_TRUE(Happened("stop R1"));
  EXPECT_TRUE(Happened("stop W1"));
  EXPECT_TRUE(Happened("stop B"));
}

TEST_F(ManagerStart, EmptiedReplicaEntryKeepsItsCopiesForItsNextWriter) {
  StartNow();
  // Unlike AddReplica, which takes a ready writer, CreateReplica has the factory make one, so it
  // shows up as writers[1].
  const auto id = manager->CreateReplica("Espelho", "TunelVelmira", "10.0.0.2", 61613, nullptr);
  ASSERT_EQ(factory->writers.size(), 2u);
  EXPECT_TRUE(factory->writers[1]->parameters().IsReplica);
  const auto queue = factory->writers[1]->parameters().Queue;
  // A replica has a queue of its own; sharing the main one would let two writers take each other's
  // messages.
  ASSERT_NE(queue, factory->writers[0]->parameters().Queue);
  manager->LimparThread(id);
  // With no writer attached, the copy waits in the entry's queue instead of being dropped.
  manager->EnviarMensagemServidores("", "TunelVelmira", "F", "perdida?");
  EXPECT_EQ(queue->Tamanho(), 1u);
  // The same name finds the existing entry again: the new writer gets the old queue with its
  // waiting copy, and the list still has one entry.
  manager->CreateReplica("Espelho", "TunelVelmira", "10.0.0.2", 61613, nullptr);
  ASSERT_EQ(factory->writers.size(), 3u);
  EXPECT_EQ(factory->writers[2]->parameters().Queue, queue);
  EXPECT_EQ(manager->ListaReplicacao().size(), 1u);
}

TEST_F(ManagerStart, ReconfigurationReachesReaderAndWriterAndOnlyTheLevelOfReplicas) {
  // Before any start there is no reader or writer to configure, and the call must simply return.
  manager->AplicarAlteracaoGerenteComunicacao({}, TLogLevel::stError);  // nothing yet: no effect
  StartNow();
  auto replica = std::make_shared<FakeWriter>("A", events);
  manager->AddReplica("A", replica);
  manager->AplicarAlteracaoGerenteComunicacao({"ServidorProcessos", "10.0.0.9", "", 61614, 300},
                                              TLogLevel::stError);
  EXPECT_TRUE(Happened("configure R1"));
  EXPECT_TRUE(Happened("configure W1"));
  // A replica has its own connection, so the new host and port must not reach it; only its log
  // level changes.
  EXPECT_FALSE(Happened("configure A"));
  EXPECT_EQ(replica->Log().LogLevel(), TLogLevel::stError);
}

TEST_F(ManagerStart, BackgroundStartLeavesTheCallerFreeAndOneRunsAtATime) {
  // True means that the start was accepted, not that it succeeded, so the test polls
  // StartInProgress for up to about five seconds.
  ASSERT_TRUE(manager->StartInBackground(Parameters()));
  for (int i = 0; i < 500 && manager->StartInProgress(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(manager->GerenciamentoIniciado());
  // Ten seconds after the first start is inside the thirty-second limit, which sends the second
  // start into its one-minute hold-off.
  clock.Advance(10s);
  EXPECT_TRUE(manager->StartInBackground(Parameters()));  // returns while it holds off
  // Waiting until the start sleeps makes sure that the refusal and the destruction below both meet
  // it in the middle of its hold-off.
  EXPECT_TRUE(clock.AwaitWaiters(1));
  EXPECT_FALSE(manager->StartInBackground(Parameters()));
  // Destroying the manager during the hold-off ends the wait.
  manager.reset();
  // The event list is shared with the fixture, so it can still be read after the manager is gone.
  EXPECT_FALSE(Happened("created W2"));
}

// A background start has no caller to throw to, so the exception's text is kept for
// LastStartFailure, and the manager stays not started.
TEST_F(ManagerStart, BackgroundStartFailureIsKept) {
  factory->fail = true;
  ASSERT_TRUE(manager->StartInBackground(Parameters()));
  for (int i = 0; i < 500 && manager->StartInProgress(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(manager->LastStartFailure(), "broker down");
  EXPECT_FALSE(manager->GerenciamentoIniciado());
}

TEST_F(ManagerStart, WithoutProcessingClassNoReaderIsMade) {
  auto p = Parameters();
  // Without a class to process requests there is nothing to read for: no reader is made and the
  // application topic stays empty, even though Aplicacao is set.
  p.ProcessarSolicitacoes = nullptr;
  manager->IniciarGerenciamentoComunicacao(p);
  EXPECT_TRUE(factory->readers.empty());
  EXPECT_EQ(factory->writers.size(), 1u);
  EXPECT_EQ(manager->TopicoAplicacao(), "");
}

TEST_F(ManagerStart, ReaderStatisticsText) {
  // Before a reader exists there are no figures, and a fixed text is returned.
  EXPECT_EQ(ResumoLeitor(*manager), "Nenhuma Informação");
  StartNow();
  factory->readers[0]->messages_read = 5;
  // 3,725,004 ms is 1 h (3,600,000) + 2 min (120,000) + 5 s (5,000) + 4 ms. Minutes are padded
  // with a blank, the other parts with zeros.
  factory->readers[0]->read_delay_ms = 3725004;
  EXPECT_EQ(ResumoLeitor(*manager), "[005] 01h  2m 05s 004ms");
}

}  // namespace
}  // namespace quorvel::common::test

namespace quorvel::common::test {
namespace {

// While a replica has no running writer its copies pile up to the queue limit and the rest are
// dropped. Logging each drop would flood the log, so drops are counted and reported in steps.
TEST(ReplicaCopies, AFullQueueOfAnEmptiedReplicaIsSummedUpNotLoggedPerMessage) {
  ProgramFolder folder;
  auto log = folder.Logger("Logs/");
  testing::FakeClock clock;
  auto events = std::make_shared<testing::ThreadEvents>();
  auto f = std::make_unique<testing::FakeThreadFactory>(events);
  testing::FakeThreadFactory& factory = *f;
  BrokerOptions options;
  // With room for 3, sending 20,003 messages drops exactly 20,000 copies, which puts the last
  // report right on a step.
  options.max_queue_length = 3;
  CommunicationManager manager(clock, std::move(f), options, log);
  StartParameters p;
  p.Aplicacao = p.Identificador = "TunelVelmira";
  manager.IniciarGerenciamentoComunicacao(p);
  manager.CreateReplica("Espelho", "TunelVelmira", "10.0.0.2", 61613, nullptr);
  // The replica's writer was made last, so back() is that one; the main writer keeps running.
  factory.writers.back()->End();

  for (int i = 0; i < 20'003; ++i) manager.EnviarMensagemServidores("", "AvlVelmira", "F", "m");
  // The logger works on several threads, so its lines must be flushed before the files are read.
  log->Flush();
  std::string text;
  // Every file under the folder is read, so the test does not depend on how log files are named.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.path()))
    if (entry.is_regular_file()) {
      std::ifstream in(entry.path());
      text.append(std::istreambuf_iterator<char>(in), {});
    }
  size_t lines = 0;
  for (auto at = text.find("cópias descartadas"); at != std::string::npos;
       at = text.find("cópias descartadas", at + 1))
    ++lines;
  // The three lines come at drop 1, drop 10,000 and drop 20,000.
  EXPECT_EQ(lines, 3u) << "the first drop, then one line per 10,000";
  EXPECT_NE(text.find("Replicação Espelho: 20000 cópias descartadas"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::common::test
