// The statistics packet check: numbered packets for newer firmware, the time rule for older.
#include <gtest/gtest.h>

#include "devicedb/processors/statistics_rules.h"

namespace quorvel::devicedb::test {
namespace {

platform::TDateTime At(int year, int month, int day, int hour) {
  return platform::TDateTime::FromParts({year, month, day, hour, 0, 0, 0});
}

TEST(StatisticsPacketCheck, NumberedPackets) {
  struct Case {
    const char* firmware;
    int32_t stored, received, versao;
    bool tipo_baixa, replicated, ok;
  };
  const Case cases[] = {
      {"h80", 42, 43, 0, false, false, true},
      {"h80", 42, 44, 0, false, false, false},
      {"h80", 42, 45, 0, false, false, false},
      {"h80", 42, 3, 0, true, false, true},      // a download answer
      {"h80", 42, 9, 0, false, true, true},      // replicated
      {"h80", 255, 1, 0, false, false, true},    // 8-bit numbers wrap at 255
      {"h80", 65535, 1, 5, false, false, true},  // format 5: 16-bit numbers
      {"h80", 255, 1, 5, false, false, false},
      {"h80", 65535, 1, 0, false, false, false},
      {"h80", -1, 0, 0, false, false, true},  // nothing stored yet
      {"h80", 99999, 100000, 0, false, false, true},
      {"h80", 800, 801, 5, false, false, true},
  };
  for (const Case& c : cases) {
    StatisticsPacket packet;
    packet.first_id = c.received;
    packet.first_versao = c.versao;
    packet.tipo_baixa = c.tipo_baixa;
    EXPECT_EQ(StatisticsPacketAccepted(packet, {c.firmware, c.stored, {}}, c.replicated), c.ok)
        << c.stored << " -> " << c.received;
  }
}

TEST(StatisticsPacketCheck, TimeRuleOfOlderFirmware) {
  struct Case {
    const char* name;
    platform::TDateTime before, now;
    int32_t interval;
    bool ok;
  };
  const Case cases[] = {
      {"next hour", At(2026, 5, 10, 13), At(2026, 5, 10, 14), 1, true},
      {"same hour", At(2026, 5, 10, 13), At(2026, 5, 10, 13), 1, false},
      {"gap", At(2026, 5, 10, 13), At(2026, 5, 10, 15), 1, false},
      {"midnight", At(2026, 5, 10, 23), At(2026, 5, 11, 0), 1, true},
      {"two hours over midnight", At(2026, 5, 10, 23), At(2026, 5, 11, 1), 2, false},
      {"new month", At(2026, 5, 31, 23), At(2026, 6, 1, 5), 1, true},
      {"new year", At(2026, 12, 31, 23), At(2027, 1, 1, 0), 1, false},
      {"two days later", At(2026, 5, 10, 13), At(2026, 5, 12, 14), 1, false},
      {"interval 0", At(2026, 5, 10, 13), At(2026, 5, 10, 20), 0, true},
      {"nothing stored", platform::TDateTime(), At(2026, 5, 10, 20), 1, true},
  };
  for (const Case& c : cases) {
    StatisticsPacket packet;
    packet.first_intervalo = c.interval;
    packet.first_gmt = c.now;
    EXPECT_EQ(StatisticsPacketAccepted(packet, {"h77", 5, c.before}, false), c.ok) << c.name;
  }
  StatisticsPacket answer;
  answer.tipo_baixa = true;
  answer.first_intervalo = 1;
  answer.first_gmt = At(2026, 5, 10, 20);
  EXPECT_TRUE(StatisticsPacketAccepted(answer, {"h77", 5, At(2026, 5, 10, 13)}, false));
}

}  // namespace
}  // namespace quorvel::devicedb::test
