// Through the real broker: the envelope arrives intact, heavy traffic leaves no threads or
// descriptors behind, and a broker restart loses no queued message.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "common/broker/conexao_stomp.h"
#include "common/broker/leitor_stomp.h"
#include "common/broker/message_id.h"
#include "common/broker/tests/broker_fixture.h"
#include "platform/stomp/stomp_client.h"
#include "testing/services.h"
#include "testing/stomp/private_broker.h"
#include "testing/wait.h"

namespace quorvel::common {
namespace {

using namespace std::chrono_literals;

// Counts direct entries only. Under /proc/self/task that is one per thread. Under /proc/self/fd
// the descriptor opened for the listing itself is counted too, but equally in each measurement, so
// comparing two results stays exact.
size_t CountEntries(const char* folder) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(folder),
                                           std::filesystem::directory_iterator{}));
}

bool WaitUntil(const std::function<bool()>& ready, std::chrono::seconds limit = 30s) {
  return testing::WaitUntil(ready, limit, 10ms);
}

// Counts messages and remembers their bodies.
struct Seen {
  // Guards `bodies` alone; `count` is atomic so that waiting loops can poll it without the lock.
  std::mutex mutex;
  std::multiset<std::string> bodies;
  std::atomic<size_t> count{0};
};

class CountingTask : public TProcessarSolicitacoes {
 public:
  CountingTask(TDadosSolicitacao dados, std::shared_ptr<Seen> seen)
      : TProcessarSolicitacoes(std::move(dados)), seen_(std::move(seen)) {}

 protected:
  void ProcessarRespostaComando() override {
    {
      std::lock_guard lock(seen_->mutex);
      seen_->bodies.insert(Mensagem());
    }
    // Raised only after the body is stored: whoever reads a count of n knows that at least n
    // bodies are already in the set.
    ++seen_->count;
  }

 private:
  std::shared_ptr<Seen> seen_;
};

// The returned function holds a share of `seen`, and so does each task, so the record lives until
// the last of them is gone.
ClasseProcessarSolicitacoes CountingClass(std::shared_ptr<Seen> seen) {
  return [seen](TDadosSolicitacao dados) {
    return std::make_shared<CountingTask>(std::move(dados), seen);
  };
}

BrokerOptions QuickOptions() {
  BrokerOptions options;
  options.connect_timeout_ms = 3000;
  options.receipt_wait_ms = 3000;
  // Short enough for idle threads to end well inside the 30 s that the volume test waits for them.
  options.idle_thread_ms = 200;
  return options;
}

// A reader on a topic of its own, and a plain STOMP client beside it.
struct ReaderAndClient {
  explicit ReaderAndClient(const std::string& name)
      : broker(testing::BrokerEndpoint()),
        topic(testing::UniqueName(name)),
        recorded(std::make_shared<test::Recorded>()),
        reader(test::RecordingClass(recorded), "ServidorProcessos", topic, broker.host, broker.port,
               60000, capture.NewLogger("Leitor"), nullptr, platform::RealClock(), QuickOptions()),
        raw(RawOptions(broker), platform::RealClock()) {}

  static platform::StompConnectOptions RawOptions(const testing::StompEndpoint& broker) {
    platform::StompConnectOptions options;
    options.host = broker.host;
    options.port = broker.port;
    return options;
  }

  // The order of these members matters. They are built from top to bottom, and the reader's
  // initialiser uses the broker, capture, topic and recorded above it. They are destroyed in
  // reverse, so the reader is gone before the log folder is. The structured bindings in the tests
  // also follow this order.
  testing::StompEndpoint broker;
  test::LogCapture capture;
  std::string topic;
  std::shared_ptr<test::Recorded> recorded;
  TLeitorStomp reader;
  platform::StompClient raw;
};

