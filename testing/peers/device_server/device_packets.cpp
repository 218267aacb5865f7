/*
 * Converts alarm and position packets between their text form and structs. The readers check the
 * leading code, split the rest at ';' and validate field by field, returning no packet and a
 * reason in `error` at the first failure. Alarm events are split again at ',' and their texts at
 * '/'. The writers emit the same field order without validating, so a field added or moved has to
 * change in both directions.
 */
#include "testing/peers/device_server/device_packets.h"

#include <fmt/format.h>

#include <charconv>

namespace quorvel::testing::device_server {

namespace {

// Empty parts are kept, so "a,,b" gives three parts and empty text gives one empty part; the field
// counts checked by the readers depend on this. The parts are views into `text` and must not
// outlive it.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find(separator, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

bool ReadInt(std::string_view text, int32_t& value) {
  // Eleven characters is the length of "-2147483648", the longest 32-bit value without leading
  // zeros.
  if (text.empty() || text.size() > 11) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Checking the end pointer refuses trailing characters such as "12x"; a value beyond 32 bits
  // fails through the error code.
  return ec == std::errc() && end == text.data() + text.size();
}

bool ReadFlag(std::string_view text, bool& value) {
  if (text != "0" && text != "1") return false;
  value = text == "1";
  return true;
}

// Empty, or digits with an optional leading minus: what the alarm writer converts.
bool IsNumberText(std::string_view text) {
  if (text.empty()) return true;
  if (text.front() == '-') text.remove_prefix(1);
  // Refuses a lone minus. Eighteen digits at most keep the value within a signed 64-bit integer.
  if (text.empty() || text.size() > 18) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

bool ReadTime(std::string_view text, platform::DateParts& parts) {
  if (text.size() != 14) return false;
  // The digit check has to come before `number`, which subtracts '0' without looking.
  for (char c : text)
    if (c < '0' || c > '9') return false;
  auto number = [&](std::size_t at, std::size_t n) {
    int value = 0;
    for (std::size_t i = at; i < at + n; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  // Cuts fixed positions: "20261217120000" becomes 2026, 12, 17, 12, 0, 0, with milliseconds 0.
  parts = {number(0, 4), number(4, 2), number(6, 2), number(8, 2), number(10, 2), number(12, 2), 0};
  platform::TDateTime checked;
  return parts.year >= 1900 && platform::TDateTime::TryFromParts(parts, checked);
}

// The reverse of ReadTime: zero padding keeps the text at 14 characters for years of up to four
// digits.
std::string TimeText(const platform::DateParts& p) {
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", p.year, p.month, p.day, p.hour, p.minute,
                     p.second);
}

// Returns false so that a caller can set the reason and leave in one statement.
bool Fail(std::string& error, std::string text) {
  error = std::move(text);
  return false;
}

bool ReadEvent(std::string_view text, AlarmEvent& event, std::string& error) {
  const auto fields = Split(text, ',');
  if (fields.size() != 12)
    return Fail(error, fmt::format("an event has {} fields, not 12", fields.size()));
  // Pairs each integer member with the name used in its error message. The array below gives the
  // field each one is read from, entry by entry, so both must keep the same order: latitude is
  // third here and comes from field 3, because field 2 is the time.
  const struct {
    int32_t* target;
    const char* name;
  } numbers[] = {{&event.serial, "serial"},     {&event.code, "event code"},
                 {&event.latitude, "latitude"}, {&event.longitude, "longitude"},
                 {&event.speed, "speed"},       {&event.gps, "gps"},
                 {&event.sync, "sync"}};
  const std::size_t number_fields[] = {0, 1, 3, 4, 5, 6, 7};
  for (std::size_t i = 0; i < std::size(numbers); ++i)
    if (!ReadInt(fields[number_fields[i]], *numbers[i].target))
      return Fail(error, fmt::format("bad {}", numbers[i].name));
  if (event.serial < 0 || event.serial > 65535) return Fail(error, "serial outside 0..65535");
  if (!ReadTime(fields[2], event.time_gmt)) return Fail(error, "bad GMT time");
  if (!IsNumberText(fields[8])) return Fail(error, "bad odometer");
  if (!IsNumberText(fields[9])) return Fail(error, "bad hourmeter");
  // Odometer and hourmeter stay text, so an empty field remains distinct from "0".
  event.odometer = fields[8];
  event.hourmeter = fields[9];
  event.driver = fields[10];
  // Split would turn an empty field into one empty text; the test leaves the list empty instead.
  if (!fields[11].empty()) {
    const auto texts = Split(fields[11], '/');
    if (texts.size() > kMaxTexts) return Fail(error, "too many dynamic information texts");
    for (const auto t : texts) event.texts.emplace_back(t);
  }
  return true;
}

}  // namespace

std::optional<AlarmPacket> ReadAlarmPacket(std::string_view message, std::string& error) {
  if (!message.starts_with(kAlarmCode)) {
    error = "not an alarm packet";
    return std::nullopt;
  }
  const auto fields = Split(message.substr(kAlarmCode.size()), ';');
  // Guarantees that the identifier and flag exist, and keeps the subtraction of 2 in the event
  // count from wrapping below zero.
  if (fields.size() < 2) {
    error = "alarm packet without its header";
    return std::nullopt;
  }
  AlarmPacket packet;
  if (fields[0].size() != 2) {
    error = "bad device identifier";
    return std::nullopt;
  }
  packet.identifier = fields[0];
  if (!ReadFlag(fields[1], packet.download)) {
    error = "bad download flag";
    return std::nullopt;
  }
  // "[a00;1" alone is an empty packet: the answer to a download that found nothing.
  if (fields.size() - 2 > kMaxEvents) {
    error = "too many events";
    return std::nullopt;
  }
  for (std::size_t i = 2; i < fields.size(); ++i) {
    AlarmEvent event;
    std::string why;
    if (!ReadEvent(fields[i], event, why)) {
      // Events start at index 2, so i - 1 numbers them from 1 in the message.
      error = fmt::format("event {}: {}", i - 1, why);
      return std::nullopt;
    }
    // One bad event rejects the whole packet; events read before it are not returned.
    packet.events.push_back(std::move(event));
  }
  return packet;
}

std::optional<PositionPacket> ReadPositionPacket(std::string_view message, std::string& error) {
  if (!message.starts_with(kPositionCode)) {
    error = "not a position packet";
    return std::nullopt;
  }
  const auto f = Split(message.substr(kPositionCode.size()), ';');
  if (f.size() != 13) {
    error = fmt::format("a position has {} fields, not 13", f.size());
    return std::nullopt;
  }
  PositionPacket p;
  // The odometer is read into a local first because its field may be empty, which is valid, while
  // a negative value is not.
  int32_t odometer = 0;
  // The chain stops at the first field that fails, so the single error text below does not tell
  // which one it was.
  const bool ok = ReadTime(f[0], p.time_gmt) && ReadInt(f[1], p.latitude) &&
                  ReadInt(f[2], p.longitude) && ReadInt(f[3], p.speed) &&
                  ReadInt(f[4], p.direction) && ReadInt(f[5], p.gps) && ReadInt(f[6], p.cell) &&
                  (f[7].empty() || (ReadInt(f[7], odometer) && odometer >= 0)) &&
                  ReadInt(f[8], p.hourmeter) && ReadFlag(f[9], p.stopped) &&
                  ReadFlag(f[10], p.status) && ReadInt(f[11], p.checksum);
  if (!ok) {
    error = "bad position field";
    return std::nullopt;
  }
  // An empty field leaves the optional unset, so "no odometer" differs from an odometer of 0;
  // WritePositionPacket turns it back into an empty field.
  if (!f[7].empty()) p.odometer_m = odometer;
  p.type = f[12];
  return p;
}

std::string WriteAlarmPacket(const AlarmPacket& packet) {
  std::string out = fmt::format("{}{};{}", kAlarmCode, packet.identifier, packet.download ? 1 : 0);
  for (const auto& e : packet.events) {
    std::string texts;
    // The slash goes before every text but the first: "45" and "x" become "45/x", and no texts
    // give an empty last field.
    for (std::size_t i = 0; i < e.texts.size(); ++i) texts += (i ? "/" : "") + e.texts[i];
    // Each event brings its own leading ';', so a packet without events ends right after the
    // download flag, a form ReadAlarmPacket accepts.
    out += fmt::format(";{},{},{},{},{},{},{},{},{},{},{},{}", e.serial, e.code,
                       TimeText(e.time_gmt), e.latitude, e.longitude, e.speed, e.gps, e.sync,
                       e.odometer, e.hourmeter, e.driver, texts);
  }
  return out;
}

std::string WritePositionPacket(const PositionPacket& p) {
  // Writes the 13 fields that ReadPositionPacket counts; the flags go out as 1 or 0, the only
  // values ReadFlag takes.
  return fmt::format("{}{};{};{};{};{};{};{};{};{};{};{};{};{}", kPositionCode,
                     TimeText(p.time_gmt), p.latitude, p.longitude, p.speed, p.direction, p.gps,
                     p.cell, p.odometer_m ? std::to_string(*p.odometer_m) : std::string(),
                     p.hourmeter, p.stopped ? 1 : 0, p.status ? 1 : 0, p.checksum, p.type);
}

}  // namespace quorvel::testing::device_server
