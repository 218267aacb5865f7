/*
 * Tests the service host's run from start to the last shutdown step, and the notices sent to
 * systemd on the way. Host tests call Run, usually on a second thread because it blocks until a
 * stop is requested, and compare the Journal's entries with the expected order. Watchdog timing
 * runs on a fake clock, so periods of many seconds pass at once. The notifier tests use a real
 * datagram socket and real environment variables instead.
 */
#include "platform/service/service_host.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/service/stop_signals.h"
#include "testing/fake_clock.h"
#include "testing/wait.h"

namespace quorvel::platform {
namespace {

// Records notices and shutdown steps in one sequence, so their order can be checked.
class Journal : public ServiceNotifier {
 public:
  void Ready() override { Add("READY"); }
  void Stopping() override { Add("STOPPING"); }
  // Pings are counted apart from the entries, so the exact sequences compared below do not depend
  // on watchdog timing.
  void Watchdog() override {
    std::lock_guard lock(mutex_);
    ++pings_;
  }
  void Add(const std::string& entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(entry);
  }
  // Returns a copy made under the lock, since the host's threads may still be adding entries.
  std::vector<std::string> Entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  int Pings() const {
    std::lock_guard lock(mutex_);
    return pings_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
  int pings_ = 0;
};

TEST(ServiceHostTest, ShutdownStepsRunInOrderEvenAfterFailures) {
  testing::FakeClock clock;
  Journal journal;
  ServiceHost host(journal, clock);
  host.SetStart([&] { journal.Add("start"); });
  host.AddShutdownStep("stop broker", [&] { journal.Add("stop broker"); });
  host.AddShutdownStep("stop workers", [&]() { journal.Add("stop workers"); throw std::runtime_error("worker stuck"); });
  // Throws an int, which is no std::exception and has no what(), so the log must fall back to
  // "unknown exception".
  host.AddShutdownStep("close window", [&]() { journal.Add("close window"); throw 42; });
  host.AddShutdownStep("disconnect", [&] { journal.Add("disconnect"); });
  host.SetFailureLog([&](const std::string& step, const std::string& message) {
    journal.Add("failed " + step + ": " + message);
  });

  auto result = std::async(std::launch::async, [&] { return host.Run(); });
  // No stop has been requested yet, so the future must still be pending after 50 ms.
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
      << "Run returned before a stop was requested";
  host.RequestStop();
  // Failing shutdown steps leave the exit code at 0; only the failed start in the next test gives
  // 1.
  EXPECT_EQ(result.get(), 0);
  EXPECT_EQ(journal.Entries(),
            (std::vector<std::string>{"start", "READY", "STOPPING", "stop broker", "stop workers",
                                      "failed stop workers: worker stuck", "close window",
                                      "failed close window: unknown exception", "disconnect"}));
}

TEST(ServiceHostTest, FailedStartIsNotReadyButStillShutsDown) {
  testing::FakeClock clock;
  Journal journal;
  ServiceHost host(journal, clock);
  host.SetStart([] { throw std::runtime_error("database missing"); });
  host.AddShutdownStep("close log", [&] { journal.Add("close log"); });
  host.SetFailureLog([&](const std::string& step, const std::string& message) {
    journal.Add("failed " + step + ": " + message);
  });
  // Called directly, without a second thread or a stop request, because a failed start makes Run
  // go on to the shutdown by itself.
  EXPECT_EQ(host.Run(), 1);
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"failed start: database missing", "STOPPING",
                                                         "close log"}));
}

// Pings come from another thread, so the count is polled in real time for up to five seconds.
bool AwaitPings(const Journal& journal, int count) {
  return testing::WaitUntil([&] { return journal.Pings() >= count; }, std::chrono::seconds(5),
                            std::chrono::milliseconds(1));
}

