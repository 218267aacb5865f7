#pragma once
// The command bytes the updater sends through the tunnel, and the size rule an image must meet
// before anything is written.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::firmware {

// Largest frame body (and largest "Mensagem" of a plain write) the device link can carry.
inline constexpr std::size_t kMaxFrameBody = 65535;

// `value` as exactly `width` big-endian bytes; std::out_of_range when it does not fit.
std::string BigEndian(uint64_t value, int width);

// The region text as its one byte ("6" gives 0x06); std::invalid_argument when it is no number
// from 0 to 255.
uint8_t RegionByte(std::string_view region);

// Why an image of `size` bytes cannot go to a device of `kind_code` ("00" tracking units), or
// nothing when it can. `long_length`: the tracking unit's program command carries a 4-byte length.
std::optional<std::string> ImageRefusal(std::string_view kind_code, bool long_length,
                                        std::size_t size);

namespace commands {

std::string ClearTelemetry();                 // 6B 1B
std::string ProgrammingModeOn();              // 6B 06 00
std::string ProgrammingModeOff();             // 6B 06 01
// 6B 07, region, offset 00 00, length (4 bytes with `long_length`, else 2), the image.
std::string ProgramTrackingUnit(uint8_t region, std::string_view image, bool long_length);
// 70 07, region, offset 00 00, length (2 bytes), the image.
std::string ProgramPeripheral(uint8_t region, std::string_view image);
// 70 05, image length (2 bytes).
std::string EndOfImage(std::size_t image_size);

}  // namespace commands

}  // namespace quorvel::firmware
