// The version-2 alarm writer's packet sequence check, event identifier and odometer conversion.
#include <gtest/gtest.h>

#include <stdexcept>

#include "devicedb/writers/alarm_packets.h"

namespace quorvel::devicedb {
namespace {

using contracts::Tarnwell_Intf::TVeiculoBaixaHistorico;

// PacoteEmSequencia compares the last serial stored for a device with the first serial of a new
// packet. An equal serial or the next one passes, and anything else is refused.
TEST(AlarmPacketsTest, PacketSerialSequence) {
  struct Case {
    int32_t stored, first;
    bool store;
  };
  // The rows {0, 1} and {-1, 1} differ on purpose: a stored 0 lets packet 1 in, while -1 refuses
  // it.
  const Case cases[] = {
      {65535, 1, true},   // the device goes on with 1 after 65535
      {65535, 0, false},  // 0 is never sent: a gap
      {100, 100, true},   // the same packet again
      {100, 101, true},
      {100, 102, false},  // one packet missing
      {100, 99, false},   // an older packet
      {65534, 65535, true},
      {-1, 1, false},     // nothing stored for the device yet
      {0, 1, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PacoteEmSequencia(c.stored, c.first), c.store) << c.stored << " -> " << c.first;
}

// Two digits is a minimum width, not a fixed one: 5 is padded to 05, while 123 keeps its third
// digit.
TEST(AlarmPacketsTest, EventIdentifierHasTwoDigitsAtLeast) {
  EXPECT_EQ(EventIdentifier(5), "05");
  EXPECT_EQ(EventIdentifier(0), "00");
  EXPECT_EQ(EventIdentifier(123), "123");
}

TEST(AlarmPacketsTest, OdometerConversion) {
  TVeiculoBaixaHistorico calibrated;
  calibrated.Calibracao_HodometroCalibrado = "T";
  TVeiculoBaixaHistorico with_factor;
  with_factor.Calibracao_FatorCalibragem = 2.5;
  with_factor.Calibracao_Hodometro = 1000;
  with_factor.Calibracao_PulsosAcumulados = 500;
  // Left at its defaults, with neither the calibrated flag nor a factor, so it takes the path that
  // sets factor_missing.
  TVeiculoBaixaHistorico no_factor;

  struct Case {
    const char* name;
    const TVeiculoBaixaHistorico& vehicle;
    std::string reading;
    // The reading splits into a whole part and thousandths, so 123456 gives 123 and 456. The raw
    // value is expected on the factor paths only; calibrated rows and an empty reading leave it
    // unset.
    std::optional<int64_t> hodometro, sobra;
    std::optional<int32_t> raw;
    bool factor_missing;
  };
  const Case cases[] = {
      {"calibrated: thousandths as sent", calibrated, "123456", 123, 456, std::nullopt, false},
      {"calibrated beyond 32 bits", calibrated, "5000000000123", 5000000000, 123, std::nullopt,
       false},
      // (1501 - 500) / 2.5 + 1000 = 1400.4 -> 1400400 thousandths
      {"factor conversion", with_factor, "1501", 1400, 400, 1501, false},
      // (0 - 500) / 2.5 + 1000 = 800
      {"reading below the accumulated pulses", with_factor, "0", 800, 0, 0, false},
      {"no factor: zero, reported", no_factor, "777", 0, 0, 777, true},
      {"no reading", with_factor, "", std::nullopt, std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    const OdometerColumns columns = ConvertOdometer(c.reading, c.vehicle);
    EXPECT_EQ(columns.hodometro, c.hodometro) << c.name;
    EXPECT_EQ(columns.sobra, c.sobra) << c.name;
    EXPECT_EQ(columns.raw, c.raw) << c.name;
    EXPECT_EQ(columns.factor_missing, c.factor_missing) << c.name;
  }

  TVeiculoBaixaHistorico going_back = with_factor;
  going_back.Calibracao_Hodometro = 0;
  // (499 - 500) / 2.5 = -0.4 -> -400 thousandths: a negative remainder
  const OdometerColumns negative = ConvertOdometer("499", going_back);
  // The whole part truncates toward zero instead of going down to -1, so the remainder alone
  // carries the sign.
  EXPECT_EQ(negative.hodometro, 0);
  EXPECT_EQ(negative.sobra, -400);

  EXPECT_THROW(ConvertOdometer("12a", with_factor), std::invalid_argument);
  // With a factor the reading must fit the 32-bit raw value, so this one throws although a
  // calibrated vehicle accepts 5000000000123.
  EXPECT_THROW(ConvertOdometer("5000000000", with_factor), std::invalid_argument);
}

}  // namespace
}  // namespace quorvel::devicedb
