/*
 * Checks the small shared helpers for settings path, start-up line, time stamp and unit ordering
 * by calling each one directly, without running a program.
 */
#include "common/frame/program_parts.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/clock/date_time.h"
#include "testing/fake_clock.h"

namespace quorvel::common {
namespace {

TEST(ProgramParts, SettingsFileSitsBesideTheProgram) {
  quorvel::testing::FakeClock clock;
  platform::MainLoop loop(clock);
  const ProgramContext context{clock, loop, platform::RunMode::kService, "/opt/quorvel", "mistrel", {}};
  EXPECT_EQ(SettingsFile(context), std::filesystem::path("/opt/quorvel/mistrel.dat"));
}

TEST(ProgramParts, StartingLineNamesTheRunMode) {
  EXPECT_EQ(StartingLine("Título", platform::RunMode::kService), "Iniciando Título (serviço)");
  EXPECT_EQ(StartingLine("Título", platform::RunMode::kWindow), "Iniciando Título (janela)");
}

TEST(ProgramParts, LocalStampPadsEveryField) {
  struct Case {
    platform::DateParts parts;
    const char* stamp;
  };
  // The first row has one-digit fields that must gain a zero. The second shows that 2000 becomes
  // "00" and that 999 ms are dropped, not rounded up into the next second.
  const Case cases[] = {
      {{2026, 3, 5, 7, 8, 9, 0}, "05.03.26 07:08:09"},
      {{2000, 12, 31, 23, 59, 59, 999}, "31.12.00 23:59:59"},
  };
  for (const Case& c : cases) {
    // The parts are local time, so they become system time before the clock gets them, and the
    // expected text does not depend on the machine's zone.
    quorvel::testing::FakeClock clock(platform::TDateTime::FromParts(c.parts).ToSystemTimeFromLocal());
    EXPECT_EQ(LocalStamp(clock), c.stamp);
  }
}

TEST(ProgramParts, DatabaseProgramsStartAfterTheDatabaseAndTheBroker) {
  platform::ServiceUnit unit;
  StartAfterDatabaseAndBroker(unit);
  for (const char* after : {"network-online.target", "firebird3.0.service", "activemq.service"})
    EXPECT_NE(std::find(unit.after.begin(), unit.after.end(), after), unit.after.end()) << after;
  // The broker is looked for only in `after`: that orders the start without pulling the broker in.
  for (const char* wanted : {"network-online.target", "firebird3.0.service"})
    EXPECT_NE(std::find(unit.wants.begin(), unit.wants.end(), wanted), unit.wants.end()) << wanted;
}

}  // namespace
}  // namespace quorvel::common
