#pragma once
// Date-time texts and spans of the history server's log lines and commands.
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "platform/clock/date_time.h"

namespace quorvel::history {

// "dd/mm/yyyy hh:nn:ss"
inline std::string DateText(platform::TDateTime t) {
  const auto p = t.ToParts();
  return fmt::format("{:02}/{:02}/{:04} {:02}:{:02}:{:02}", p.day, p.month, p.year, p.hour,
                     p.minute, p.second);
}

// "dd/mm/yyyy hh:nn"
inline std::string DateMinuteText(platform::TDateTime t) {
  const auto p = t.ToParts();
  return fmt::format("{:02}/{:02}/{:04} {:02}:{:02}", p.day, p.month, p.year, p.hour, p.minute);
}

// Whole seconds between two date-times, whichever comes first.
inline int64_t SecondsBetween(platform::TDateTime a, platform::TDateTime b) {
  const int64_t ms = a.TotalMilliseconds() - b.TotalMilliseconds();
  return (ms < 0 ? -ms : ms) / 1000;
}

// Cut to whole seconds (for comparing point times with the last stored one).
inline int64_t WholeSeconds(platform::TDateTime t) { return t.TotalMilliseconds() / 1000; }

inline platform::TDateTime Now(const platform::Clock& clock) {
  return platform::TDateTime::FromLocal(clock.Now());
}

}  // namespace quorvel::history
