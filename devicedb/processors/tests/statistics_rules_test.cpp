// The statistics packet check: numbered packets for newer firmware, the time rule for older.
#include <gtest/gtest.h>

#include "devicedb/processors/statistics_rules.h"

namespace quorvel::devicedb::test {
namespace {

// Minutes, seconds and milliseconds stay zero, so the time cases below differ only in date and
// hour.
platform::TDateTime At(int year, int month, int day, int hour) {
  return platform::TDateTime::FromParts({year, month, day, hour, 0, 0, 0});
}

// For this firmware the check goes by packet number: the received number must follow the stored
// one, so 42 accepts 43 and refuses 44. A download answer or a replicated packet passes with any
// number shown here, even a lower one such as 3 after 42.
TEST(StatisticsPacketCheck, NumberedPackets) {
  struct Case {
    const char* firmware;
    int32_t stored, received, versao;
    bool tipo_baixa, replicated, ok;
  };
  // The format decides where the count wraps, and it wraps to 1, not to 0. In format 5 a stored
  // 255 is an ordinary number, so 1 is refused after it and the wrap comes at 65535; in format 0
  // it is the other way round.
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
    // The braces hold the firmware, the last stored number and the last stored time. The time is
    // left at its default because these cases are settled by the numbers.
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
  // Within a day the hour must advance by exactly the interval: 13 to 14 passes with interval 1,
  // 13 to 15 does not. Midnight passes from 23 to 0 with interval 1, but 23 to 1 with interval 2
  // is refused. A new month accepts 23 to 5, while a new year refuses even the adjacent hour.
  // Interval 0 or no stored time lifts the rule.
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
  // The jump from 13 to 20 with interval 1 breaks the hour rule, so it is the download flag alone
  // that lets this packet through.
  StatisticsPacket answer;
  answer.tipo_baixa = true;
  answer.first_intervalo = 1;
  answer.first_gmt = At(2026, 5, 10, 20);
  EXPECT_TRUE(StatisticsPacketAccepted(answer, {"h77", 5, At(2026, 5, 10, 13)}, false));
}

TEST(StatisticsStorage, NumberKeptAfterAPacket) {
  struct Case {
    int32_t stored;
    bool tipo_baixa;
    int32_t last_id, last_versao, kept;
  };
  // An ordinary packet leaves its own last number as the stored one, even when that is lower, as
  // with 255 followed by 9. Only a download depends on the format: last number 7 is kept as 0 in
  // format 3 and as 7 in format 5.
  const Case cases[] = {
      {41, false, 42, 3, 42},
      {10, true, 7, 3, 0},      // a download of 8-bit numbers starts the count again
      {10, true, 7, 5, 7},      // format 5 keeps the downloaded number
      {255, false, 1, 3, 1},    // right after the 8-bit wrap
      {65535, false, 1, 5, 1},  // right after the 16-bit wrap
      {255, false, 9, 5, 9},
      {-1, false, 0, 3, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(StatisticsNumberToKeep(c.stored, c.tipo_baixa, c.last_id, c.last_versao), c.kept)
        << c.stored << " " << c.last_id;
}

TEST(StatisticsStorage, RecordTimeAgainstTheLastStored) {
  // Times are compared by whole seconds: 10:00:00.700 equals 10:00:00.000, while one second either
  // way is Earlier or Later.
  const platform::TDateTime stored = platform::TDateTime::FromParts({2026, 5, 14, 10, 0, 0, 0});
  const platform::TDateTime same_second =
      platform::TDateTime::FromParts({2026, 5, 14, 10, 0, 0, 700});
  const platform::TDateTime second_before =
      platform::TDateTime::FromParts({2026, 5, 14, 9, 59, 59, 0});
  const platform::TDateTime second_after =
      platform::TDateTime::FromParts({2026, 5, 14, 10, 0, 1, 0});
  EXPECT_EQ(CompareRecordTime(same_second, stored), RecordTime::Equal);
  EXPECT_EQ(CompareRecordTime(second_before, stored), RecordTime::Earlier);
  EXPECT_EQ(CompareRecordTime(second_after, stored), RecordTime::Later);
  EXPECT_TRUE(EqualTimeRecordKept(true, "F"));
  EXPECT_FALSE(EqualTimeRecordKept(true, "T"));
  EXPECT_FALSE(EqualTimeRecordKept(false, "F"));
  EXPECT_FALSE(EqualTimeRecordKept(true, ""));  // the previous type is unknown
}

TEST(StatisticsStorage, OdometerPartsAgainstThePreviousRow) {
  struct Case {
    int64_t metres, previous_km, previous_sobra;
    int64_t km, sobra, parcial, parcial_sobra;
    bool backwards;
  };
  // The partial distance is the difference in metres split into kilometres and rest, not a
  // subtraction field by field. From 1500 km 900 m to 1502100 m it is 1200 m, so 1 and 200, not 2
  // and -800. A negative difference gives both parts a negative sign or zero: 998000 - 1000500 =
  // -2500 becomes -2 and -500, and sets backwards.
  const Case cases[] = {
      {1500700, 1500, 900, 1500, 700, 0, -200, true},
      {1502100, 1500, 900, 1502, 100, 1, 200, false},
      {1500900, 1500, 900, 1500, 900, 0, 0, false},
      {0, 0, 0, 0, 0, 0, 0, false},
      {998000, 1000, 500, 998, 0, -2, -500, true},
  };
  for (const Case& c : cases) {
    const StatisticsOdometer odometer =
        StatisticsOdometerOf(c.metres, c.previous_km, c.previous_sobra);
    EXPECT_EQ(odometer.hodometro, c.km) << c.metres;
    EXPECT_EQ(odometer.sobra, c.sobra) << c.metres;
    EXPECT_EQ(odometer.parcial, c.parcial) << c.metres;
    EXPECT_EQ(odometer.parcial_sobra, c.parcial_sobra) << c.metres;
    EXPECT_EQ(odometer.backwards, c.backwards) << c.metres;
  }
}

TEST(StatisticsStorage, RetainingCommitsEveryFiveHundredRecords) {
  // Index 0 is a multiple of 500 too, but must not trigger a commit before anything has been
  // processed.
  for (std::size_t index : {std::size_t{0}, std::size_t{1}, std::size_t{499}, std::size_t{501}})
    EXPECT_FALSE(RetainingCommitAfter(index)) << index;
  for (std::size_t index : {std::size_t{500}, std::size_t{1000}, std::size_t{4500}})
    EXPECT_TRUE(RetainingCommitAfter(index)) << index;
}

}  // namespace
}  // namespace quorvel::devicedb::test