TEST(BrokerRoundTrip, HeadersAndUtf8BodyArriveIntact) {
  testing::RequireBroker();
  ReaderAndClient t("Envelope");
  auto& [broker, capture, topic, recorded, reader, raw] = t;
  // A topic passes messages only to those already subscribed, so the plain client waits for the
  // receipt of its subscription before the writer sends anything.
  raw.SendWithReceipt("SUBSCRIBE", {{"destination", TopicoCompleto(topic)}, {"ack", "auto"}}, {},
                      3000ms);

  TConexaoStomp writer("Tarnwell", broker.host, broker.port, capture.NewLogger("Escritor"), nullptr,
                       false, platform::RealClock(), QuickOptions());
  // Mixes two-byte and three-byte UTF-8 characters, so a conversion to another character set or a
  // length counted in characters would show in the comparisons below.
  const std::string body = R"({"Descricao":"ação ç Ø 日本","Valor":1.5})";
  writer.Enviar("ServidorProcessos", topic, "Tarnwell", "InformarNovosAlarmes", body);

  ASSERT_TRUE(recorded->WaitCount(1));
  EXPECT_EQ(recorded->messages[0].Sender, "Tarnwell");
  EXPECT_EQ(recorded->messages[0].Funcao, "InformarNovosAlarmes");
  EXPECT_EQ(recorded->messages[0].TopicoOrigem, "Tarnwell");
  EXPECT_EQ(recorded->messages[0].Mensagem, body);

  // The same message as the plain client sees it, which shows the headers on the wire rather than
  // the reader's fields.
  auto frame = raw.Receive(5000ms);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->command, "MESSAGE");
  EXPECT_EQ(frame->body, body);
  EXPECT_EQ(frame->Header("Sender"), "Tarnwell");
  EXPECT_EQ(frame->Header("Receiver"), "ServidorProcessos");
  EXPECT_EQ(frame->Header("TopicoResposta"), "Tarnwell");
  // Ten characters of date, a space and twelve of time with milliseconds: 10 + 1 + 12 = 23.
  EXPECT_EQ(frame->Header("DataHoraEnvio").size(), 23u);
  EXPECT_FALSE(frame->HasHeader("content-length"));
  // rfind with position 0 can match only at the start, so a result of 0 means that the id begins
  // with this process's instance id.
  EXPECT_EQ(frame->Header("quorvel-id").rfind(ProcessInstanceId() + "-", 0), 0u);
}

TEST(BrokerRoundTrip, AMessageSentAgainWithItsIdIsTakenOnce) {
  testing::RequireBroker();
  ReaderAndClient t("Again");
  auto& [broker, capture, topic, recorded, reader, raw] = t;
  // Three sends but only two different ids. Each id also travels as the function name, and each
  // send waits for its receipt before the next one starts.
  for (const char* id : {"0123456789abcdef-1", "0123456789abcdef-1", "0123456789abcdef-2"})
    raw.SendWithReceipt("SEND",
                        {{"destination", TopicoCompleto(topic)},
                         {"Sender", "Tarnwell"},
                         {"Funcao", id},
                         {"quorvel-id", id}},
                        "{}", 3000ms);
  // Reaching two messages does not yet prove that the repeat was dropped. The log line shows that
  // it was, and the exact size checked under the lock shows that no third message was recorded.
  ASSERT_TRUE(recorded->WaitCount(2));
  EXPECT_TRUE(capture.WaitFor("Mensagem repetida descartada: ID[0123456789abcdef-1]"));
  std::lock_guard lock(recorded->mutex);
  EXPECT_EQ(recorded->messages.size(), 2u);
}

TEST(BrokerRoundTrip, TenThousandMessagesLeaveNoThreadsOrDescriptorsBehind) {
  testing::RequireBroker();
  const auto broker = testing::BrokerEndpoint();
  test::LogCapture capture;
  auto seen = std::make_shared<Seen>();
  // Measured after LogCapture has started the shared log thread and before the reader and writer
  // exist, so only what those two leave behind can make a difference.
  const size_t threads_before = CountEntries("/proc/self/task");
  const size_t fds_before = CountEntries("/proc/self/fd");
  constexpr size_t kMessages = 10000;
  {
    auto reader_log = capture.NewLogger("Leitor");
    auto writer_log = capture.NewLogger("Escritor");
    reader_log->SetLogLevel(TLogLevel::stError);
    writer_log->SetLogLevel(TLogLevel::stError);
    const std::string topic = testing::UniqueName("Volume");
    TLeitorStomp reader(CountingClass(seen), "ServidorProcessos", topic, broker.host, broker.port,
                        60000, reader_log, nullptr, platform::RealClock(), QuickOptions());
    TConexaoStomp writer("Tarnwell", broker.host, broker.port, writer_log, nullptr, false,
                         platform::RealClock(), QuickOptions());
    for (size_t i = 0; i < kMessages; ++i)
      writer.Enviar("", topic, "Tarnwell", "F", std::to_string(i));
    ASSERT_TRUE(WaitUntil([&] { return seen->count >= kMessages; }, 120s)) << seen->count;
    // All messages are counted by now, but their threads may still be idling. They must end on
    // their own while the reader is alive, not merely be joined by its destructor.
    EXPECT_TRUE(WaitUntil([&] {
      return reader.TarefasAcompanhadas() == 0 && reader.ThreadsProcessamento() == 0;
    })) << reader.ThreadsProcessamento();
  }
  // A multiset keeps repeats, so a single message handled twice would give 10001 here. The reader
  // is already destroyed, so no task is adding to it.
  EXPECT_EQ(seen->bodies.size(), kMessages);
  EXPECT_EQ(CountEntries("/proc/self/task"), threads_before);
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds_before);
}

