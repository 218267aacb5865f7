/*
 * Converts between calendar fields, TDateTime day counts, whole milliseconds since 1899-12-30 and
 * system instants. Fields become a day count through TryFromParts; the way back goes through
 * TotalMilliseconds, so the splitting is done on integers. Before the epoch the two scales differ:
 * a day count's fraction still adds time, while milliseconds simply run backwards.
 */
#include "platform/clock/date_time.h"

#include <chrono>
#include <cmath>

namespace quorvel::platform {
namespace {

constexpr int64_t kMsPerDay = 86'400'000;

// Days from 1899-12-30 to the civil date (proleptic Gregorian).
int64_t DaysFromEpoch(int y, int m, int d) {
  using namespace std::chrono;
  const sys_days date = year{y} / month{static_cast<unsigned>(m)} / day{static_cast<unsigned>(d)};
  const sys_days epoch = year{1899} / December / day{30};
  return (date - epoch).count();
}

}  // namespace

bool TDateTime::TryFromParts(const DateParts& p, TDateTime& out) {
  using namespace std::chrono;
  // out stays untouched when the fields are refused; ymd.ok() catches dates such as 30 February.
  const year_month_day ymd{year{p.year}, month{static_cast<unsigned>(p.month)},
                           day{static_cast<unsigned>(p.day)}};
  if (!ymd.ok() || p.hour < 0 || p.hour > 23 || p.minute < 0 || p.minute > 59 || p.second < 0 ||
      p.second > 59 || p.millisecond < 0 || p.millisecond > 999)
    return false;
  const int64_t ms_of_day = ((p.hour * 60LL + p.minute) * 60 + p.second) * 1000 + p.millisecond;
  const int64_t days = DaysFromEpoch(p.year, p.month, p.day);
  // Before the epoch the fraction still counts forwards from the day's start (Delphi rule).
  const double frac = static_cast<double>(ms_of_day) / kMsPerDay;
  // 1899-12-29 06:00 has days -1 and frac 0.25, so it becomes -1.25, not -0.75.
  out = TDateTime(days >= 0 ? days + frac : days - frac);
  return true;
}

TDateTime TDateTime::FromParts(const DateParts& parts) {
  TDateTime result;
  // An invalid date leaves result at 0.0, which also stands for 1899-12-30 00:00.
  TryFromParts(parts, result);
  return result;
}

int64_t TDateTime::TotalMilliseconds() const {
  // -1.25 splits into whole -1 and frac 0.25, giving -86,400,000 + 21,600,000 = -64,800,000.
  const double whole = std::trunc(days_);
  const double frac = std::fabs(days_ - whole);
  const int64_t day_ms = static_cast<int64_t>(std::llround(frac * kMsPerDay));
  const int64_t days = static_cast<int64_t>(whole);
  // Negative values: the day part counts backwards, the time of day forwards.
  return days >= 0 ? days * kMsPerDay + day_ms : days * kMsPerDay + day_ms;
}

TDateTime TDateTime::FromTotalMilliseconds(int64_t ms) {
  int64_t days = ms / kMsPerDay;
  int64_t rest = ms % kMsPerDay;
  // Division truncates towards zero: -64,800,000 first gives day 0 with a negative rest, then day
  // -1 with 21,600,000, hence -1.25.
  if (rest < 0) {
    rest += kMsPerDay;
    days -= 1;
  }
  const double frac = static_cast<double>(rest) / kMsPerDay;
  return TDateTime(days >= 0 ? days + frac : days - frac);
}

DateParts TDateTime::ToParts() const {
  using namespace std::chrono;
  // Rounding comes before splitting, so a time less than half a millisecond before midnight moves
  // to the next day instead of yielding 1000 milliseconds.
  const int64_t total = TotalMilliseconds();
  int64_t days = total / kMsPerDay;
  int64_t ms_of_day = total % kMsPerDay;
  if (ms_of_day < 0) {
    ms_of_day += kMsPerDay;
    days -= 1;
  }
  const sys_days date = sys_days{year{1899} / December / day{30}} + std::chrono::days{days};
  const year_month_day ymd{date};
  DateParts p;
  p.year = static_cast<int>(ymd.year());
  p.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  p.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  p.hour = static_cast<int>(ms_of_day / 3'600'000);
  p.minute = static_cast<int>(ms_of_day / 60'000 % 60);
  p.second = static_cast<int>(ms_of_day / 1000 % 60);
  p.millisecond = static_cast<int>(ms_of_day % 1000);
  return p;
}

DateParts LocalParts(SystemTime instant) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(instant.time_since_epoch()).count();
  int64_t secs = ms / 1000;
  int64_t rest = ms % 1000;
  // One millisecond before 1970 is -1, which becomes second -1 plus 999 milliseconds, so the field
  // stays within 0 to 999.
  if (rest < 0) {
    rest += 1000;
    secs -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  return DateParts{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                   tm.tm_min,         tm.tm_sec,     static_cast<int>(rest)};
}

TDateTime TDateTime::FromLocal(SystemTime instant) { return FromParts(LocalParts(instant)); }

SystemTime TDateTime::ToSystemTimeFromLocal() const {
  const DateParts p = ToParts();
  std::tm tm{};
  tm.tm_year = p.year - 1900;
  tm.tm_mon = p.month - 1;
  tm.tm_mday = p.day;
  tm.tm_hour = p.hour;
  tm.tm_min = p.minute;
  tm.tm_sec = p.second;
  // Makes mktime decide from the zone's rules whether daylight saving applies.
  tm.tm_isdst = -1;
  const std::time_t t = mktime(&tm);
  return std::chrono::system_clock::from_time_t(t) + std::chrono::milliseconds(p.millisecond);
}

}  // namespace quorvel::platform
