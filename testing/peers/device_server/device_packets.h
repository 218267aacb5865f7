#pragma once
// The text packets that the demo's simulated trackers send through the tunnel, as the stand-in
// device server reads them. The first two bytes give the kind: "[a" an alarm packet, "[p" a
// periodic position; fields are separated by ';', an alarm's own fields by ',' and its dynamic
// information texts by '/'. Times are GMT, written yyyymmddhhnnss.
//
//   [a<identifier>;<download 0|1>;<event>;<event>...
//      event: serial,code,time,latitude,longitude,speed,gps,sync,odometer,hourmeter,driver,i1/i2
//   [p<time>;<latitude>;<longitude>;<speed>;<direction>;<gps>;<cell>;<odometer m>;<hourmeter>;
//      <stopped 0|1>;<status 0|1>;<checksum>;<type>
//
// Odometer and hourmeter of an alarm may be empty; a position's odometer may be empty (unknown).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock/date_time.h"

namespace quorvel::testing::device_server {

inline constexpr std::string_view kAlarmCode = "[a";
inline constexpr std::string_view kPositionCode = "[p";
// Bounds of what one packet may hold.
inline constexpr std::size_t kMaxEvents = 2000;
inline constexpr std::size_t kMaxTexts = 32;

struct AlarmEvent {
  int32_t serial = 0;  // the 16-bit packet serial
  int32_t code = 0;
  platform::DateParts time_gmt;
  int32_t latitude = 0;
  int32_t longitude = 0;
  int32_t speed = 0;
  int32_t gps = 0;
  int32_t sync = 0;
  std::string odometer;   // decimal digits or empty
  std::string hourmeter;  // decimal digits or empty
  std::string driver;
  std::vector<std::string> texts;
  friend bool operator==(const AlarmEvent&, const AlarmEvent&) = default;
};

struct AlarmPacket {
  std::string identifier = "00";  // "00": the tracker itself; anything else an accessory
  bool download = false;          // the packet answers a download the server asked for
  std::vector<AlarmEvent> events;
  friend bool operator==(const AlarmPacket&, const AlarmPacket&) = default;
};

struct PositionPacket {
  platform::DateParts time_gmt;
  int32_t latitude = 0;
  int32_t longitude = 0;
  int32_t speed = 0;
  int32_t direction = 0;
  int32_t gps = 0;
  int32_t cell = 0;
  std::optional<int32_t> odometer_m;
  int32_t hourmeter = 0;
  bool stopped = false;
  bool status = false;
  int32_t checksum = 0;
  std::string type;
  friend bool operator==(const PositionPacket&, const PositionPacket&) = default;
};

// Both readers answer nothing and say why in `error` when the text breaks a rule.
std::optional<AlarmPacket> ReadAlarmPacket(std::string_view message, std::string& error);
std::optional<PositionPacket> ReadPositionPacket(std::string_view message, std::string& error);

// What the readers read back to an equal packet (texts must not hold the separators).
std::string WriteAlarmPacket(const AlarmPacket& packet);
std::string WritePositionPacket(const PositionPacket& packet);

}  // namespace quorvel::testing::device_server
