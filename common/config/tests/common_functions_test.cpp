/*
 * Pins down the small shared helpers: log level names, caseless comparison, version and date
 * texts, window placement, sleeping, random numbers and service status. Tables of cases put
 * ordinary inputs beside the ones that must fall back to a default. The sleep test runs on a fake
 * clock, so it needs no real waiting.
 */
#include "common/config/common_functions.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/config/program_random.h"
#include "common/config/service_status.h"
#include "platform/process/program_path.h"
#include "testing/fake_clock.h"

namespace quorvel::common {
namespace {

TEST(CommonFunctionsTest, LogLevelNames) {
  struct Case {
    const char* text;
    TLogLevel level;
  };
  // Case is ignored, but blanks are not trimmed: "stError " is no known name and falls back to
  // stDebug, as the empty text does.
  for (const Case& c : {Case{"stError", TLogLevel::stError}, {"STERROR", TLogLevel::stError},
                        {"stwarning", TLogLevel::stWarning}, {"Debug", TLogLevel::stDebug},
                        {"stDebug", TLogLevel::stDebug}, {"", TLogLevel::stDebug},
                        {"stError ", TLogLevel::stDebug}})
    EXPECT_EQ(LeitorNivelLog(c.text), c.level) << c.text;
  EXPECT_EQ(IfThenLevel(true, TLogLevel::stError, TLogLevel::stDebug), TLogLevel::stError);
  EXPECT_EQ(IfThenLevel(false, TLogLevel::stError, TLogLevel::stDebug), TLogLevel::stDebug);
}

TEST(CommonFunctionsTest, StringsIguaisIgnoresCaseOfLatinLetters) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // × and ÷ lie 0x20 apart like a Latin-1 capital and its small letter, yet must not fold
  // together. The lone bytes C3 and E3 are broken UTF-8, so they must not match as letters either.
  for (const Case& c : {Case{"Tarnwell", "TARNWELL", true}, {"Ação", "AÇÃO", true},
                        {"ÿ", "Ÿ", true}, {"Łódź", "ŁÓDŹ", true}, {"Ação", "Acao", false},
                        {"a", "ab", false}, {"", "", true}, {"\xC3", "\xC3", true},
                        {"\xC3", "\xE3", false}, {"×", "÷", false}})
    EXPECT_EQ(StringsIguais(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(CommonFunctionsTest, BuildInfoShowsTheBuildNumberOnlyWhenNotZero) {
  EXPECT_EQ(GetBuildInfo(BuildVersion{2, 1, 5, 0}), "[ActiveMQ] 2.1.5");
  EXPECT_EQ(GetBuildInfo(BuildVersion{2, 1, 5, 7}), "[ActiveMQ] 2.1.5.7");
  EXPECT_EQ(GetBuildInfo(BuildVersion{1, 0, 0, 10}), "[ActiveMQ] 1.0.0.10");
  EXPECT_EQ(GetBuildInfo(), "[ActiveMQ] 1.0.0");
}

TEST(CommonFunctionsTest, SmallConversions) {
  EXPECT_EQ(BooleanToStr(true), "T");
  EXPECT_EQ(BooleanToStr(false), "F");
  EXPECT_FALSE(AmbienteDesenvolvimentoAtivo());
  EXPECT_EQ(DateTimeToStrSec(platform::TDateTime::FromParts({2026, 3, 4, 5, 6, 7, 999})),
            "04/03/2026 05:06:07");
  // This value lies about a microsecond short of 14:07:09, so plain truncation would show 08. The
  // 999 ms case above shows that whole milliseconds are dropped, not rounded up.
  EXPECT_EQ(DateTimeToStrSec(platform::TDateTime(40301.5882986111)), "03/05/2010 14:07:09");
  platform::SetProgramFileForTests("/opt/quorvel/bin/mistrel");
  EXPECT_EQ(getCaminhoConfigServers(), "/opt/quorvel/bin/ConfigQuorvelServers.dat");
  // Clears the made-up program path so that it does not carry over into later tests.
  platform::SetProgramFileForTests({});
}

TEST(CommonFunctionsTest, WindowPlacement) {
  const PosicaoTela atual{50, 60};
  EXPECT_EQ(PosicionarTela(atual, -1, -1), atual);
  // Only -1 for both coordinates keeps the current place; otherwise a negative one becomes 0.
  EXPECT_EQ(PosicionarTela(atual, -1, 200), (PosicaoTela{0, 200}));
  EXPECT_EQ(PosicionarTela(atual, 0, -5), (PosicaoTela{0, 0}));
  EXPECT_EQ(PosicionarTela(atual, 30, 40), (PosicaoTela{30, 40}));
}

TEST(CommonFunctionsTest, AguardeSleepsOnTheClock) {
  testing::FakeClock clock;
  std::jthread sleeper([&] { Aguarde(100, clock); });
  // The sleeper must be waiting before the clock moves, or the advance could pass before its wait
  // begins.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(std::chrono::milliseconds(100));
  sleeper.join();
  EXPECT_EQ(clock.Waiters(), 0);
}

TEST(CommonFunctionsTest, RandomStaysInRange) {
  for (int i = 0; i < 1000; ++i) {
    const int draw = Random(100000);
    ASSERT_GE(draw, 0);
    ASSERT_LT(draw, 100000);
  }
  EXPECT_EQ(Random(0), 0);
}

TEST(CommonFunctionsTest, ServiceStatus) {
  EXPECT_EQ(ServiceGetStatus("quorvel-servico-que-nao-existe", ""), 0);
  EXPECT_EQ(ServiceGetStatus("a;rm -rf /", ""), 0);
  EXPECT_EQ(ServiceGetStatus("ssh", "outra-maquina"), 0);
  struct Case {
    const char* load;
    const char* active;
    int status;
  };
  // The load state counts too: an inactive unit gives 1 when loaded but 0 when not found.
  for (const Case& c : {Case{"loaded", "active", 4}, {"loaded", "activating", 2},
                        {"loaded", "deactivating", 3}, {"loaded", "inactive", 1},
                        {"loaded", "failed", 1}, {"not-found", "inactive", 0}})
    EXPECT_EQ(ServiceStatusFromSystemd(c.load, c.active), c.status) << c.active;
}

}  // namespace
}  // namespace quorvel::common
