#include "tunnel/broker/relay.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/fake_clock.h"
#include "testing/services.h"
#include "testing/wait.h"
#include "tunnel/tests/recording.h"

namespace quorvel::tunnel {
namespace {

namespace fs = std::filesystem;
using test::Ms;
using test::RecordingLogs;

// A broker link that keeps every message with its outcome callback, for the test to answer.
class HeldBroker final : public common::BrokerLink {
 public:
  struct Held {
    std::string topic, function, body;
    common::SendOutcomeCallback outcome;
  };
  void EnviarMensagemServidores(const std::string& d, const std::string& t, const std::string& f,
                                const std::string& m) override {
    SendWithOutcome(d, t, f, m, {});
  }
  void SendWithOutcome(const std::string&, const std::string& t, const std::string& f,
                       const std::string& m, common::SendOutcomeCallback outcome) override {
    std::lock_guard lock(mutex_);
    held_.push_back({t, f, m, std::move(outcome)});
  }
  void KeepUnconfirmedOnDisk() override { ++keep_on_disk; }
  bool GerenciamentoIniciado() override { return up.load(); }
  bool HasWriter() const override { return true; }
  std::optional<common::ReaderStatistics> Statistics() const override { return std::nullopt; }

  std::vector<Held> HeldMessages() {
    std::lock_guard lock(mutex_);
    return held_;
  }
  // The writer lets go of message `i` without telling its outcome.
  void Forget(std::size_t i) {
    std::lock_guard lock(mutex_);
    held_.at(i).outcome = nullptr;
  }

  std::atomic<bool> up{true};
  std::atomic<int> keep_on_disk{0};

