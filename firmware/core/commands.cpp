/*
 * Builds the byte strings of the update commands and checks beforehand that an image fits them.
 * BigEndian writes the offset and length fields of the program and end commands, and refuses a
 * number too large for its field instead of cutting it.
 */
#include "firmware/core/commands.h"

#include <fmt/format.h>

#include <charconv>
#include <stdexcept>

namespace quorvel::firmware {

std::string BigEndian(uint64_t value, int width) {
  // Width 8 skips the shift, because shifting a 64-bit value by 64 is undefined. In 2 bytes, 300
  // gives 01 2C, while 70000 leaves 1 after the shift and is refused.
  if (width < 1 || width > 8 || (width < 8 && value >> (8 * width) != 0))
    throw std::out_of_range(fmt::format("{} não cabe em {} bytes", value, width));
  std::string bytes(static_cast<std::size_t>(width), '\0');
  for (int i = width - 1; i >= 0; --i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xFF);
    value >>= 8;
  }
  return bytes;
}

uint8_t RegionByte(std::string_view region) {
  unsigned value = 0;
  const auto* end = region.data() + region.size();
  const auto [ptr, ec] = std::from_chars(region.data(), end, value);
  // Parsing as unsigned turns "-1" away, and the end test turns "6a" away.
  if (region.empty() || ec != std::errc() || ptr != end || value > 255)
    throw std::invalid_argument(fmt::format("Região inválida: \"{}\"", region));
  return static_cast<uint8_t>(value);
}

std::optional<std::string> ImageRefusal(std::string_view kind_code, bool long_length,
                                        std::size_t size) {
  if (size == 0) return "O arquivo de firmware está vazio";
  if (kind_code == "00") {
    // The bytes ahead of the image in ProgramTrackingUnit: command 2, region 1, offset 2, length 4
    // or 2. That leaves 65526 or 65528 bytes for the image.
    const std::size_t header = long_length ? 9 : 7;
    if (header + size > kMaxFrameBody)
      return fmt::format(
          "O arquivo tem {} bytes; para rastreadores o limite é {} bytes", size,
          kMaxFrameBody - header);
    return std::nullopt;
  }
  // Here the image alone is measured; 65535 is also the most the 2-byte length of
  // ProgramPeripheral and EndOfImage can hold.
  if (size > kMaxFrameBody)
    return fmt::format("O arquivo tem {} bytes; para periféricos o limite é {} bytes", size,
                       kMaxFrameBody);
  return std::nullopt;
}

namespace commands {

std::string ClearTelemetry() { return std::string("\x6B\x1B", 2); }
// The explicit length keeps the final zero byte, at which a plain literal would end.
std::string ProgrammingModeOn() { return std::string("\x6B\x06\x00", 3); }
std::string ProgrammingModeOff() { return std::string("\x6B\x06\x01", 3); }

std::string ProgramTrackingUnit(uint8_t region, std::string_view image, bool long_length) {
  std::string out("\x6B\x07", 2);
  out += static_cast<char>(region);
  out += BigEndian(0, 2);
  out += BigEndian(image.size(), long_length ? 4 : 2);
  out += image;
  return out;
}

std::string ProgramPeripheral(uint8_t region, std::string_view image) {
  std::string out("\x70\x07", 2);
  out += static_cast<char>(region);
  out += BigEndian(0, 2);
  out += BigEndian(image.size(), 2);
  out += image;
  return out;
}

std::string EndOfImage(std::size_t image_size) {
  return std::string("\x70\x05", 2) + BigEndian(image_size, 2);
}

}  // namespace commands

}  // namespace quorvel::firmware
