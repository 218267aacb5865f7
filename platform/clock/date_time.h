#pragma once
// TDateTime: the day count since 1899-12-30, with the time of day as the fraction, as the
// stored data and the broker bodies carry it. Conversions round to the millisecond first.
#include <cstdint>
#include <ctime>
#include <string>

#include "platform/clock/clock.h"

namespace quorvel::platform {

struct DateParts {
  int year = 1899, month = 12, day = 30, hour = 0, minute = 0, second = 0, millisecond = 0;
  friend bool operator==(const DateParts&, const DateParts&) = default;
};

class TDateTime {
 public:
  constexpr TDateTime() = default;
  constexpr explicit TDateTime(double days) : days_(days) {}

  constexpr double Value() const { return days_; }
  static TDateTime FromParts(const DateParts& parts);
  static bool TryFromParts(const DateParts& parts, TDateTime& out);  // false for an invalid date
  DateParts ToParts() const;

  // Local time of a wall-clock instant (process time zone), and back.
  static TDateTime FromLocal(SystemTime instant);
  SystemTime ToSystemTimeFromLocal() const;

  // Milliseconds since 1899-12-30 00:00, rounded.
  int64_t TotalMilliseconds() const;
  static TDateTime FromTotalMilliseconds(int64_t ms);

  friend constexpr bool operator==(TDateTime a, TDateTime b) { return a.days_ == b.days_; }
  friend constexpr auto operator<=>(TDateTime a, TDateTime b) { return a.days_ <=> b.days_; }

 private:
  double days_ = 0.0;
};

// Broken-down local time of an instant, with milliseconds.
DateParts LocalParts(SystemTime instant);

}  // namespace quorvel::platform
