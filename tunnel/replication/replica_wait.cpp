/*
 * Spaces out retries with a Fibonacci-like wait, in minutes, capped at kLongestWaitMinutes. A true
 * answer from Vencido also books the next wait, so asking is not a neutral query.
 */
#include "tunnel/replication/replica_wait.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "platform/clock/date_time.h"

namespace quorvel::tunnel {

namespace {
constexpr uint16_t kLongestWaitMinutes = 30;
}

TTempoEsperaRecriarReplicacao::TTempoEsperaRecriarReplicacao(platform::Clock& clock,
                                                             bool development)
    : clock_(clock), development_(development) {
  Vencido();
}

bool TTempoEsperaRecriarReplicacao::Vencido() {
  const platform::SystemTime now = clock_.Now();
  // The due instant itself still counts as waiting.
  if (vencimento_ && now <= *vencimento_) return false;
  vencimento_ = now + std::chrono::minutes(fator2_);
  if (fator2_ < kLongestWaitMinutes) {
    if (development_) {
      fator2_ = 1;
    } else {
      // From 1 and 2 the pair becomes 2 and 3, then 3 and 5; after 13 and 21 the sum 34 is cut to
      // 30, where it stays.
      const uint16_t next = static_cast<uint16_t>(fator1_ + fator2_);
      fator1_ = fator2_;
      fator2_ = next;
    }
    fator2_ = std::min(fator2_, kLongestWaitMinutes);
  }
  return true;
}

std::string TTempoEsperaRecriarReplicacao::DataHoraTexto() const {
  if (!vencimento_) return {};
  const platform::DateParts p = platform::LocalParts(*vencimento_);
  return fmt::format("{:02}/{:02}/{:04} {:02}:{:02}:{:02}", p.day, p.month, p.year, p.hour,
                     p.minute, p.second);
}

}  // namespace quorvel::tunnel
