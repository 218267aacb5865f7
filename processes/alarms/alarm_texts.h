#pragma once
// Time texts of the alarm logs.
#include <fmt/format.h>

#include <string>

#include "platform/clock/date_time.h"

namespace quorvel::processes {

// "hh:nn:ss.zzz"
inline std::string TimeOfDay(platform::TDateTime t) {
  const platform::DateParts p = t.ToParts();
  return fmt::format("{:02}:{:02}:{:02}.{:03}", p.hour, p.minute, p.second, p.millisecond);
}

}  // namespace quorvel::processes
