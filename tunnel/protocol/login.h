#pragma once
// The device login body, the serial rule and the 19-byte login answer with the device clock.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock/date_time.h"
#include "tunnel/protocol/frame.h"

namespace quorvel::tunnel {

inline constexpr std::size_t kSerialLength = 8;
inline constexpr std::size_t kPasswordLength = 8;
inline constexpr std::size_t kLoginAnswerSize = 19;
// A login is relayed whole as one message, so its body is at most one read piece; a longer
// first frame is refused before anything is set aside for it.
inline constexpr std::size_t kMaxLoginBodySize = kReadPieceSize;

struct LoginBody {
  std::string serial;                 // body bytes 3 to 10
  int ping_minutes = 0;               // body byte 11 (0 when the body is shorter)
  bool week_number_rollover = false;  // bit 7 of body byte 16
};

// The fields of a login body (kind tmLogin with at least the 10 bytes up to the serial).
std::optional<LoginBody> ParseLoginBody(std::string_view body);

// A serial names folders and files: exactly 8 characters from [A-Za-z0-9_-].
bool IsValidSerial(std::string_view serial);

// Summer-time window of the login clock: strict on both ends.
struct SummerWindow {
  platform::TDateTime inicio;
  platform::TDateTime fim;
};

// Shifts a date for a device whose dates suffer the GPS week-number rollover: 7168 days back,
// then the same calendar date and time 100 years later. Dates at or below 0 do not change.
platform::TDateTime AjustarWeekNumberRollover(platform::TDateTime t);

// The six clock bytes for the device: local time + 2 h inside the window, else + 3 h.
std::array<uint8_t, 6> DeviceClockBytes(platform::TDateTime local_now, const SummerWindow& window,
                                        bool week_number_rollover);

// "t", 0x01, the login frame's Rem, length 8, the password, the six clock bytes.
Bytes BuildLoginAnswer(uint8_t login_rem, std::string_view password,
                       const std::array<uint8_t, 6>& clock);

// Hexadecimal of a written body for the traffic lines; the password that opens a login
// answer's body is masked.
std::string TrafficHex(std::string_view body, bool is_login_answer);

}  // namespace quorvel::tunnel