TEST(BrokerRestart, NoQueuedMessageIsLost) {
  testing::PrivateBroker broker;
  broker.Start();
  test::LogCapture capture;
  auto seen = std::make_shared<Seen>();
  const std::string topic = testing::UniqueName("Restart");
  auto reader_log = capture.NewLogger("Leitor");
  auto writer_log = capture.NewLogger("Escritor");
  // Created apart from any writer, so that what is queued survives while writers are replaced, and
  // the producer can go on adding when there is none.
  auto queue = std::make_shared<StompSendQueue>(100000, platform::RealClock());

  constexpr int kMessages = 300;
  std::atomic<int> produced{0};
  // Takes at least 300 x 15 ms = 4.5 s, so the stop after 100 messages falls in the middle of the
  // stream. Declared after the queue and the counter, it is stopped and joined before they are
  // destroyed, even if the test ends early.
  std::jthread producer([&](std::stop_token stop) {
    for (int i = 0; i < kMessages && !stop.stop_requested(); ++i) {
      queue->Adicionar(TItemStomp("", topic, "Tarnwell", "F", std::to_string(i)));
      ++produced;
      std::this_thread::sleep_for(15ms);
    }
  });

  // Stands in for the communication manager: a reader first, then a writer that takes over the
  // queue; when the reader is gone the writer is stopped too, so nothing is sent before a
  // subscriber is back.
  std::unique_ptr<TLeitorStomp> reader;
  std::unique_ptr<TConexaoStomp> writer;
  int restarts = 0;
  int stop_from = 0, stop_to = 0;  // what was produced just before and just after the stop
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  // Ends once all 300 messages are produced and as many handled; if some never arrive, it runs
  // until the 90 s deadline and the checks below name them.
  while (std::chrono::steady_clock::now() < deadline &&
         (produced < kMessages || seen->count < static_cast<size_t>(kMessages))) {
    // `restarts` makes this happen once, on the first pass that finds 100 or more messages
    // produced.
    if (produced >= 100 && restarts == 0) {
      ++restarts;
      stop_from = produced;
      broker.Stop();
      stop_to = produced;
      std::this_thread::sleep_for(1500ms);  // producers keep queueing meanwhile
      broker.Start();
    }
    if (!reader || reader->Terminado()) {
      writer.reset();
      reader.reset();
      // The constructor throws when it cannot connect. The pointer was cleared above and stays
      // null, so the next pass, 100 ms later, tries again.
      try {
        reader = std::make_unique<TLeitorStomp>(CountingClass(seen), "ServidorProcessos", topic,
                                                broker.host(), broker.port(), 60000, reader_log,
                                                nullptr, platform::RealClock(), QuickOptions());
      } catch (const std::exception&) {
      }
    }
    // Needs a live reader first; each new writer is given the same queue and goes on with what the
    // previous one left in it.
    if (reader && !reader->Terminado() && (!writer || writer->Terminado())) {
      writer.reset();
      try {
        writer = std::make_unique<TConexaoStomp>("Tarnwell", broker.host(), broker.port(),
                                                 writer_log, nullptr, false, platform::RealClock(),
                                                 QuickOptions(), queue);
      } catch (const std::exception&) {
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  writer.reset();
  reader.reset();
  EXPECT_EQ(restarts, 1);
  // Drops repeats: a message handled more than once around the restart is accepted, a missing one
  // is not.
  std::set<std::string> unique(seen->bodies.begin(), seen->bodies.end());
  // A broker that is shutting down may confirm a message and never pass it on to its
  // subscribers; the receipt is all a sender has, so only messages produced in the second before
  // the stop and during it may be missing.
  const int window_from = stop_from - static_cast<int>(1000ms / 15ms);
  for (int i = 0; i < kMessages; ++i) {
    if (i >= window_from && i <= stop_to) continue;
    EXPECT_TRUE(unique.count(std::to_string(i))) << i;
  }
}

}  // namespace
}  // namespace quorvel::common