TEST(ServiceHostTest, WatchdogPingsEveryHalfPeriodUntilShutdownEnds) {
  testing::FakeClock clock;
  Journal journal;
  // A period of 20 s means one ping every 10 s.
  ServiceHost host(journal, clock, std::chrono::seconds(20));
  std::promise<void> in_last_step;
  std::promise<void> finish_last_step;
  // Holds the shutdown open: the first promise tells the test that the step has begun, the second
  // lets it end.
  host.AddShutdownStep("slow step", [&] {
    in_last_step.set_value();
    finish_last_step.get_future().wait();
  });
  auto result = std::async(std::launch::async, [&] { return host.Run(); });

  // Each period: the pinger is waiting again, the clock passes its deadline, one ping follows.
  const auto one_period = [&](std::chrono::milliseconds step, int expected) {
    ASSERT_TRUE(clock.AwaitWaiters(1));
    clock.Advance(step);
    ASSERT_TRUE(AwaitPings(journal, expected));
  };
  // The clock may move only once the pinger waits on it, or its deadline could be counted from a
  // later time than the steps below assume.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  // One millisecond short of the 10,000 ms deadline, so no ping may come until the next Advance
  // completes it.
  clock.Advance(std::chrono::milliseconds(9'999));
  // A real pause, which gives a ping sent too early the time to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(journal.Pings(), 0);
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(AwaitPings(journal, 1));
  one_period(std::chrono::seconds(10), 2);
  one_period(std::chrono::seconds(10), 3);

  host.RequestStop();
  in_last_step.get_future().wait();
  one_period(std::chrono::seconds(10), 4);  // still pinging while a shutdown step runs
  finish_last_step.set_value();
  EXPECT_EQ(result.get(), 0);
  // Six more half periods pass, and the count must stay at 4 because Run has returned.
  clock.Advance(std::chrono::seconds(60));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(journal.Pings(), 4) << "pinger still running after shutdown";
}

TEST(ServiceHostTest, TermAndIntSignalsStartTheShutdown) {
  // Host and watcher are built anew for each signal; the watcher must be gone before the next
  // pass, as a second one at the same time is refused.
  for (const int signal : {SIGTERM, SIGINT}) {
    testing::FakeClock clock;
    Journal journal;
    ServiceHost host(journal, clock);
    host.AddShutdownStep("step", [&] { journal.Add("step"); });
    std::promise<int> received;
    // The watcher exists before the signal is sent; without its handler the default action would
    // end the test process.
    StopSignalWatcher watcher([&](int number) {
      received.set_value(number);
      host.RequestStop();
    });
    auto result = std::async(std::launch::async, [&] { return host.Run(); });
    ::kill(::getpid(), signal);
    EXPECT_EQ(received.get_future().get(), signal);
    EXPECT_EQ(result.get(), 0);
    EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"READY", "STOPPING", "step"}));
  }
}

// Listens on a datagram socket as systemd does and hands NOTIFY_SOCKET to the notifier.
TEST(SystemdNotifierTest, SendsTheNoticesToTheNotifySocket) {
  // A short path, because sun_path holds only 108 bytes on Linux.
  const std::string path = "/tmp/qv_notify_" + std::to_string(::getpid());
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // A notice that never arrives then fails the test after five seconds instead of blocking it.
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  SystemdNotifier notifier;
  notifier.Ready();
  notifier.Watchdog();
  notifier.Stopping();
  ::unsetenv("NOTIFY_SOCKET");
  notifier.Ready();  // without the variable: a no-op

  std::vector<std::string> received;
  char buffer[256];
  // Datagrams keep their boundaries, so each recv returns exactly one notice.
  for (int i = 0; i < 3; ++i) {
    const ssize_t length = ::recv(fd, buffer, sizeof buffer, 0);
    ASSERT_GT(length, 0);
    received.emplace_back(buffer, static_cast<std::size_t>(length));
  }
  EXPECT_EQ(received, (std::vector<std::string>{"READY=1", "WATCHDOG=1", "STOPPING=1"}));
  // Nothing may be left in the queue, which shows that the last Ready sent nothing; MSG_DONTWAIT
  // makes recv return -1 at once.
  EXPECT_LT(::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT), 0);
  ::close(fd);
  ::unlink(path.c_str());
}

TEST(SystemdNotifierTest, WatchdogPeriodFromTheEnvironment) {
  struct Case {
    const char* usec;
    std::string pid;
    std::optional<std::chrono::microseconds> expected;
  };
  const std::string own_pid = std::to_string(::getpid());
  // The value is in microseconds, so 30000000 is 30 s. Zero, plain text and digits with a trailing
  // letter all give no period.
  const Case cases[] = {
      {nullptr, "", std::nullopt},
      {"30000000", "", std::chrono::seconds(30)},
      {"30000000", own_pid, std::chrono::seconds(30)},
      {"30000000", "1", std::nullopt},  // meant for another process
      {"0", "", std::nullopt},
      {"abc", "", std::nullopt},
      {"12x", "", std::nullopt},
  };
  for (const auto& c : cases) {
    // Each pass sets or clears both variables, so nothing carries over from the case before.
    if (c.usec) ::setenv("WATCHDOG_USEC", c.usec, 1); else ::unsetenv("WATCHDOG_USEC");
    if (!c.pid.empty()) ::setenv("WATCHDOG_PID", c.pid.c_str(), 1); else ::unsetenv("WATCHDOG_PID");
    EXPECT_EQ(WatchdogPeriod(), c.expected) << (c.usec ? c.usec : "(unset)") << " pid " << c.pid;
  }
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
}

}  // namespace
}  // namespace quorvel::platform
