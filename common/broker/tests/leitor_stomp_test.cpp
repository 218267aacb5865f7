/*
 * Runs a TLeitorStomp against a fake STOMP server on the local host and checks what it makes of
 * messages, stuck tasks, failures and lost connections. Deliver puts a message on the topic, the
 * reader hands it to a task of the recording class, and the tests then look at the shared
 * `recorded` and at the captured log. The reader waits on a fake clock that stands still until a
 * test moves it, so calls that block on it run on a second thread while AdvanceUntil moves the
 * time. The last test checks the registry of answer waiters without a server.
 */
#include "common/broker/leitor_stomp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "common/broker/task_pool.h"
#include "common/broker/tests/broker_fixture.h"
#include "common/manager/communication_manager.h"
#include "testing/fake_clock.h"
#include "testing/stomp/fake_stomp_server.h"
#include "testing/wait.h"

namespace quorvel::common {
namespace {

using namespace std::chrono_literals;
using testing::FakeStompServer;

constexpr const char* kTopic = "/topic/quorvel.ServidorProcessos";

using testing::WaitUntil;

class Reader : public ::testing::Test {
 protected:
  Reader() : capture(clock) {}

  // The fixture owns the reader, so that tear-down releases blocked handlers before the reader
  // goes, even when an assertion ended the test early.
  TLeitorStomp* Make(BrokerOptions options = {}, std::shared_ptr<SeenMessageIds> seen = nullptr) {
    // Both waits are set here whatever the caller passed, so a test's own options matter just for
    // the other fields, such as max_message_size.
    options.connect_timeout_ms = 2000;
    options.receipt_wait_ms = 2000;
    std::unique_ptr<TLeitorStomp> reader;
    std::atomic<bool> done{false};
    // The constructor pauses on the fake clock, so it needs a thread of its own: called directly,
    // it would wait for time that this thread could no longer move.
    std::thread create([&] {
      reader = std::make_unique<TLeitorStomp>(test::RecordingClass(recorded), "ServidorProcessos",
                                              "ServidorProcessos", "127.0.0.1", server.port(),
                                              60000, capture.NewLogger(), nullptr, clock, options,
                                              seen);
      done = true;
    });
    // Connecting starts with a pause of 100 ms on the clock (moved further when the creating
    // thread is slow to leave the pause).
    connect_advance = AdvanceUntil([&] { return done.load(); });
    create.join();
    reader_ = std::move(reader);
    return reader_.get();
  }
  void TearDown() override {
    // A handler still blocked would keep the reader's destructor waiting on the fake clock, which
    // nothing moves here, so the release has to come before the reset.
    recorded->Release();
    reader_.reset();
    // Tasks left running use the clock and the logger: they end before the fixture does.
    EXPECT_TRUE(WaitUntil([&] { return recorded->destroyed == recorded->created; }));
  }
  // Answers how far the clock was moved.
  platform::Milliseconds AdvanceUntil(const std::function<bool()>& ready) {
    // The deadline is in real time, so a condition that never comes true ends the loop after 10 s.
    // The result does not tell the two endings apart: callers check their condition again.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    platform::Milliseconds advanced{0};
    while (!ready() && std::chrono::steady_clock::now() < deadline) {
      // Time moves only while some thread is waiting on the clock, so the total returned stays
      // close to what the waits asked for and is not inflated by code that is busy.
      if (clock.Waiters() > 0) {
        clock.Advance(100ms);
        advanced += 100ms;
      }
      // A real pause lets the woken thread run and perhaps meet the condition before the next
      // step.
      std::this_thread::sleep_for(10ms);
    }
    return advanced;
  }
  void Deliver(const std::string& function, const std::string& receiver = "",
               const std::string& body = "{}", const std::string& id = "") {
    platform::StompHeaders headers{{"Sender", "Tarnwell"},
                                   {"Funcao", function},
                                   {"TopicoResposta", "Tarnwell"},
                                   {"DataHoraEnvio", "17.12.2026 10:00:00.000"}};
    // An empty receiver or id leaves the header out altogether, which the reader treats
    // differently from a header with another value: such messages are taken, and are not checked
    // for repeats.
    if (!receiver.empty()) headers.emplace_back("Receiver", receiver);
    if (!id.empty()) headers.emplace_back("quorvel-id", id);
    server.Deliver(kTopic, headers, body);
  }
  // Moves the fake clock in steps that each end a receive and let the reaper run.
  void AdvanceSeconds(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      // Many small steps with a real pause between them give the reaper a pass at each age; a
      // single jump would show it just the final one. Seven calls of 1001 ms add 7007 ms.
      clock.Advance(1001ms);
      std::this_thread::sleep_for(120ms);
    }
  }

