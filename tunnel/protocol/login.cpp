/*
 * Reads the fields of a device's login body and builds the answer that carries the password and
 * the clock. ParseLoginBody supplies the rollover flag that DeviceClockBytes takes, and the six
 * bytes it returns go into BuildLoginAnswer. TrafficHex then gives the loggable form of such an
 * answer's body. Everything is computed from the arguments, with no shared state.
 */
#include "tunnel/protocol/login.h"

#include <chrono>

namespace quorvel::tunnel {
namespace {

constexpr int64_t kMsPerHour = 3'600'000;
constexpr int64_t kMsPerDay = 86'400'000;

platform::TDateTime AddMonthsClamped(platform::TDateTime t, int months) {
  using namespace std::chrono;
  platform::DateParts p = t.ToParts();
  // Months are counted from year 0 so that the carry into years is a plain division. 29 February
  // 2000 plus 1200 months gives 25201, which is year 2100 and month 2; the day is then cut to 28,
  // as 2100 is no leap year.
  const int total = p.year * 12 + (p.month - 1) + months;
  p.year = total / 12;
  p.month = total % 12 + 1;
  const year_month_day_last last{year{p.year} / month{static_cast<unsigned>(p.month)} /
                                 std::chrono::last};
  const int last_day = static_cast<int>(static_cast<unsigned>(last.day()));
  if (p.day > last_day) p.day = last_day;
  return platform::TDateTime::FromParts(p);
}

}  // namespace

std::optional<LoginBody> ParseLoginBody(std::string_view body) {
  // Ten bytes are required: the two kind bytes and the serial. The ping and rollover fields are
  // optional, and each keeps its default when the body ends before it.
  if (ClassifyBody(body) != tmLogin || body.size() < 2 + kSerialLength) return std::nullopt;
  LoginBody login;
  login.serial = std::string(body.substr(2, kSerialLength));
  if (body.size() >= 11) login.ping_minutes = static_cast<unsigned char>(body[10]);
  if (body.size() >= 16)
    login.week_number_rollover = (static_cast<unsigned char>(body[15]) & 0x80) != 0;
  return login;
}

bool IsValidSerial(std::string_view serial) {
  if (serial.size() != kSerialLength) return false;
  for (char c : serial) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

platform::TDateTime AjustarWeekNumberRollover(platform::TDateTime t) {
  if (t.Value() <= 0) return t;
  // 7168 days are 1024 weeks, one turn of the GPS week counter. 15 November 2024 goes back to 1
  // April 2005 and then on to 1 April 2105. The added century also keeps the year byte, counted
  // from 2000, from going negative for dates that land before 2000.
  const auto shifted =
      platform::TDateTime::FromTotalMilliseconds(t.TotalMilliseconds() - 7168 * kMsPerDay);
  return AddMonthsClamped(shifted, 1200);
}

std::array<uint8_t, 6> DeviceClockBytes(platform::TDateTime local_now, const SummerWindow& window,
                                        bool week_number_rollover) {
  const bool inside = window.inicio < local_now && local_now < window.fim;
  // The hours are added to the total milliseconds so that they carry into the date: 22:30 outside
  // the window becomes 01:30 of the next day. The rollover shift comes after this, on the final
  // date.
  auto t = platform::TDateTime::FromTotalMilliseconds(local_now.TotalMilliseconds() +
                                                      (inside ? 2 : 3) * kMsPerHour);
  if (week_number_rollover) t = AjustarWeekNumberRollover(t);
  const platform::DateParts p = t.ToParts();
  return {static_cast<uint8_t>(p.year - 2000), static_cast<uint8_t>(p.month),
          static_cast<uint8_t>(p.day),         static_cast<uint8_t>(p.hour),
          static_cast<uint8_t>(p.minute),      static_cast<uint8_t>(p.second)};
}

Bytes BuildLoginAnswer(uint8_t login_rem, std::string_view password,
                       const std::array<uint8_t, 6>& clock) {
  Bytes frame;
  frame.reserve(kLoginAnswerSize);
  frame.push_back(kFrameMarker);
  frame.push_back(static_cast<char>(kTunnelOrigin));
  frame.push_back(static_cast<char>(login_rem));
  frame.push_back(0x00);
  // The length counts the password alone; the six clock bytes follow it uncounted, which makes 5 +
  // 8 + 6 = 19 bytes.
  frame.push_back(static_cast<char>(kPasswordLength));
  std::string pw(password.substr(0, kPasswordLength));
  // The password field has a fixed width: "ABC" gets five trailing spaces, and a longer text was
  // already cut to eight.
  pw.resize(kPasswordLength, ' ');
  frame.append(pw);
  for (uint8_t b : clock) frame.push_back(static_cast<char>(b));
  return frame;
}

std::string TrafficHex(std::string_view piece, bool is_login_answer) {
  std::string hex = HexUpper(piece);
  if (is_login_answer) {
    // Two digits per byte, so the first 16 are masked. The piece must start at the body, not at
    // the frame header, or the mask would cover the wrong bytes.
    for (std::size_t i = 0; i < kPasswordLength * 2 && i < hex.size(); ++i) hex[i] = '*';
  }
  return hex;
}

}  // namespace quorvel::tunnel
