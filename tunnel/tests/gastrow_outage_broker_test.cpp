// The tunnel program itself stopped (SIGTERM) and then killed (SIGKILL) while the broker is down
// and a device keeps sending: once the broker and the program are back, every device message
// reaches its server's topic and a receiving program takes it once, whether it went through the
// buffer files or the spool file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "platform/ini/ini_file.h"
#include "testing/devices/device_simulator.h"
#include "testing/peers/scripted_peer.h"
#include "testing/services.h"
#include "testing/stomp/private_broker.h"
#include "tunnel/broker/latin1.h"
#include "tunnel/tests/tunnel_process.h"

namespace quorvel::tunnel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

using test::TunnelProcess;

// A logged-in device that sends numbered messages, "[b<n>" (relayed at once) and "[a<n>"
// (kept in the buffer files during an outage) in turn, remembering when each was sent.
class NumberedDevice {
 public:
  bool Connect(uint16_t port, const std::string& serial) {
    for (int i = 0; i < 300; ++i) {
      device_ = std::make_unique<testing::DeviceSimulator>();
      if (device_->Connect("127.0.0.1", port) && device_->LogIn(serial)) return true;
      std::this_thread::sleep_for(Ms(100));
    }
    return false;
  }
  void SendFor(Ms duration) {
    const auto end = Clock::now() + duration;
    while (Clock::now() < end) {
      const std::string body = (next_ % 2 ? "[b" : "[a") + std::to_string(next_);
      if (!device_->SendFrame(0, 1, body)) return;
      sent_[next_++] = Clock::now();
      std::this_thread::sleep_for(Ms(10));
    }
  }
  std::map<long, Clock::time_point> Sent() const { return sent_; }
  void Close() { device_.reset(); }
  explicit NumberedDevice(long first) : next_(first) {}

 private:
  std::unique_ptr<testing::DeviceSimulator> device_;
  long next_;
  std::map<long, Clock::time_point> sent_;
};

// The device numbers in what the peer received. With `seen`, only what a receiving program
// takes: a message whose quorvel-id came before (sent again because the broker's receipt was lost
// as it went down) is dropped.
std::vector<long> Numbers(const testing::ScriptedPeer& peer,
                          std::set<std::string>* seen = nullptr) {
  std::vector<long> numbers;
  for (const auto& frame : peer.Received()) {
    if (seen) {
      const std::string id = frame.Header("quorvel-id");
      EXPECT_FALSE(id.empty()) << "no id on " << frame.body;
      if (!seen->insert(id).second) continue;
    }
    const auto json = nlohmann::json::parse(frame.body, nullptr, false);
    if (!json.is_object() || !json.contains("Mensagem")) continue;
    std::string bytes;
    if (!TextToBytes(json["Mensagem"].get<std::string>(), bytes)) continue;
    if (bytes.size() > 2 && bytes[0] == '[' && (bytes[1] == 'a' || bytes[1] == 'b'))
      numbers.push_back(std::stol(bytes.substr(2)));
  }
  return numbers;
}

std::string List(const std::vector<long>& numbers) {
  std::string text;
  for (size_t i = 0; i < numbers.size() && i < 40; ++i) text += " " + std::to_string(numbers[i]);
  return text;
}

