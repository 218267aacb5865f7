// A program stopped (SIGTERM) and then killed (SIGKILL) during a broker outage: at its next start
// with the broker back, every message it had queued arrives, and a receiving program takes each
// once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/peers/scripted_peer.h"
#include "testing/services.h"
#include "testing/stomp/private_broker.h"

namespace quorvel::common {
namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

// The probe program, its "queued <n>" lines read as they come, with the moment each was read.
class Probe {
 public:
  Probe(const testing::PrivateBroker& broker, const std::string& topic,
        const std::filesystem::path& spool, long first) {
    // Run from the test's folder, so that its logs land there.
    const auto program = spool.parent_path() / "spool_probe";
    if (!std::filesystem::exists(program))
      std::filesystem::copy_file(QV_SPOOL_PROBE_BINARY, program);
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      const std::string port = std::to_string(broker.port());
      const std::string first_text = std::to_string(first);
      ::execl(program.c_str(), "spool_probe", broker.host().c_str(), port.c_str(), topic.c_str(),
              spool.c_str(), first_text.c_str(), "5", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    reader_ = std::thread([this, fd = out[0]] {
      std::string pending;
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        pending.append(buffer, static_cast<size_t>(n));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
          const std::string line = pending.substr(0, end);
          pending.erase(0, end + 1);
          std::lock_guard lock(mutex_);
          if (line.rfind("queued ", 0) == 0) queued_[std::stol(line.substr(7))] = Clock::now();
          if (line == "stopped") stopped_ = true;
        }
      }
      ::close(fd);
    });
  }
  ~Probe() {
    if (pid_ > 0) End(SIGKILL);
  }
  // Signals the probe and waits for it.
  void End(int signal) {
    ::kill(pid_, signal);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    reader_.join();
  }
  std::map<long, Clock::time_point> Queued() {
    std::lock_guard lock(mutex_);
    return queued_;
  }
  bool Stopped() {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

 private:
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::map<long, Clock::time_point> queued_;
  bool stopped_ = false;
};

std::vector<long> Numbers(const testing::ScriptedPeer& peer) {
  std::vector<long> numbers;
  for (const auto& frame : peer.Received()) numbers.push_back(std::stol(frame.body));
  return numbers;
}

// The numbers a receiving program takes, in arrival order: a message whose quorvel-id came
// before (sent again because the broker's receipt was lost as it went down) is dropped.
std::vector<long> Taken(const testing::ScriptedPeer& peer, std::set<std::string>& seen) {
  std::vector<long> numbers;
  for (const auto& frame : peer.Received()) {
    const std::string id = frame.Header("quorvel-id");
    EXPECT_FALSE(id.empty()) << "no id on " << frame.body;
    if (seen.insert(id).second) numbers.push_back(std::stol(frame.body));
  }
  return numbers;
}

std::string List(const std::vector<long>& numbers) {
  std::string text;
  for (size_t i = 0; i < numbers.size() && i < 40; ++i) text += " " + std::to_string(numbers[i]);
  return text;
}

TEST(Spool, MessagesOfAStoppedAndAKilledRunArriveOnceAfterTheOutage) {
  testing::RequireBroker();
  testing::TempFolder folder("spoolprobe");
  const auto spool = folder.path() / "probe.spool";
  const std::string topic = "SpoolProbe" + std::to_string(::getpid());
  testing::PrivateBroker broker;
  broker.Start();
  std::vector<long> received;
  std::set<long> expected, at_outage;
  std::set<std::string> seen_ids;
  long last_before_outage = 0;

  {
    testing::ScriptedPeer before(broker.host(), broker.port(), "Sub", topic);
    Probe stopped(broker, topic, spool, 1);
    ASSERT_TRUE(before.WaitForCount(50, 30000));
    // Steady traffic first: what was queued a moment ago has arrived.
    auto caught_up = [&] {
      long last = 0;
      for (const auto& [n, at] : stopped.Queued())
        if (at < Clock::now() - Ms(300)) last = n;
      const auto numbers = Numbers(before);
      return std::find(numbers.begin(), numbers.end(), last) != numbers.end();
    };
    for (int i = 0; i < 300 && !caught_up(); ++i) std::this_thread::sleep_for(Ms(100));
    ASSERT_TRUE(caught_up());
    const auto outage_at = Clock::now();
    broker.Stop();
    const auto stopped_at = Clock::now();
    std::this_thread::sleep_for(Ms(2000));  // queued during the outage
    stopped.End(SIGTERM);
    EXPECT_TRUE(stopped.Stopped());
    for (const auto& [n, at] : stopped.Queued()) {
      expected.insert(n);
      // While the broker goes down a message may not arrive at all (confirmed by the broker as
      // it shut down, never passed on: the broker's receipt is what counts as done). One passed
      // on and not confirmed is sent again with its id and dropped by the receiver.
      if (at >= outage_at - Ms(1000) && at <= stopped_at) at_outage.insert(n);
      if (at <= outage_at) last_before_outage = n;
    }
    received = Taken(before, seen_ids);
    ASSERT_GT(expected.size(), received.size() + 100);  // the outage held many back
  }
  ASSERT_TRUE(std::filesystem::exists(spool));

  Clock::time_point killed_at;
  {
    Probe killed(broker, topic, spool, 1'000'000);
    std::this_thread::sleep_for(Ms(3000));
    killed_at = Clock::now();
    killed.End(SIGKILL);
    const auto queued = killed.Queued();
    ASSERT_GT(queued.size(), 100u);
    // Only what was queued in the last second before the kill may be lost.
    for (const auto& [n, at] : queued)
      if (at < killed_at - Ms(1000)) expected.insert(n);
  }

  broker.Start();
  testing::ScriptedPeer after(broker.host(), broker.port(), "Sub", topic);
  Probe restarted(broker, topic, spool, 0);
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  auto all = [&] {
    std::set<long> got(received.begin(), received.end());
    for (long n : Numbers(after)) got.insert(n);
    for (long n : expected)
      if (!got.count(n) && !at_outage.count(n)) return false;
    return true;
  };
  while (!all() && Clock::now() < deadline) std::this_thread::sleep_for(Ms(100));
  std::this_thread::sleep_for(Ms(500));  // nothing more may follow
  restarted.End(SIGTERM);

  const std::vector<long> after_numbers = Taken(after, seen_ids);
  std::vector<long> everything = received;
  everything.insert(everything.end(), after_numbers.begin(), after_numbers.end());
  std::map<long, int> times;
  for (long n : everything) ++times[n];
  std::vector<long> missing, twice;
  for (long n : expected)
    if (!times.count(n) && !at_outage.count(n)) missing.push_back(n);
  for (const auto& [n, count] : times)
    if (count > 1) twice.push_back(n);
  EXPECT_TRUE(missing.empty()) << "outage after " << last_before_outage
                               << ", missing:" << List(missing);
  EXPECT_TRUE(twice.empty()) << "twice:" << List(twice);
  // The second run's messages come after the first run's, each run's in order.
  EXPECT_TRUE(std::is_sorted(after_numbers.begin(), after_numbers.end()));
}

}  // namespace
}  // namespace quorvel::common