 private:
  std::mutex mutex_;
  std::vector<Held> held_;
};

TMensagemTunel Message(const std::string& body) {
  TMensagemTunel m;
  m.Rem = 0;
  m.IDThread = 0x2A;
  m.NumeroSerie = "AB000001";
  m.Carregar(body);
  return m;
}

std::size_t BufferLines(const fs::path& folder) {
  std::size_t lines = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    std::ifstream in(e.path());
    std::string l;
    while (std::getline(in, l)) ++lines;
  }
  return lines;
}

TEST(Relay, WithTheBrokerDownNothingWaitsAndOnlyConfirmedMessagesAreLoggedAsSent) {
  testing::TempFolder folder("relay");
  testing::FakeClock clock;  // never moved: a wait on the relay's path would hang the test
  RecordingLogs logs;
  BufferFiles buffer(folder.path() / "buffer", clock, logs);
  HeldBroker broker;
  broker.up = false;
  TAVLThreadEnvio relay(broker, buffer, logs, clock, [] { return std::string("5B61; 5B40"); });

  for (const char* body : {"[a1", "[b2", "[@3", "[b4"})
    ASSERT_TRUE(relay.EnviarServidor(Message(body)));
  ASSERT_TRUE(logs.WaitFor("Mensagem Enfileirada [5B62] para AvlVelmira"));
  ASSERT_TRUE(logs.WaitFor("[04 de 04]"));
  EXPECT_EQ(BufferLines(folder.path() / "buffer"), 2u);  // "[a" and "[@" at once
  auto held = broker.HeldMessages();
  ASSERT_EQ(held.size(), 2u);  // the others go to the manager, which keeps them on disk
  EXPECT_EQ(broker.keep_on_disk.load(), 1);
  EXPECT_TRUE(
      logs.WaitFor("[AB000001] Servidor ActiveMQ não inicializado - Tentativa [001 de 100]"));
  EXPECT_FALSE(logs.Contains("Mensagem Enviada"));

  held[0].outcome(common::SendOutcome::Spooled);
  EXPECT_TRUE(
      logs.Contains("ThreadEnvio [AB000001-00002a] -> Mensagem Guardada [5B62] para AvlVelmira"));
  EXPECT_FALSE(logs.Contains("Mensagem Enviada"));
  held[0].outcome(common::SendOutcome::Sent);
  EXPECT_TRUE(
      logs.Contains("ThreadEnvio [AB000001-00002a] -> Mensagem Enviada [5B62] para AvlVelmira"));

  // Back up: messages go to the broker again, bufferable ones too.
  broker.up = true;
  ASSERT_TRUE(relay.EnviarServidor(Message("[a5")));
  ASSERT_TRUE(logs.WaitFor("ThreadEnvio -> ActiveMQ disponível novamente"));
  ASSERT_TRUE(logs.WaitFor("Mensagem Enfileirada [5B61] para AvlVelmira"));
  EXPECT_EQ(broker.HeldMessages().size(), 3u);
}

// The writer is handed no more unconfirmed messages than it holds; every message taken and not
// yet settled counts towards holding the device reads, between the two marks.
TEST(Relay, WriterGetsNoMoreThanItHoldsAndReadingIsHeldBetweenTheMarks) {
  testing::TempFolder folder("relay");
  testing::FakeClock clock;
  RecordingLogs logs;
  BufferFiles buffer(folder.path() / "buffer", clock, logs);
  HeldBroker broker;
  RelayOptions options;
  options.maximo_no_escritor = 4;
  options.pause_reading_above = 6;
  options.resume_reading_below = 2;
  TAVLThreadEnvio relay(broker, buffer, logs, clock, [] { return std::string("5B61"); }, options);

  for (int i = 0; i < 10; ++i) ASSERT_TRUE(relay.EnviarServidor(Message("[b" + std::to_string(i))));
  ASSERT_TRUE(testing::WaitUntil([&] { return broker.HeldMessages().size() == 4; }));
  EXPECT_EQ(relay.PendingMessages(), 10u);
  EXPECT_TRUE(relay.ReadingHeld());
  EXPECT_TRUE(logs.Contains("Leitura dos equipamentos suspensa: 6 mensagens aguardam o envio"));
  bool resumed = false;
  ASSERT_TRUE(relay.HoldReading([&] { resumed = true; }));

  auto held = broker.HeldMessages();
  held[0].outcome(common::SendOutcome::Spooled);  // still in the writer's queue
  EXPECT_EQ(relay.WithWriter(), 4u);
  held[0].outcome(common::SendOutcome::Sent);
  held[1].outcome(common::SendOutcome::Dropped);
  broker.Forget(2);
  held.clear();
  ASSERT_TRUE(testing::WaitUntil([&] { return broker.HeldMessages().size() == 7; }));
  EXPECT_EQ(relay.PendingMessages(), 7u);
  EXPECT_FALSE(resumed);

  // Confirmed one by one: reading goes on once no more than two wait.
  for (std::size_t i = 3; i < 8; ++i) {
    ASSERT_TRUE(testing::WaitUntil([&] { return broker.HeldMessages().size() > i; }));
    broker.HeldMessages()[i].outcome(common::SendOutcome::Sent);
    EXPECT_EQ(resumed, i == 7) << i;
  }
  EXPECT_FALSE(relay.ReadingHeld());
  EXPECT_TRUE(logs.Contains("Leitura dos equipamentos retomada: 2 mensagens aguardam o envio "
                            "aos servidores, 1 conexões retomadas"));
  ASSERT_TRUE(testing::WaitUntil([&] { return broker.HeldMessages().size() == 10; }));
  const auto all = broker.HeldMessages();
  for (std::size_t i = 0; i < all.size(); ++i)
    EXPECT_NE(all[i].body.find("\"[b" + std::to_string(i) + "\""), std::string::npos) << i;
  std::size_t lines = 0;
  for (const auto& line : logs.Lines()) lines += line.find("Leitura dos equipamentos") != std::string::npos;
  EXPECT_EQ(lines, 2u) << "one line when held, one when let go";
}

// A tunnel given a topic suffix (a benchmark beside a running system) sends to its own topics.
TEST(Relay, TopicSuffixIsAppendedToTheServersTopic) {
  testing::TempFolder folder("relay");
  testing::FakeClock clock;
  RecordingLogs logs;
  BufferFiles buffer(folder.path() / "buffer", clock, logs);
  HeldBroker broker;
  RelayOptions options;
  options.topic_suffix = "Bench7";
  TAVLThreadEnvio relay(broker, buffer, logs, clock, [] { return std::string(); }, options);
  ASSERT_TRUE(relay.EnviarServidor(Message("[b1")));
  ASSERT_TRUE(testing::WaitUntil([&] { return broker.HeldMessages().size() == 1; }));
  EXPECT_EQ(broker.HeldMessages()[0].topic, "AvlVelmiraBench7");
  EXPECT_TRUE(logs.WaitFor("Mensagem Enfileirada [5B62] para AvlVelmiraBench7"));
}

// While the relay waits for room in the writer, a broker that goes down sends a message the
// buffer files keep there; any other message goes on waiting, and nothing is dropped.
TEST(Relay, WaitingForTheWriterFollowsTheOutagePathOnlyForBufferedMessages) {
  testing::TempFolder folder("relay");
  testing::FakeClock clock;
  RecordingLogs logs;
  BufferFiles buffer(folder.path() / "buffer", clock, logs);
  HeldBroker broker;
  RelayOptions options;
  options.maximo_no_escritor = 1;
  TAVLThreadEnvio relay(broker, buffer, logs, clock, [] { return std::string("5B61"); }, options);

  ASSERT_TRUE(relay.EnviarServidor(Message("[b1")));
  ASSERT_TRUE(testing::WaitUntil([&] { return broker.HeldMessages().size() == 1; }));
  ASSERT_TRUE(relay.EnviarServidor(Message("[a2")));
  ASSERT_TRUE(relay.EnviarServidor(Message("[b3")));
  ASSERT_TRUE(clock.AwaitWaiters(1));
  broker.up = false;
  clock.Advance(Ms(100));
  ASSERT_TRUE(testing::WaitUntil([&] { return BufferLines(folder.path() / "buffer") == 1; }));
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(clock.AwaitWaiters(1));
    clock.Advance(Ms(400));
  }
  EXPECT_EQ(broker.HeldMessages().size(), 1u) << "[b3 waits for room";
  EXPECT_FALSE(logs.Contains("descartada"));

  broker.HeldMessages()[0].outcome(common::SendOutcome::Sent);
  ASSERT_TRUE(testing::WaitUntil([&] { return broker.HeldMessages().size() == 2; }));
  EXPECT_NE(broker.HeldMessages()[1].body.find("\"[b3\""), std::string::npos);
  EXPECT_EQ(relay.PendingMessages(), 1u);
}

}  // namespace
}  // namespace quorvel::tunnel
