#pragma once
// Pieces of a log line shared by the loggers and the tunnel's per-device files.
#include <string>

#include "common/log/log_level.h"

namespace quorvel::common {

// Whether a line of level `line` is written by a logger set to `setting`: stError lets only
// stError through, stWarning drops stDebug, stDebug lets everything through.
inline bool LevelPasses(TLogLevel setting, TLogLevel line) {
  switch (setting) {
    case TLogLevel::stError:
      return line == TLogLevel::stError;
    case TLogLevel::stWarning:
      return line != TLogLevel::stDebug;
    case TLogLevel::stDebug:
      return true;
  }
  return true;
}

// " Início do log (<version>) " centred between dashes, the middle one of the three lines a log
// file starts with in each run.
std::string BannerLine();

}  // namespace quorvel::common
