#pragma once
// Whether a line of `nivel` passes a logger set to `ajuste`, so that costly lines (bodies) are
// built only when they will be written.
#include "common/log/log_level.h"

namespace quorvel::common {

constexpr bool NivelPassa(TLogLevel ajuste, TLogLevel nivel) {
  switch (ajuste) {
    case TLogLevel::stError:
      return nivel == TLogLevel::stError;
    case TLogLevel::stWarning:
      return nivel != TLogLevel::stDebug;
    case TLogLevel::stDebug:
      return true;
  }
  return true;
}

}  // namespace quorvel::common