  platform::Milliseconds connect_advance{0};
  // The order of these members matters. They end in reverse, so the reader goes before the
  // recorder, log capture, clock and server it uses, and the clock exists before the capture that
  // is built from it.
  FakeStompServer server;
  // The single-digit hour shows the blank padding in message IDs. Starting at half a second leaves
  // 499 ms for connecting before the time of day would no longer read 04:07:09, which several
  // expected log lines contain.
  testing::FakeClock clock{testing::FakeClock::LocalTime(2026, 12, 17, 4, 7, 9, 500)};
  test::LogCapture capture;
  std::shared_ptr<test::Recorded> recorded = std::make_shared<test::Recorded>();
  std::unique_ptr<TLeitorStomp> reader_;
};

TEST_F(Reader, SubscribesAndHandsEnvelopeToTask) {
  Make();
  EXPECT_EQ(server.Frames("SUBSCRIBE").at(0).frame.Header("destination"), kTopic);
  EXPECT_EQ(server.Frames("SUBSCRIBE").at(0).frame.Header("ack"), "auto");
  Deliver("InformarNovosAlarmes", "", R"({"Lista":[1]})");
  ASSERT_TRUE(recorded->WaitCount(1));
  const auto& m = recorded->messages[0];
  EXPECT_EQ(m.Sender, "Tarnwell");
  EXPECT_EQ(m.Funcao, "InformarNovosAlarmes");
  EXPECT_EQ(m.TopicoOrigem, "Tarnwell");
  EXPECT_EQ(m.Mensagem, R"({"Lista":[1]})");
  // The expected ID below adds the connection time to the starting 500 ms, which works while the
  // sum stays under 1000. With one pause of 100 ms it ends in ".600 0000"; an advance of 500 ms
  // would carry into the seconds.
  ASSERT_LT(connect_advance.count(), 500);
  EXPECT_EQ(m.Identificador,
            fmt::format("12/17  4:07:09.{:03d} 0000", 500 + connect_advance.count()));
}

// "A" names the receiver in the wrong case and "C" names another one, so both are dropped. "B"
// matches exactly and "D" names nobody, so both are taken.
TEST_F(Reader, DropsOtherReceiversByExactNameWithoutMovingTheCounter) {
  Make();
  Deliver("A", "servidorprocessos");
  Deliver("B", "ServidorProcessos");
  Deliver("C", "Outro");
  Deliver("D");
  ASSERT_TRUE(recorded->WaitCount(2));
  // Extra real time lets a wrongly accepted "A" or "C" show up before the size is checked.
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(recorded->mutex);
  ASSERT_EQ(recorded->messages.size(), 2u);
  // Each request runs on its own task, so they may be recorded in either order.
  std::map<std::string, std::string> counter_by_function;
  // In "12/17  4:07:09.600 0000" the time takes 18 characters and a blank follows, so the counter
  // starts at position 19.
  for (const auto& m : recorded->messages)
    counter_by_function[m.Funcao] = m.Identificador.substr(19);
  EXPECT_EQ(counter_by_function,
            (std::map<std::string, std::string>{{"B", "0000"}, {"D", "0001"}}));
}

TEST_F(Reader, DropsAMessageWhoseIdItHasTakenAndKeepsTheMemoryForTheNextReader) {
  auto seen = std::make_shared<SeenMessageIds>(100);
  Make({}, seen);
  Deliver("A", "", "{}", "aaaa-1");
  Deliver("A again", "", "{}", "aaaa-1");
  Deliver("B", "", "{}", "bbbb-1");      // another process, the same sequence
  Deliver("C", "Outro", "{}", "aaaa-2");  // for another receiver: not taken, not remembered
  Deliver("C", "", "{}", "aaaa-2");
  Deliver("No id");
  Deliver("No id");  // peers outside the system are taken as before
  // The five are "A", "B", the second "C" and both messages without an id. The first "C" was
  // dropped for its receiver before its id was stored, so the same id is still new when it comes
  // again.
  ASSERT_TRUE(recorded->WaitCount(5));
  EXPECT_TRUE(capture.WaitFor("Mensagem repetida descartada: ID[aaaa-1] Sender[Tarnwell] "
                              "Funcao[A again]"));

  // A reader made after the first one ended still knows what came before it.
  recorded->Release();
  // The test keeps its own reference to `seen`, so the stored ids outlive this reader and go to
  // the next one.
  reader_.reset();
  Make({}, seen);
  Deliver("A resent", "", "{}", "aaaa-1");
  Deliver("D", "", "{}", "aaaa-3");
  // Five were recorded before, and "D" alone makes the sixth: "A resent" carries an id that the
  // first reader took.
  ASSERT_TRUE(recorded->WaitCount(6));
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(recorded->mutex);
  std::multiset<std::string> functions;
  // A multiset compares without regard to the order in which the tasks ran, and still counts "No
  // id" twice.
  for (const auto& m : recorded->messages) functions.insert(m.Funcao);
  EXPECT_EQ(functions, (std::multiset<std::string>{"A", "B", "C", "No id", "No id", "D"}));
}

TEST_F(Reader, ReaperFreesFinishedAndStopsThenDropsStuckTasks) {
  TLeitorStomp* reader = Make();
  Deliver("Rapida");
  Deliver("Bloquear");
  ASSERT_TRUE(recorded->WaitCount(2));
  // The quick task has finished but is not freed yet, since the reaper depends on the clock, which
  // has stood still since the reader was made.
  ASSERT_TRUE(WaitUntil([&] { return recorded->destroyed == 0 && recorded->running == 1; }));
  AdvanceSeconds(2);
  ASSERT_TRUE(WaitUntil([&] { return reader->TarefasAcompanhadas() == 1; }));
  EXPECT_EQ(recorded->destroyed, 1);
  // The position counts from 0 and the total is taken before the removal: item 00 of the 02
  // tracked. The stuck task is then 00 of 01.
  EXPECT_TRUE(capture.Contains("Removendo item EXECUTADO 00 de 02"));

  AdvanceSeconds(7);  // age 9 s
  ASSERT_TRUE(capture.WaitFor("Setando TERMINATE por TIMEOUT 00 de 01 - Criado em [04:07:09]"));
  // By 9 s the reaper has asked the task to stop. It asks once, not at each pass, and goes on
  // tracking the task because the blocked handler has not ended.
  EXPECT_EQ(capture.Count("Setando TERMINATE por TIMEOUT"), 1u);
  EXPECT_EQ(reader->TarefasAcompanhadas(), 1u);

  AdvanceSeconds(8);  // age 17 s
  // Between 9 s and 17 s a second limit passes and the reaper gives up tracking. That does not
  // free the task, so `destroyed` stays at 1 until the handler is released.
  ASSERT_TRUE(WaitUntil([&] { return reader->TarefasAcompanhadas() == 0; }));
  EXPECT_TRUE(capture.Contains("FORÇAR TERMINO item TIMEOUT 00 de 01"));
  EXPECT_TRUE(capture.Contains("Threads removidas em"));
  // A task no longer tracked is still freed when it ends.
  EXPECT_EQ(recorded->destroyed, 1);
  recorded->Release();
  EXPECT_TRUE(WaitUntil([&] { return recorded->destroyed == 2; }));
}

TEST_F(Reader, DestructionLeavesAStuckTaskRunningAfterItsBound) {
  Make();
  Deliver("Bloquear");
  ASSERT_TRUE(recorded->WaitCount(1));
  std::atomic<bool> done{false};
  // The destructor waits on the fake clock for the stuck task, so it runs on a second thread while
  // this one moves the time.
  std::thread destroy([&] {
    reader_.reset();
    done = true;
  });
  const platform::Milliseconds advanced = AdvanceUntil([&] { return done.load(); });
  // These values are read while the task is still blocked; after the release it may end at once
  // and change them.
  const bool ended = done.load();
  const int freed_before_release = recorded->destroyed.load();
  const size_t left = GrowableTaskPool::ThreadsLeftRunning();
  // Released before any assertion, so that the destruction above always ends.
  recorded->Release();
  destroy.join();

  EXPECT_TRUE(ended);
  EXPECT_GE(advanced, TLeitorStomp::kTaskWaitOnDestroy);
  EXPECT_EQ(freed_before_release, 0);
  EXPECT_EQ(left, 1u);
  EXPECT_TRUE(capture.Contains("] Tarefa ainda em execução ao encerrar o leitor - Criado em "
                               "[04:07:09]"));
  EXPECT_TRUE(capture.Contains("01 Threads de processamento seguem em execução após 5000"));
  // The task still ends, is freed, and its thread is joined.
  EXPECT_TRUE(WaitUntil([&] { return recorded->destroyed == 1; }));
  // The count comes from a static function, not from one pool, so waiting for zero also keeps this
  // thread out of what a later test would read.
  EXPECT_TRUE(WaitUntil([] { return GrowableTaskPool::ThreadsLeftRunning() == 0; }));
  EXPECT_TRUE(capture.WaitFor("Finalizado Thread [Terminate=True]"));
}

TEST_F(Reader, ManagerRestartIsNotHeldByAStuckTask) {
  BrokerOptions options;
  options.connect_timeout_ms = 2000;
  options.receipt_wait_ms = 2000;
  CommunicationManager manager(clock, NewBrokerThreadFactory(clock, options), options);
  // Declared after the manager, so it runs before the manager's end whatever happens.
  struct ReleaseFirst {
    std::shared_ptr<test::Recorded> recorded;
    ~ReleaseFirst() { recorded->Release(); }
  } release_first{recorded};
  StartParameters start;
  start.ProcessarSolicitacoes = test::RecordingClass(recorded);
  start.Aplicacao = "ServidorProcessos";
  start.Identificador = "ServidorProcessos";
  start.Porta = server.port();
  start.TempoEspera = 60000;
  start.LogLeitor = capture.NewLogger("Logs/Leitor/");
  start.LogEscritor = capture.NewLogger("Logs/Escritor/");
  // Starts on another thread while moving the clock; answers whether it finished.
  auto Start = [&](platform::Milliseconds& advanced) {
    std::atomic<bool> done{false};
    std::thread starting([&] {
      // An exception leaving a thread's function would end the whole process, so it is caught and
      // turned into a test failure.
      try {
        manager.IniciarGerenciamentoComunicacao(start);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
      done = true;
    });
    advanced = AdvanceUntil([&] { return done.load(); });
    const bool finished = done.load();
    if (!finished) {
      // Let the start end even so: it goes on using the clock.
      recorded->Release();
      AdvanceUntil([&] { return done.load(); });
    }
    starting.join();
    return finished;
  };

  platform::Milliseconds advanced{0};
  ASSERT_TRUE(Start(advanced));
  Deliver("Bloquear");
  ASSERT_TRUE(recorded->WaitCount(1));
  manager.TerminarGerenciamentoComunicacao();
  clock.Advance(std::chrono::seconds(45));  // past the quick-restart rule: no hold-off
  EXPECT_TRUE(Start(advanced));
  // The second start waits out the bound for the old reader's stuck task and then goes on.
  // `advanced` is set anew by each Start, so the first connection does not count here. The second
  // SUBSCRIBE shows that the new reader connected while the old task was still blocked.
  EXPECT_GE(advanced, TLeitorStomp::kTaskWaitOnDestroy);
  EXPECT_EQ(recorded->destroyed, 0);
  EXPECT_EQ(server.Frames("SUBSCRIBE").size(), 2u);
  recorded->Release();
  EXPECT_TRUE(WaitUntil([&] { return recorded->destroyed == 1; }));
}

TEST_F(Reader, FirstMessageTakesStatisticsSampleAtErrorLevel) {
  TLeitorStomp* reader = Make();
  // The statistics line is expected even though lines of lower levels are now held back.
  reader->Log().SetLogLevel(TLogLevel::stError);
  // The ID is the clock's local time when the message is taken ("mm/dd hh:nn:ss.zzz" with the
  // hour padded by a blank); connecting moved the clock as far as it took.
  const auto now = clock.Now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          now.time_since_epoch()).count() % 1000;
  const std::string id = fmt::format("{:02}/{:02} {:2}:{:02}:{:02}.{:03} 0000", local.tm_mon + 1,
                                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                                     millis);
  Deliver("Um");
  Deliver("Dois");
  ASSERT_TRUE(recorded->WaitCount(2));
  EXPECT_TRUE(capture.WaitFor("Msg: Sender[Tarnwell] ID[" + id + "]")) << id;
  // Two messages arrived, but the second one adds no statistics line.
  EXPECT_EQ(capture.Count("Msg: Sender["), 1u);
  EXPECT_EQ(reader->QtdePacotesLidos(), 1u);
}

TEST_F(Reader, ThreeFailuresInARowEndTheReaderUnlessAMessageComesBetween) {
  TLeitorStomp* reader = Make();
  // The run of failures goes 1, 2, back to 0 at the dropped message, 1, 2, and back to 0 at the
  // "Ok" that is taken. The three failures further down are the first to reach 3, which ends the
  // reader.
  Deliver("Falhar");
  Deliver("Falhar");
  Deliver("Ok", "Outro");  // dropped: resets the counter
  Deliver("Falhar");
  Deliver("Falhar");
  Deliver("Ok");
  ASSERT_TRUE(recorded->WaitCount(1));
  EXPECT_FALSE(reader->EstaTerminada());
  EXPECT_TRUE(capture.Contains("TLeitorStomp.Execute.Processar Solicitacoes na tentativa: 2"));
  Deliver("Falhar");
  Deliver("Falhar");
  Deliver("Falhar");
  ASSERT_TRUE(WaitUntil([&] { return reader->Terminado(); }));
  EXPECT_TRUE(capture.Contains("na tentativa: 3"));
}

TEST_F(Reader, RefusesOversizedBodyAndReconnectsAfterErrorFrame) {
  BrokerOptions options;
  options.max_message_size = 10;
  Make(options);
  Deliver("Grande", "", "12345678901");
  ASSERT_TRUE(capture.WaitFor("Mensagem recusada: corpo de 11 bytes acima do limite de 10"));
  // The length is given because the frame contains a NUL, at which a string built from the literal
  // alone would stop.
  server.SendRaw(std::string("ERROR\nmessage:broker going away\n\n\0\n", 36));
  ASSERT_TRUE(capture.WaitFor("Tentar Reconectar AMQ"));
  // The reader pauses on the clock before it connects again, so the time has to move for the
  // second SUBSCRIBE to come.
  AdvanceUntil([&] { return server.Frames("SUBSCRIBE").size() == 2; });
  ASSERT_EQ(server.Frames("SUBSCRIBE").size(), 2u);
  Deliver("Depois");
  // The first message recorded is "Depois", so the body of 11 bytes never reached a task.
  ASSERT_TRUE(recorded->WaitCount(1));
  EXPECT_EQ(recorded->messages[0].Funcao, "Depois");
}

TEST_F(Reader, NewTimeOutAppliesAfterReconfiguration) {
  TLeitorStomp* reader = Make();
  EXPECT_EQ(reader->TempoEspera(), 1200);
  reader->AlterarConfiguracao({"ServidorProcessos", "127.0.0.1", "X", server.port(), 60000},
                              TLogLevel::stDebug);
  // 1300 ms is more than the 1200 ms in force, so a wait begun under the old setting ends and the
  // reader can apply the new one. The second SUBSCRIBE shows that it connects again to do so.
  clock.Advance(1300ms);
  AdvanceUntil([&] { return server.Frames("SUBSCRIBE").size() == 2; });
  ASSERT_EQ(server.Frames("SUBSCRIBE").size(), 2u);
  EXPECT_EQ(reader->TempoEspera(), 60000);
  EXPECT_TRUE(capture.Contains("Aplicar atualização"));
}

class Waiter : public IAguardaResposta {
 public:
  void ProcessarRespostaRO(contracts::TROComplexType* resposta) override {
    // The call is counted before the throw, so a failing waiter has been called too. The answer
    // itself is not read, which lets the tests pass null.
    ++calls;
    if (fail) throw std::runtime_error("waiter failed");
  }
  int calls = 0;
  bool fail = false;
};

TEST(AnswerRegistry, FirstRegistrationWinsAndGuidCaseIsIgnored) {
  test::LogCapture capture;
  TRegistroAguardaResposta registry(capture.NewLogger());
  Waiter first, second;
  const std::string guid = "{0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D}";
  registry.AssociaThreadAguardaResposta(guid, &first);
  registry.AssociaThreadAguardaResposta(guid, &second);
  registry.InformarThreadAguardaResposta("{0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d}", nullptr);
  // The first answer removed the entry, so this one finds no waiter: it calls nobody and does not
  // throw.
  registry.InformarThreadAguardaResposta(guid, nullptr);
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(second.calls, 0);
  EXPECT_EQ(registry.Quantidade(), 0u);

  Waiter failing;
  failing.fail = true;
  registry.AssociaThreadAguardaResposta(guid, &failing);
  // The waiter's exception reaches the caller and leaves the entry in place, so the count stays at
  // 1 until the waiter is taken out explicitly.
  EXPECT_THROW(registry.InformarThreadAguardaResposta(guid, nullptr), std::runtime_error);
  EXPECT_EQ(registry.Quantidade(), 1u);
  registry.DesassociaThreadAguardaResposta(guid);
  EXPECT_EQ(registry.Quantidade(), 0u);
  EXPECT_TRUE(capture.Contains("-> InformarThreadAguardaResposta <SEMAFORO>"));
  EXPECT_TRUE(capture.Contains("<- DesassociaThreadAguardaResposta <SEMAFORO>"));
}

}  // namespace
}  // namespace quorvel::common
