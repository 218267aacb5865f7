#include "common/broker/stomp_send_queue.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>

#include "testing/fake_clock.h"

namespace quorvel::common {
namespace {

bool Readable(int fd, int timeout_ms = 0) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) > 0 && (p.revents & POLLIN);
}

TItemStomp Item(std::string body) { return TItemStomp("", "T", "R", "F", std::move(body)); }

TEST(SendQueueConsumerWake, DescriptorWrittenOnlyWhileTheConsumerSleeps) {
  testing::FakeClock clock;
  StompSendQueue queue(100, clock);
  platform::StompWake& wake = queue.ConsumerWake();
  const int fd = wake.Fd();

  // Awake: items and wake-ups leave the descriptor alone.
  queue.Adicionar(Item("1"));
  queue.Acordar();
  EXPECT_FALSE(Readable(fd));
  // Items already queued: no sleep.
  EXPECT_FALSE(wake.Sleeping());
  EXPECT_FALSE(Readable(fd));
  uint64_t consumer = queue.Assumir(platform::Milliseconds{0});
  size_t had = 0;
  ASSERT_EQ(queue.Retirar(consumer, 10, had).size(), 1u);
  queue.Confirmar(consumer);

  // Asleep: the first item writes it, once; after the sleep it is empty again.
  for (const bool by_item : {true, false}) {
    SCOPED_TRACE(by_item ? "item" : "Acordar");
    ASSERT_TRUE(wake.Sleeping());
    if (by_item) {
      queue.Adicionar(Item("2"));
      queue.Adicionar(Item("3"));
    } else {
      queue.Acordar();
    }
    EXPECT_TRUE(Readable(fd));
    wake.Awake(true);
    EXPECT_FALSE(Readable(fd));
    if (by_item) {
      EXPECT_EQ(queue.Retirar(consumer, 10, had).size(), 2u);
      queue.Confirmar(consumer);
    }
  }
  // A sleep that ended on its own leaves nothing behind for the next one.
  ASSERT_TRUE(wake.Sleeping());
  wake.Awake(false);
  queue.Adicionar(Item("4"));
  EXPECT_FALSE(Readable(fd));
}

TEST(SendQueueConsumerWake, NoItemIsLeftWithTheConsumerAsleep) {
  // A producer that queues each item only once the one before has been taken, racing a consumer
  // that sleeps whenever the queue looks empty: a lost wake-up would leave the consumer asleep
  // with an item queued until the bound of its sleep.
  testing::FakeClock clock;
  StompSendQueue queue(1000, clock);
  platform::StompWake& wake = queue.ConsumerWake();
  constexpr size_t kItems = 3000;
  std::atomic<size_t> taken{0};
  std::atomic<bool> missed{false};
  std::jthread producer([&] {
    for (size_t i = 0; i < kItems && !missed; ++i) {
      queue.Adicionar(Item(std::to_string(i)));
      while (taken.load() <= i && !missed) std::this_thread::yield();
    }
  });
  const uint64_t consumer = queue.Assumir(platform::Milliseconds{0});
  while (taken < kItems && !missed) {
    size_t had = 0;
    const auto items = queue.Retirar(consumer, 64, had);
    for (const auto& item : items) ASSERT_EQ(item.MensagemEnviada, std::to_string(taken++));
    if (!items.empty()) queue.Confirmar(consumer);
    if (taken == kItems || !wake.Sleeping()) continue;
    const bool woken = Readable(wake.Fd(), 5000);
    wake.Awake(woken);
    if (!woken && queue.Tamanho() > 0) missed = true;
  }
  EXPECT_FALSE(missed);
  EXPECT_EQ(taken, kItems);
}

}  // namespace
}  // namespace quorvel::common
