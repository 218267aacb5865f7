/*
 * Checks the semaphore's name, its bounded and unlimited waits, and how Leave behaves from another
 * thread or when repeated. In the timed cases a second thread blocks in Enter, and the fake clock
 * moves only once that wait is registered, so the expiry falls on an exact millisecond.
 */
#include "common/sync/quorvel_semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "testing/fake_clock.h"

namespace quorvel::common {
namespace {

using std::chrono::milliseconds;

TEST(QuorvelSemaphoreTest, NameCarriesFiveRandomDigits) {
  TQuorvelSemaphore semaphore("scAcessoListaStomp", 1500);
  EXPECT_TRUE(std::regex_match(semaphore.Nome(), std::regex("scAcessoListaStomp_\\d{5}")))
      << semaphore.Nome();
  EXPECT_EQ(SemaphoreName("scAcessoListaStomp", 42), "scAcessoListaStomp_00042");
  EXPECT_EQ(SemaphoreName("x", 99999), "x_99999");
}

TEST(QuorvelSemaphoreTest, SecondEnterRaisesAfterTheTimeOut) {
  testing::FakeClock clock;
  TQuorvelSemaphore semaphore("scAcessoListaStomp", 1500, clock);
  semaphore.Enter();
  std::string message;
  std::jthread other([&] {
    try {
      semaphore.Enter();
    } catch (const EExternalException& e) {
      message = e.what();
    }
  });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(milliseconds(1499));
  EXPECT_EQ(clock.Waiters(), 1);
  clock.Advance(milliseconds(1));
  // Joining first makes the other thread's write to message complete before it is read.
  other.join();
  EXPECT_EQ(message, "TQuorvelSemaphore[" + semaphore.Nome() + "].Enter[WAIT_TIMEOUT].Tempo(1500)");
  // The failed wait took nothing: the holder still leaves and a new Enter succeeds.
  semaphore.Leave();
  EXPECT_NO_THROW(semaphore.Enter());
}

TEST(QuorvelSemaphoreTest, AnyThreadMayLeave) {
  testing::FakeClock clock;
  TQuorvelSemaphore semaphore("s", 1500, clock);
  semaphore.Enter();
  // The join ends Leave before the next Enter, which would otherwise wait on a clock nobody
  // advances.
  std::jthread([&] { semaphore.Leave(); }).join();
  EXPECT_NO_THROW(semaphore.Enter());
}

TEST(QuorvelSemaphoreTest, ExtraLeaveKeepsTheCountAtOne) {
  testing::FakeClock clock;
  TQuorvelSemaphore semaphore("s", 10, clock);
  // If these two calls added up, the second Enter below would succeed instead of waiting.
  semaphore.Leave();
  semaphore.Leave();
  semaphore.Enter();
  std::jthread other([&] { EXPECT_THROW(semaphore.Enter(), EExternalException); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(milliseconds(10));
}

TEST(QuorvelSemaphoreTest, UnlimitedTimeOutWaitsUntilFree) {
  testing::FakeClock clock;
  TQuorvelSemaphore semaphore("s", TQuorvelSemaphore::kSemLimite, clock);
  semaphore.Enter();
  std::atomic<bool> entered{false};
  std::jthread other([&] {
    semaphore.Enter();
    entered = true;
  });
  // 60 days is more than 4294967295 ms (about 49.7 days), so a limit wrongly taken as a duration
  // would have expired here.
  clock.Advance(std::chrono::hours(24 * 60));
  // The unlimited wait bypasses the clock and cannot be awaited there, so a real pause gives the
  // thread time to block.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(entered.load());
  semaphore.Leave();
  other.join();
  EXPECT_TRUE(entered.load());
}

}  // namespace
}  // namespace quorvel::common
