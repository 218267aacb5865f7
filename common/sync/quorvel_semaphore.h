#pragma once
// A lock of count one with a bounded wait: a thread that cannot enter in time gets an
// EExternalException naming the lock. Any thread may leave; an extra Leave changes nothing.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "common/sync/external_exception.h"
#include "platform/clock/clock.h"

namespace quorvel::common {

class TQuorvelSemaphore {
 public:
  static constexpr uint32_t kSemLimite = 4294967295u;  // waits without limit

  TQuorvelSemaphore(std::string_view nome, uint32_t tempo_timeout,
                    platform::Clock& clock = platform::RealClock());
  TQuorvelSemaphore(const TQuorvelSemaphore&) = delete;
  TQuorvelSemaphore& operator=(const TQuorvelSemaphore&) = delete;

  void Enter();
  void Leave();
  void Release() { Leave(); }

  const std::string& Nome() const { return nome_; }
  uint32_t TempoTimeout() const { return tempo_timeout_; }

 private:
  [[noreturn]] void GerarExcecao(std::string_view resultado) const;

  std::string nome_;
  uint32_t tempo_timeout_;
  platform::Clock& clock_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool livre_ = true;
};

// Enter on construction, Leave on destruction.
class SemaphoreGuard {
 public:
  explicit SemaphoreGuard(TQuorvelSemaphore& semaphore) : semaphore_(semaphore) { semaphore_.Enter(); }
  ~SemaphoreGuard() { semaphore_.Leave(); }
  SemaphoreGuard(const SemaphoreGuard&) = delete;
  SemaphoreGuard& operator=(const SemaphoreGuard&) = delete;

 private:
  TQuorvelSemaphore& semaphore_;
};

// The full name of a semaphore: the given name, "_" and the draw as five digits.
std::string SemaphoreName(std::string_view nome, int sorteio);

}  // namespace quorvel::common
