#pragma once
// Per device, whether a new history download may be asked for yet: the same start date is held
// back for the command definition's interval after it was asked for, unless the device reports
// that download finished (with its command's code or a later one). A different start date is
// always allowed.
#include <cstdint>
#include <map>
#include <string>

#include "platform/clock/date_time.h"

namespace quorvel::history {

struct TTemposComandosBaixaHistorico {
  platform::TDateTime DataSolicitada;
  platform::TDateTime Intervalo;  // fraction of a day
  platform::TDateTime ProximoPermitido;
  int32_t Codigo = 0;

  void Inicializar(int32_t code, platform::TDateTime start, platform::TDateTime interval,
                   platform::TDateTime now) {
    Codigo = code;
    DataSolicitada = start;
    Intervalo = interval;
    ProximoPermitido = platform::TDateTime(now.Value() + interval.Value());
  }
  void VerificarLimite(int32_t code, platform::TDateTime now) {
    if (code >= Codigo) ProximoPermitido = now;
  }
};

class DownloadThrottle {
 public:
  // True (and the entry renewed with `code`) when a download from `start` may be asked for now.
  bool PermitirComandoBaixaHistorico(const std::string& serial, int32_t code,
                                     platform::TDateTime start, platform::TDateTime interval,
                                     platform::TDateTime now);
  // The device's download with `code` finished.
  void Finalizado(const std::string& serial, int32_t code, platform::TDateTime now);

  std::size_t Size() const { return entries_.size(); }

 private:
  std::map<std::string, TTemposComandosBaixaHistorico> entries_;
};

}  // namespace quorvel::history
