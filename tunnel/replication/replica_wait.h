#pragma once
// The growing wait between attempts to create a replica's writer after failures: 2, 3, 5, 8,
// 13, 21 and then 30 minutes (1 minute each on a development machine).
#include <cstdint>
#include <optional>
#include <string>

#include "platform/clock/clock.h"

namespace quorvel::tunnel {

class TTempoEsperaRecriarReplicacao {
 public:
  // Schedules the first wait at once.
  TTempoEsperaRecriarReplicacao(platform::Clock& clock, bool development);

  // True when an attempt is allowed now; it then schedules the next one.
  bool Vencido();
  // The time of the next allowed attempt as "dd/mm/yyyy hh:nn:ss"; empty when not set.
  std::string DataHoraTexto() const;

  uint16_t Fator1() const { return fator1_; }
  uint16_t Fator2() const { return fator2_; }
  std::optional<platform::SystemTime> Vencimento() const { return vencimento_; }

 private:
  platform::Clock& clock_;
  bool development_;
  uint16_t fator1_ = 1;
  uint16_t fator2_ = 2;  // the next wait, in minutes
  std::optional<platform::SystemTime> vencimento_;
};

}  // namespace quorvel::tunnel
