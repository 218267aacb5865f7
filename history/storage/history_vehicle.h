#pragma once
// One cached vehicle of a history worker with its device: the base record's running values plus
// what point storage carries from one point to the next (tape measure, engine-hour base,
// absolute odometer) and its own log.
#include <cstdint>
#include <memory>

#include "common/log/device_log_file.h"
#include "contracts/generated/Tarnwell_Intf.h"
#include "platform/clock/date_time.h"

namespace quorvel::history {

// Stored packet number meaning "no known number".
inline constexpr int32_t kNoPacket = 99999;

struct TVeiculoBaixaHistoricoLog : contracts::Tarnwell_Intf::TVeiculoBaixaHistorico {
  int32_t UltimoCodigoTrena = 0;
  int32_t CodigoTrenaAnterior = 0;
  int32_t UltimaTrena = 0;
  platform::TDateTime DataHoraTrena;
  platform::TDateTime DataHoraTrenaGMT;
  platform::TDateTime DataHoraBaseHorimetro;
  int32_t HorimetroBase = 0;  // seconds
  int64_t HodometroAbsoluto = 0;  // metres
  // The vehicle's own log, made at its first use; copies share it.
  std::shared_ptr<common::DeviceLogFile> Log;

  // Records a tape-measure reading; `keep_previous` makes `key` the previous one as well.
  void AtualizarInfoPacote(int32_t key, int32_t value, platform::TDateTime local,
                           platform::TDateTime gmt, bool keep_previous) {
    CodigoTrenaAnterior = keep_previous ? key : UltimoCodigoTrena;
    UltimoCodigoTrena = key;
    UltimaTrena = value;
    DataHoraTrena = local;
    DataHoraTrenaGMT = gmt;
  }
  bool PacoteAlterado() const { return UltimoCodigoTrena != CodigoTrenaAnterior; }
};

}  // namespace quorvel::history