TEST(TunnelProgramOutage, StoppedAndKilledDuringAnOutageLosesNoDeviceMessage) {
  testing::RequireBroker();
  // The program is built beside this test binary.
  const fs::path built = test::BuiltGastrow();
  ASSERT_TRUE(fs::exists(built));
  testing::TempFolder folder("gastrowspool");
  const std::string name = "gastrowspool" + std::to_string(::getpid());
  const fs::path program = folder.path() / name;
  fs::copy_file(built, program);
  testing::PrivateBroker broker;
  broker.Start();
  const uint16_t device_port = static_cast<uint16_t>(testing::FreeTcpPort());
  {
    platform::IniFile ini(folder.path() / (name + ".dat"));
    ini.WriteInteger("Configuracoes", "Port", device_port);
    ini.WriteInteger("Configuracoes", "DelayBuffer", 1);
    ini.WriteString("ActiveMQ", "IP", broker.host());
    ini.WriteInteger("ActiveMQ", "Porta", broker.port());
    // A console port of its own: a gastrow running on this machine holds the default one.
    ini.WriteInteger("Interface", "PortaConsole", 0);
  }
  std::set<long> expected, at_outage;
  std::set<std::string> seen_ids;
  long last_before_outage = 0;
  std::vector<long> received;

  {
    testing::ScriptedPeer before(broker.host(), broker.port(), "Avl", "AvlVelmira");
    TunnelProcess tunnel(program);
    NumberedDevice device(1);
    ASSERT_TRUE(device.Connect(device_port, "SP000001"));
    // Steady traffic first: everything the device sent a moment ago has arrived, the messages
    // buffered before the program reached the broker too.
    auto caught_up = [&] {
      const auto numbers = Numbers(before);
      const std::set<long> got(numbers.begin(), numbers.end());
      for (const auto& [n, at] : device.Sent())
        if (at < Clock::now() - Ms(300) && !got.count(n)) return false;
      return got.size() >= 20;
    };
    for (int i = 0; i < 600 && !caught_up(); ++i) device.SendFor(Ms(100));
    ASSERT_TRUE(caught_up());
    const auto outage_at = Clock::now();
    broker.Stop();
    const auto stopped_at = Clock::now();
    device.SendFor(Ms(2000));
    std::this_thread::sleep_for(Ms(500));  // the program has read what the device wrote
    EXPECT_EQ(tunnel.End(SIGTERM), 0);
    for (const auto& [n, at] : device.Sent()) {
      expected.insert(n);
      // While the broker goes down a message may not arrive at all (confirmed by the broker as
      // it shut down, never passed on: the broker's receipt is what counts as done). One passed
      // on and not confirmed is sent again with its id and dropped by the receiver.
      if (at >= outage_at - Ms(1000) && at <= stopped_at) at_outage.insert(n);
      if (at <= outage_at) last_before_outage = n;
    }
    received = Numbers(before, &seen_ids);
    ASSERT_GT(expected.size(), received.size() + 50);
  }
  {
    TunnelProcess tunnel(program);
    NumberedDevice device(1'000'000);
    ASSERT_TRUE(device.Connect(device_port, "SP000001"));
    device.SendFor(Ms(3000));
    const auto killed_at = Clock::now();
    tunnel.End(SIGKILL);
    // Only what was sent in the last second before the kill may be lost.
    for (const auto& [n, at] : device.Sent())
      if (at < killed_at - Ms(1000)) expected.insert(n);
    ASSERT_GT(device.Sent().size(), 50u);
  }

  broker.Start();
  testing::ScriptedPeer after(broker.host(), broker.port(), "Avl", "AvlVelmira");
  TunnelProcess tunnel(program);
  auto all = [&] {
    std::set<long> got(received.begin(), received.end());
    for (long n : Numbers(after)) got.insert(n);
    for (long n : expected)
      if (!got.count(n) && !at_outage.count(n)) return false;
    return true;
  };
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (!all() && Clock::now() < deadline) std::this_thread::sleep_for(Ms(200));
  std::this_thread::sleep_for(Ms(1000));  // nothing more may follow
  tunnel.End(SIGTERM);

  std::map<long, int> times;
  for (long n : received) ++times[n];
  for (long n : Numbers(after, &seen_ids)) ++times[n];
  std::vector<long> missing, twice;
  for (long n : expected)
    if (!times.count(n) && !at_outage.count(n)) missing.push_back(n);
  for (const auto& [n, count] : times)
    if (count > 1) twice.push_back(n);
  EXPECT_TRUE(missing.empty()) << "outage after " << last_before_outage << ", " << missing.size()
                               << " of " << expected.size() << " missing:" << List(missing);
  EXPECT_TRUE(twice.empty()) << "twice:" << List(twice);
}

}  // namespace
}  // namespace quorvel::tunnel
