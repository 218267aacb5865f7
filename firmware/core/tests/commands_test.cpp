/*
 * Pins the exact bytes of the device commands and the image sizes that are accepted. The builders
 * in `commands` are compared with literal byte strings made by Bytes, at lengths that show byte
 * order and field width. Sizes are tried on both sides of each limit, because a builder throws for
 * a length its field cannot hold while ImageRefusal reports a misfit as a value beforehand.
 */
#include "firmware/core/commands.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quorvel::firmware {
namespace {

// Taking ints lets a test write 0x00 or values above 0x7F without a narrowing error or a cut at
// the zero.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

TEST(FirmwareCommands, LengthFieldsAreBigEndianOfTheirWidth) {
  const std::string image(300, 'x');
  const std::string peripheral = commands::ProgramPeripheral(6, image);
  // 300 is 01 2C; the two zero bytes before it are the offset.
  EXPECT_EQ(peripheral.substr(0, 7), Bytes({0x70, 0x07, 0x06, 0x00, 0x00, 0x01, 0x2C}));
  EXPECT_EQ(peripheral.size(), 7u + 300u);
  EXPECT_EQ(commands::ProgramTrackingUnit(6, image, false).substr(0, 7),
            Bytes({0x6B, 0x07, 0x06, 0x00, 0x00, 0x01, 0x2C}));
  EXPECT_EQ(commands::EndOfImage(300), Bytes({0x70, 0x05, 0x01, 0x2C}));

  const std::string large(70000, 'y');
  const std::string long_mode = commands::ProgramTrackingUnit(6, large, true);
  // The long form widens both fields: a 2-byte offset and a 4-byte length became 9 header bytes
  // with 70000 as 00 01 11 70.
  EXPECT_EQ(long_mode.substr(0, 9), Bytes({0x6B, 0x07, 0x06, 0x00, 0x00, 0x00, 0x01, 0x11, 0x70}));
  EXPECT_EQ(long_mode.substr(9), large);
  // A 2-byte field never carries a length it cannot hold.
  EXPECT_THROW(commands::ProgramPeripheral(6, large), std::out_of_range);
  EXPECT_THROW(commands::ProgramTrackingUnit(6, large, false), std::out_of_range);
  EXPECT_THROW(commands::EndOfImage(70000), std::out_of_range);
}

TEST(FirmwareCommands, FixedCommands) {
  EXPECT_EQ(commands::ClearTelemetry(), Bytes({0x6B, 0x1B}));
  EXPECT_EQ(commands::ProgrammingModeOn(), Bytes({0x6B, 0x06, 0x00}));
  EXPECT_EQ(commands::ProgrammingModeOff(), Bytes({0x6B, 0x06, 0x01}));
  EXPECT_EQ(RegionByte("6"), 6);
  // 256 is the first value that no longer fits in one byte.
  EXPECT_THROW(RegionByte("256"), std::invalid_argument);
  EXPECT_THROW(RegionByte(""), std::invalid_argument);
  EXPECT_THROW(RegionByte("6a"), std::invalid_argument);
}

TEST(FirmwareCommands, ImagesThatDoNotFitAreRefused) {
  struct Case {
    const char* kind;
    bool long_length;
    std::size_t size;
    bool refused;
  };
  // A frame holds 65535 bytes in all: 65528 + 7 and 65526 + 9 both fill it exactly, and one byte
  // more is refused.
  const Case cases[] = {
      {"10", false, 65535, false}, {"10", false, 65536, true},  // peripheral: 2-byte length
      {"00", false, 65528, false}, {"00", false, 65529, true},  // 7 header bytes in one frame
      {"00", true, 65526, false},  {"00", true, 65527, true},   // 9 header bytes in one frame
      {"00", true, 70000, true},   {"12", false, 0, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ImageRefusal(c.kind, c.long_length, c.size).has_value(), c.refused)
        << c.kind << " " << c.long_length << " " << c.size;
}

}  // namespace
}  // namespace quorvel::firmware
