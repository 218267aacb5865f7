/*
 * One flag under a mutex is the whole lock: Enter waits until it is true and clears it, Leave sets
 * it and wakes a waiter. No owner is recorded, so a thread that enters twice with no Leave between
 * waits on itself.
 */
#include "common/sync/quorvel_semaphore.h"

#include <fmt/format.h>

#include "common/config/program_random.h"

namespace quorvel::common {

std::string SemaphoreName(std::string_view nome, int sorteio) {
  return fmt::format("{}_{:05d}", nome, sorteio);
}

TQuorvelSemaphore::TQuorvelSemaphore(std::string_view nome, uint32_t tempo_timeout,
                                     platform::Clock& clock)
    : nome_(SemaphoreName(nome, Random(100000))), tempo_timeout_(tempo_timeout), clock_(clock) {}

void TQuorvelSemaphore::Enter() {
  std::unique_lock lock(mutex_);
  if (tempo_timeout_ == kSemLimite) {
    cv_.wait(lock, [this] { return livre_; });
  } else if (!clock_.WaitFor(cv_, lock, platform::Milliseconds(tempo_timeout_),
                             [this] { return livre_; })) {
    GerarExcecao("WAIT_TIMEOUT");
  }
  // The wait returns with the mutex held again, so no second waiter can also find the flag true.
  livre_ = false;
}

void TQuorvelSemaphore::Leave() {
  {
    std::lock_guard lock(mutex_);
    if (livre_) return;
    livre_ = true;
  }
  // One wake is enough, since only one waiter can take the flag.
  cv_.notify_one();
}

void TQuorvelSemaphore::GerarExcecao(std::string_view resultado) const {
  throw EExternalException(fmt::format("TQuorvelSemaphore[{}].Enter[{}].Tempo({})", nome_,
                                       resultado, static_cast<int32_t>(tempo_timeout_)));
}

}  // namespace quorvel::common
