/*
 * Runs a real TConexaoStomp against a fake STOMP server in the same process and checks what
 * reaches the wire, the queue and the log. The Writer fixture supplies the server, the log capture
 * and a factory for writers; a test then makes the server refuse sends, hold receipts or drop
 * connections. Messages pass from Enviar into a StompSendQueue and leave it once confirmed, so
 * several tests hand one queue to successive writers to show that failures neither lose nor
 * reorder anything. The retry rule for adding to the queue is tested alone, with a clock that
 * never sleeps.
 */
#include "common/broker/conexao_stomp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <regex>
#include <thread>

#include "common/broker/tests/broker_fixture.h"
#include "platform/stomp/stomp_client.h"
#include "testing/stomp/fake_stomp_server.h"
#include "testing/wait.h"

namespace quorvel::common {
namespace {

using namespace std::chrono_literals;
using testing::FakeStompServer;

// Bodies of the accepted frames in the order of arrival; refused sends are not among them, whereas
// Frames("SEND") lists those too.
std::vector<std::string> Bodies(const FakeStompServer& server) {
  std::vector<std::string> bodies;
  for (const auto& f : server.Delivered()) bodies.push_back(f.frame.body);
  return bodies;
}

using testing::WaitUntil;

class Writer : public ::testing::Test {
 protected:
  // Sets both timeouts itself, whatever the caller's options hold. The constructor connects, so a
  // refused connection or login comes out of here as StompError. Without a queue the writer is
  // given null, and Fila() later returns the one it uses.
  std::unique_ptr<TConexaoStomp> Make(BrokerOptions options = {},
                                      std::shared_ptr<StompSendQueue> queue = nullptr) {
    options.connect_timeout_ms = 2000;
    options.receipt_wait_ms = 2000;
    return std::make_unique<TConexaoStomp>("Tarnwell", "127.0.0.1", server.port(),
                                           capture.NewLogger(), nullptr, false,
                                           platform::RealClock(), options, queue);
  }
  FakeStompServer server;
  test::LogCapture capture;
};

TEST_F(Writer, KeepsOrderOfMessagesQueuedByThreeThreads) {
  auto writer = Make();
  for (const char* body : {"A", "B", "C"}) {
    // Joining each thread before the next one starts fixes the order of queueing, and also keeps
    // the captured `body` valid while the thread runs.
    std::thread producer([&] { writer->Enviar("", "DBClient", "Tarnwell", "F", body); });
    producer.join();
  }
  ASSERT_TRUE(server.WaitForDelivered(3));
  EXPECT_THAT(Bodies(server), ::testing::ElementsAre("A", "B", "C"));
}

TEST_F(Writer, WritesSystemHeadersInOrderAndOnlyWhenPresent) {
  auto writer = Make();
  writer->Enviar("ServidorProcessos", "DBClient", "Tarnwell", "InformarNovosAlarmes", "{\"a\":1}");
  // With empty arguments Receiver and TopicoResposta are left out altogether, while Funcao is
  // still written with an empty value.
  writer->Enviar("", "DBClient", "", "", "");
  ASSERT_TRUE(server.WaitForDelivered(2));
  const auto sent = server.Delivered();
  const std::regex full(
      "SEND\ndestination:/topic/quorvel\\.DBClient\nSender:Tarnwell\nFuncao:InformarNovosAlarmes\n"
      "Receiver:ServidorProcessos\nTopicoResposta:Tarnwell\n"
      "DataHoraEnvio:\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\n"
      "quorvel-id:[0-9a-f]{16}-\\d+\n(receipt:[^\n]*\n)?\n"
      "\\{\"a\":1\\}\\x00");
  const std::regex bare(
      "SEND\ndestination:/topic/quorvel\\.DBClient\nSender:Tarnwell\nFuncao:\n"
      "DataHoraEnvio:[0-9. :]{23}\nquorvel-id:[0-9a-f]{16}-\\d+\n(receipt:[^\n]*\n)?\n\\x00");
  // regex_match must cover the whole frame, so an extra header, a changed order or anything after
  // the final NUL fails the test. Only the receipt header is optional.
  EXPECT_TRUE(std::regex_match(sent[0].raw, full)) << sent[0].raw;
  EXPECT_TRUE(std::regex_match(sent[1].raw, bare)) << sent[1].raw;
  for (const auto& f : sent) EXPECT_FALSE(f.frame.HasHeader("content-length"));
  EXPECT_NE(sent[0].frame.Header("quorvel-id"), sent[1].frame.Header("quorvel-id"));
}

TEST_F(Writer, FailedSendKeepsMessageAtHeadAndSendsItAgain) {
  auto writer = Make();
  server.FailNextSends(1);
  writer->Enviar("", "T", "", "F", "first");
  writer->Enviar("", "T", "", "F", "second");
  ASSERT_TRUE(server.WaitForDelivered(2));
  EXPECT_THAT(Bodies(server), ::testing::ElementsAre("first", "second"));
  // The message sent again keeps its id, so a receiver can tell it from a new one.
  const auto tries = server.Frames("SEND");
  // At least three: the refused "first", its repeat and "second". There may be more, because
  // "second" can already be on the wire when the refusal arrives and is then written again.
  ASSERT_GE(tries.size(), 3u);
  EXPECT_EQ(tries[0].frame.body, "first");
  EXPECT_EQ(server.Delivered()[0].frame.Header("quorvel-id"), tries[0].frame.Header("quorvel-id"));
  EXPECT_TRUE(capture.Contains("TConexaoStomp.Execute.Enviar Msg na tentativa: 0"));
  EXPECT_FALSE(writer->Terminado());
  // The refused try is not logged as sent; the one the broker confirmed is.
  ASSERT_TRUE(capture.WaitFor("Destinatário [] - second"));
  // "second" is confirmed after "first", so the line for "first" is already written when it is
  // counted. Logging the refused try as sent would give 2.
  EXPECT_EQ(capture.Count("para [/topic/quorvel.T].F Destinatário [] - first"), 1u);
}

// A clock whose sleeps return at once and are recorded.
class SleepRecorder final : public platform::Clock {
 public:
  platform::SystemTime Now() const override { return {}; }
  platform::SteadyTime SteadyNow() const override { return {}; }
  void SleepFor(platform::Milliseconds duration) override { sleeps.push_back(duration); }
  // Checks the condition once and returns at once, without waiting or touching the lock.
  bool WaitFor(std::condition_variable&, std::unique_lock<std::mutex>&, platform::Milliseconds,
               const std::function<bool()>& ready) override {
    return ready();
  }
  std::vector<platform::Milliseconds> sleeps;
};

TEST(QueueTries, TimeOutsAreTriedThreeTimesAndEveryFailureNamesTheTryCount) {
  // 't': the queue's lock timed out; 'e': any other failure; 'k': appended.
  struct Case {
    const char* outcomes;
    const char* step;  // empty: appended, step unchanged
    size_t pauses;
  };
  // "ttt" makes three calls with a pause after the first two only, and its text carries 4, one
  // more than the calls made. "te" pauses once, fails for good on call 2 and carries 2. "e" is not
  // tried again at all, so only a lock timeout earns another try.
  const Case cases[] = {
      {"ttt", "[4] tentativas - Adicionar ItemStomp a Lista", 2},
      {"tk", "", 1},
      {"e", "[1] tentativas - Adicionar ItemStomp a Lista", 0},
      {"te", "[2] tentativas - Adicionar ItemStomp a Lista", 1},
  };
  for (const Case& c : cases) {
    SleepRecorder clock;
    std::string step = "Adicionar ItemStomp a Lista";
    size_t tries = 0;
    auto add = [&] {
      // Each call consumes one character. One call too many would read the closing NUL and count
      // as appended, which the comparison of `tries` with the length then catches.
      const char outcome = c.outcomes[tries++];
      if (outcome == 't') throw EExternalException("TQuorvelSemaphore[x].Enter[WAIT_TIMEOUT]");
      if (outcome == 'e') throw std::runtime_error("out of memory");
      return StompSendQueue::Added{};
    };
    const bool appended = *c.step == '\0';
    if (appended) {
      EXPECT_NO_THROW(AppendWithRetries(add, clock, step)) << c.outcomes;
      EXPECT_EQ(step, "Adicionar ItemStomp a Lista") << c.outcomes;
    } else {
      EXPECT_ANY_THROW(AppendWithRetries(add, clock, step)) << c.outcomes;
      EXPECT_EQ(step, c.step) << c.outcomes;
    }
    EXPECT_EQ(tries, std::strlen(c.outcomes)) << c.outcomes;
    // Compares the number of pauses and the length of each: for "ttt" the list must be exactly two
    // entries of 50 ms.
    EXPECT_EQ(clock.sleeps, std::vector<platform::Milliseconds>(c.pauses, 50ms)) << c.outcomes;
  }
}

TEST_F(Writer, FailureReturnsEveryUnconfirmedBatchInOrder) {
  // Small batches, all queued before the writer starts: two batches are on the wire when the
  // first frame is refused.
  auto queue = std::make_shared<StompSendQueue>(100, platform::RealClock());
  const std::vector<std::string> bodies = {"a", "b", "c", "d", "e", "f", "g"};
  for (const auto& body : bodies) queue->Adicionar(TItemStomp("", "T", "", "F", body));
  server.FailNextSends(1);
  BrokerOptions options;
  // Splits the seven messages into ab, cd, ef and g. Refusing "a" must therefore bring back its
  // own batch and also any later one already written, in front of what is still queued.
  options.send_batch = 2;
  auto writer = Make(options, queue);
  ASSERT_TRUE(server.WaitForDelivered(bodies.size()));
  // The server sees a message before the writer has handled its receipt, so the queue may empty
  // slightly later than the last delivery.
  ASSERT_TRUE(WaitUntil([&] { return queue->Tamanho() == 0; }));
  // Comparing the full list catches a lost, a repeated and a misplaced message alike.
  EXPECT_EQ(Bodies(server), bodies);
  EXPECT_FALSE(writer->Terminado());
}

TEST_F(Writer, WritesNewMessagesWhileEarlierReceiptsAreAwaited) {
  // No receipt comes back until the end: every message is still written as soon as it is queued,
  // and none counts as sent before its receipt.
  auto writer = Make();
  std::atomic<int> sent{0};
  server.HoldReceipts(true);
  for (int i = 0; i < 3; ++i) {
    TItemStomp item("", "T", "", "F", std::to_string(i));
    item.on_outcome = [&](SendOutcome outcome) {
      if (outcome == SendOutcome::Sent) ++sent;
    };
    writer->EnviarItem(std::move(item));
    // Waiting inside the loop is the point of the test: for i = 2 the third frame must arrive
    // while the receipts for 0 and 1 are still held back. A writer that waited for each receipt
    // would time out here.
    ASSERT_TRUE(server.WaitForDelivered(static_cast<size_t>(i) + 1));
  }
  EXPECT_EQ(sent.load(), 0);
  server.HoldReceipts(false);
  ASSERT_TRUE(WaitUntil([&] { return sent.load() == 3; }));
  EXPECT_THAT(Bodies(server), ::testing::ElementsAre("0", "1", "2"));
  EXPECT_FALSE(writer->Terminado());
}

TEST_F(Writer, EndsAtFourthFailureBeforeAnySendAndKeepsTheQueue) {
  auto writer = Make();
  // Far more refusals than the writer will try, so that its own limit ends it and not a success.
  server.FailNextSends(100);
  writer->Enviar("", "T", "", "F", "kept");
  ASSERT_TRUE(WaitUntil([&] { return writer->Terminado(); }));
  // Tries are counted from 0 in the log, so four frames match the line "na tentativa: 3".
  EXPECT_EQ(server.Frames("SEND").size(), 4u);
  EXPECT_TRUE(capture.Contains("na tentativa: 3"));
  EXPECT_TRUE(capture.Contains("* * * * Saindo função EXECUTE"));
  EXPECT_EQ(writer->Fila()->Tamanho(), 1u);
}

TEST_F(Writer, EndsAtThirdFailureAfterASend) {
  auto writer = Make();
  writer->Enviar("", "T", "", "F", "ok");
  ASSERT_TRUE(server.WaitForDelivered(1));
  // Set only after the first delivery, otherwise "ok" itself would be refused and the writer would
  // be in the case of the test above, with four tries instead of three.
  server.FailNextSends(100);
  writer->Enviar("", "T", "", "F", "kept");
  ASSERT_TRUE(WaitUntil([&] { return writer->Terminado(); }));
  EXPECT_EQ(server.Frames("SEND").size(), 4u);  // one delivered, three refused
}

TEST_F(Writer, ReplacementWriterTakesOverUnsentMessagesInOrder) {
  auto writer = Make();
  // Refusing new connections comes before dropping the current one; the other way round, the
  // writer could reconnect in between.
  server.SetRefuseConnect(true);
  server.DropConnections();
  // Until the loss is noticed, a message could still be written to the old connection, so "1" is
  // queued only afterwards.
  ASSERT_TRUE(WaitUntil([&] { return !writer->Conectado(); }));
  writer->Enviar("", "T", "", "F", "1");
  ASSERT_TRUE(WaitUntil([&] { return writer->Terminado(); }));
  EXPECT_TRUE(capture.Contains("Erro em (CriarServico)"));
  // Messages queued after the writer ended wait for its replacement.
  writer->Enviar("", "T", "", "F", "2");
  // A replacement that fails to connect must leave the shared queue as it was: "1" and "2" are
  // still expected from the next one.
  EXPECT_THROW(Make({}, writer->Fila()), platform::StompError);
  server.SetRefuseConnect(false);
  auto replacement = Make({}, writer->Fila());
  replacement->Enviar("", "T", "", "F", "3");
  ASSERT_TRUE(server.WaitForDelivered(3));
  EXPECT_THAT(Bodies(server), ::testing::ElementsAre("1", "2", "3"));
}

TEST_F(Writer, FullQueueDropsOldestWithCriticalLine) {
  BrokerOptions options;
  options.max_queue_length = 2;
  auto writer = Make(options);
  server.SetRefuseConnect(true);
  server.DropConnections();
  ASSERT_TRUE(WaitUntil([&] { return !writer->Conectado(); }));
  // With the writer ended nothing takes messages out of the queue, so the lengths below depend on
  // the three calls alone.
  writer->ForcarTerminate();
  ASSERT_TRUE(WaitUntil([&] { return writer->Terminado(); }));
  writer->Enviar("", "T1", "", "F1", "1");
  writer->Enviar("", "T2", "", "F2", "2");
  writer->Enviar("", "T3", "", "F3", "3");
  // The limit is 2: the third message pushes out the oldest, F1, and leaves F2 and F3.
  EXPECT_EQ(writer->Fila()->Tamanho(), 2u);
  EXPECT_TRUE(capture.Contains(
      "Fila de envio cheia (2 itens): descartada a mensagem Funcao [F1] Topico [T1]"));
  EXPECT_TRUE(capture.Contains("Término forçado pelo Gerenciador de Comunicação"));
}

TEST_F(Writer, LogsInWithConfiguredLoginAndNeverLogsThePassword) {
  server.SetExpectedLogin("svc", "pw-Secret-9");
  BrokerOptions wrong;
  wrong.user = "svc";
  wrong.password = "pw-Wrong-8";
  EXPECT_THROW(Make(wrong), platform::StompError);
  EXPECT_TRUE(capture.Contains("CREATE: CriarServico"));
  BrokerOptions right;
  right.user = "svc";
  right.password = "pw-Secret-9";
  right.max_queue_length = 10;
  auto writer = Make(right);
  // The body carries a password of its own, which must reach the server unchanged and yet stay out
  // of the log.
  writer->Enviar("", "T", "", "F", R"({"Senha":"pw-Body-7"})");
  ASSERT_TRUE(server.WaitForDelivered(1));
  EXPECT_EQ(server.Delivered()[0].frame.body, R"({"Senha":"pw-Body-7"})");
  EXPECT_TRUE(capture.WaitFor("Msg (1ª de 1) para [/topic/quorvel.T].F"));
  // All the passwords in this test share this prefix, so one search covers the refused login, the
  // accepted one and the body. The wait above makes sure that the line for the sent message is
  // already in the log.
  EXPECT_FALSE(capture.Contains("pw-"));
}

// The broker sends ERROR and closes while the writer has nothing to send: no call fails, yet the
// reason reaches the log once, and the next message goes out on a new connection.
TEST_F(Writer, ErrorAndCloseWhileIdleLeaveTheirReasonInTheLog) {
  auto writer = Make();
  // The raw frame below needs a connection to travel on, so the server must have registered the
  // writer first.
  ASSERT_TRUE(server.WaitUntil([&] { return server.Connections() == 1; }));
  // The explicit length keeps the closing NUL, at which a plain literal would be cut: 6 for the
  // command line, 23 for the header line, 1 for the empty line and 1 for the NUL make 31.
  server.SendRaw(std::string("ERROR\nmessage:quota exceeded\n\n\0", 31));
  server.DropConnections();
  // Waiting before the next Enviar proves that the idle writer noticed the loss by itself, not
  // through a failed send.
  ASSERT_TRUE(capture.WaitFor("Conexão com ActiveMQ perdida: STOMP: broker ERROR: quota exceeded"));
  writer->Enviar("", "T", "", "F", "after");
  ASSERT_TRUE(server.WaitForDelivered(1));
  EXPECT_EQ(capture.Count("quota exceeded"), 1u);
  EXPECT_FALSE(writer->Terminado());
}

TEST_F(Writer, NewPortReconnectsAndKeepsQueue) {
  auto writer = Make();
  FakeStompServer other;
  TConfigServidoresStomp config{"Tarnwell", "127.0.0.1", "Tarnwell", other.port(), 300};
  writer->AlterarConfiguracao(config, TLogLevel::stDebug);
  writer->Enviar("", "T", "", "F", "moved");
  ASSERT_TRUE(other.WaitForDelivered(1));
  // The message was queued after the change of port, so it may appear on the new server only.
  EXPECT_TRUE(server.Delivered().empty());
  EXPECT_EQ(writer->Porta(), other.port());
}

}  // namespace
}  // namespace quorvel::common
