#include "tunnel/broker/relay.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/fake_clock.h"
#include "testing/services.h"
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
    std::string function, body;
    common::SendOutcomeCallback outcome;
  };
  void EnviarMensagemServidores(const std::string& d, const std::string& t, const std::string& f,
                                const std::string& m) override {
    SendWithOutcome(d, t, f, m, {});
  }
  void SendWithOutcome(const std::string&, const std::string&, const std::string& f,
                       const std::string& m, common::SendOutcomeCallback outcome) override {
    std::lock_guard lock(mutex_);
    held_.push_back({f, m, std::move(outcome)});
  }
  void KeepUnconfirmedOnDisk() override { ++keep_on_disk; }
  bool GerenciamentoIniciado() override { return up.load(); }
  bool HasWriter() const override { return true; }
  std::optional<common::ReaderStatistics> Statistics() const override { return std::nullopt; }

  std::vector<Held> HeldMessages() {
    std::lock_guard lock(mutex_);
    return held_;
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

}  // namespace
}  // namespace quorvel::tunnel
