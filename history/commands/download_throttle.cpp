/*
 * Keeps one entry per serial, holding the last granted code and start date and the moment when
 * that start is free again.
 */
#include "history/commands/download_throttle.h"

namespace quorvel::history {

bool DownloadThrottle::PermitirComandoBaixaHistorico(const std::string& serial, int32_t code,
                                                     platform::TDateTime start,
                                                     platform::TDateTime interval,
                                                     platform::TDateTime now) {
  auto found = entries_.find(serial);
  if (found == entries_.end()) {
    entries_[serial].Inicializar(code, start, interval, now);
    return true;
  }
  auto& entry = found->second;
  // With interval 0.5 granted at 45000.25, the same start is refused until 45000.75; another start
  // passes at once and renews the entry.
  if (now >= entry.ProximoPermitido || start != entry.DataSolicitada) {
    entry.Inicializar(code, start, interval, now);
    return true;
  }
  return false;
}

void DownloadThrottle::Finalizado(const std::string& serial, int32_t code, platform::TDateTime now) {
  auto found = entries_.find(serial);
  if (found != entries_.end()) found->second.VerificarLimite(code, now);
}

}  // namespace quorvel::history
