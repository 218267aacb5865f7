// The packet test of history batches.
#include <gtest/gtest.h>

#include "history/workers/packet_rules.h"

namespace quorvel::history {
namespace {

// Version 0 has two wraps, 127 to 1 and 255 to 0, yet 127 to 128 also passes; version 1 wraps only
// after 65535, and version 2 refuses even 10 to 11. With no stored packet, or -1, only a complete
// batch is accepted.
TEST(PacketRulesTest, BatchesWithPoints) {
  struct Case {
    int32_t stored, received, version;
    bool complete, accepted;
  };
  const Case cases[] = {
      {126, 127, 0, false, true},     {127, 1, 0, false, true},
      {127, 128, 0, false, true},     {255, 0, 0, false, true},
      {10, 12, 0, false, false},      {127, 0, 0, false, false},
      {65535, 0, 1, false, true},     {65534, 65535, 1, false, true},
      {127, 1, 1, false, false},      {10, 11, 2, false, false},
      {kNoPacket, 0, 0, false, false}, {kNoPacket, 5, 0, true, true},
      {-1, 0, 0, false, false},       {-1, 0, 0, true, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PacketFollows(c.stored, c.received, c.version, c.complete), c.accepted)
        << c.stored << " -> " << c.received << " v" << c.version;
}

// The 8-bit wraps hold here too. With nothing stored, the received number must be -1; the plain
// successor kNoPacket + 1 is refused.
TEST(PacketRulesTest, BatchesWithoutPoints) {
  struct Case {
    int32_t stored, received;
    bool accepted;
  };
  const Case cases[] = {
      {10, 11, true},  {10, 12, false}, {127, 1, true},         {255, 0, true},
      {kNoPacket, -1, true}, {kNoPacket, 0, false}, {kNoPacket, kNoPacket + 1, false},
      {65535, 0, false},  // no 16-bit rule here
  };
  for (const auto& c : cases)
    EXPECT_EQ(EmptyPacketFollows(c.stored, c.received), c.accepted)
        << c.stored << " -> " << c.received;
}

}  // namespace
}  // namespace quorvel::history
