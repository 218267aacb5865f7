/*
 * Checks how LeConfiguracoes turns the ini file into settings: the defaults it writes, the values
 * it replaces and the one it refuses with an exception. Each test starts with an empty folder,
 * writes the keys it needs, calls Read() and compares the returned settings. Several also compare
 * the text left in the file, because a replaced value is not written back. Warnings pile up over
 * the reads of one test, so a test that judges them per read must clear them first.
 */
#include <gtest/gtest.h>

#include "platform/ini/ini_file.h"
#include "testing/fake_clock.h"
#include "testing/services.h"
#include "tunnel/settings_file.h"

namespace quorvel::tunnel {
namespace {

using common::TLogLevel;

struct TunnelSettingsFile : ::testing::Test {
  // `current` is the level in force before the read; the main level falls back to it when the
  // file's text is not recognised.
  ProgramSettings Read(TLogLevel current = TLogLevel::stDebug) {
    return LeConfiguracoes(ini, "gastrow", current, clock,
                           [this](const std::string& line) { warnings.push_back(line); });
  }
  // Must stay above ini, whose path is built from it.
  testing::TempFolder folder{"tunnel_settings"};
  platform::IniFile ini{folder.path() / "gastrow.dat"};
  testing::FakeClock clock;  // 2026-03-14 10:00 local
  std::vector<std::string> warnings;
};

TEST_F(TunnelSettingsFile, FirstStartWritesTheDefaults) {
  // stError is passed so that the stDebug expected below can only come from the default just
  // written, not from the level in force.
  const auto settings = Read(TLogLevel::stError);
  EXPECT_EQ(ini.ReadString("Configuracoes", "Port", ""), "739");
  EXPECT_EQ(ini.ReadString("Configuracoes", "DeltaTimeOutPing", ""), "10");
  EXPECT_EQ(ini.ReadString("Configuracoes", "TimeOutResposta", ""), "2");
  EXPECT_EQ(ini.ReadString("Configuracoes", "StringComandosBuffer", ""), "5B61; 5B5C; 5B40");
  EXPECT_EQ(ini.ReadString("Configuracoes", "DelayBuffer", ""), "500");
  EXPECT_EQ(ini.ReadString("Log", "Level", ""), "stDebug");
  EXPECT_EQ(ini.ReadString("CriticalSection", "SegundosMaximoEspera", ""), "2400");
  EXPECT_FALSE(ini.ValueExists("Configuracoes", "DesconectAoReceberMsgmZerada"));
  EXPECT_FALSE(ini.ValueExists("Configuracoes", "SenhaLoginDispositivo"))
      << "the password is not written out";
  EXPECT_EQ(settings.main_level, TLogLevel::stDebug);
  EXPECT_EQ(settings.tunnel.Port, 739);
  EXPECT_EQ(settings.broker.Identificador, "gastrow");
  EXPECT_EQ(ProgramTitle("GASTROW"), "Gastrow");
  EXPECT_EQ(settings.broker.Porta, 61613);
  EXPECT_EQ(settings.sending_level, TLogLevel::stError);
  // With no window given, both ends are today at 00:00.
  EXPECT_EQ(settings.tunnel.InicioHorarioVerao,
            platform::TDateTime::FromParts({2026, 3, 14, 0, 0, 0, 0}));
  EXPECT_EQ(settings.tunnel.FimHorarioVerao, settings.tunnel.InicioHorarioVerao);
  EXPECT_TRUE(warnings.empty());
}

// In the two rows with wrong case, the current level differs from the one the text names, so a
// comparison that ignored case would show. A missing key gives stError, whatever the row's current
// level.
TEST_F(TunnelSettingsFile, MainLevelIsComparedExactly) {
  const struct {
    const char* value;  // nullptr: key missing
    TLogLevel current, expected;
  } cases[] = {
      {nullptr, TLogLevel::stDebug, TLogLevel::stError},
      {"stWarning", TLogLevel::stDebug, TLogLevel::stWarning},
      {"stdebug", TLogLevel::stWarning, TLogLevel::stWarning},
      {"STERROR", TLogLevel::stDebug, TLogLevel::stDebug},
  };
  // With Port in the file this is no first start. Otherwise the default stDebug would be written
  // and the missing-key row could not give stError.
  ini.WriteInteger("Configuracoes", "Port", 739);
  for (const auto& c : cases) {
    if (c.value)
      ini.WriteString("Log", "Level", c.value);
    else
      ini.DeleteKey("Log", "Level");
    EXPECT_EQ(Read(c.current).main_level, c.expected) << (c.value ? c.value : "(missing)");
  }
}

TEST_F(TunnelSettingsFile, BrokerLevelIgnoresCaseAndHoldTimeStaysAsWritten) {
  ini.WriteString("ActiveMQ", "NivelLog", "STWARNING");
  // Port is missing here, yet the 10 already in the file is kept and not replaced by the default
  // 2400.
  ini.WriteInteger("CriticalSection", "SegundosMaximoEspera", 10);
  const auto settings = Read();
  EXPECT_EQ(settings.broker.NivelLog, TLogLevel::stWarning);
  EXPECT_EQ(settings.tunnel.SegundosMaximoEspera, 10);
  EXPECT_EQ(ini.ReadString("CriticalSection", "SegundosMaximoEspera", ""), "10");
}

TEST_F(TunnelSettingsFile, OutOfRangeValuesFallBackWithoutRewritingTheFile) {
  // 70000 is above 65535, the highest TCP port.
  ini.WriteInteger("Configuracoes", "Port", 70000);
  ini.WriteInteger("Configuracoes", "DeltaTimeOutPing", 0);
  ini.WriteInteger("Configuracoes", "TimeOutResposta", -3);
  ini.WriteInteger("Configuracoes", "DelayBuffer", -1);
  ini.WriteString("Configuracoes", "SenhaLoginDispositivo", "SHORT");
  const auto settings = Read();
  EXPECT_EQ(settings.tunnel.Port, 739);
  EXPECT_EQ(settings.tunnel.DeltaTimeOutPing, 10);
  EXPECT_EQ(settings.tunnel.TimeOutResposta, 2);
  EXPECT_EQ(settings.tunnel.DelayBuffer, 500);
  EXPECT_EQ(settings.tunnel.SenhaLoginDispositivo, kDefaultSenhaLoginDispositivo);
  // One warning for each of the five refused values.
  EXPECT_EQ(warnings.size(), 5u);
  // The warning about the password must not quote it.
  for (const auto& line : warnings) EXPECT_EQ(line.find("SHORT"), std::string::npos) << line;
  // The default 10 is used in memory, while the file keeps the 0 that was written there.
  EXPECT_EQ(ini.ReadString("Configuracoes", "DeltaTimeOutPing", ""), "0");
}

// The resume mark must be strictly below the pause mark: 1000 with 1000 is refused, and then both
// marks return to their defaults, not just one. In the last row the pause of 0 is bad by itself
// and becomes 50000; the resume of 10 is below that and is kept.
TEST_F(TunnelSettingsFile, ReadMarksNeedTheResumeBelowThePause) {
  const struct {
    const char* pause;  // nullptr: key missing
    const char* resume;
    int want_pause, want_resume;
    bool warned;
  } cases[] = {
      {nullptr, nullptr, 50'000, 25'000, false},
      {"8000", "1000", 8'000, 1'000, false},
      {"8000", "0", 8'000, 0, false},
      {"1000", "1000", 50'000, 25'000, true},
      {"1000", "9000", 50'000, 25'000, true},
      {"0", "10", 50'000, 10, true},
  };
  ini.WriteInteger("Configuracoes", "Port", 739);
  for (const auto& c : cases) {
    // Both keys are deleted first, or a row with nullptr would see the values of the row before
    // it.
    ini.DeleteKey("Configuracoes", "ReadPauseAbove");
    ini.DeleteKey("Configuracoes", "ReadResumeBelow");
    if (c.pause) ini.WriteString("Configuracoes", "ReadPauseAbove", c.pause);
    if (c.resume) ini.WriteString("Configuracoes", "ReadResumeBelow", c.resume);
    warnings.clear();
    const auto settings = Read();
    EXPECT_EQ(settings.tunnel.ReadPauseAbove, c.want_pause) << (c.pause ? c.pause : "none") << " " << (c.resume ? c.resume : "none");
    EXPECT_EQ(settings.tunnel.ReadResumeBelow, c.want_resume) << (c.pause ? c.pause : "none") << " " << (c.resume ? c.resume : "none");
    EXPECT_EQ(!warnings.empty(), c.warned) << (c.pause ? c.pause : "none") << " " << (c.resume ? c.resume : "none");
  }
}

TEST_F(TunnelSettingsFile, SummerWindowFromDateAndHour) {
  ini.WriteString("HorarioVeraoGMT", "DataIni", "15/10/2023");
  ini.WriteString("HorarioVeraoGMT", "HoraIni", "00:30");
  // Only the date is replaced by today; the hour beside it still counts, which gives today at
  // 23:00.
  ini.WriteString("HorarioVeraoGMT", "DataFim", "not a date");
  ini.WriteString("HorarioVeraoGMT", "HoraFim", "23:00");
  const auto settings = Read();
  EXPECT_EQ(settings.tunnel.InicioHorarioVerao,
            platform::TDateTime::FromParts({2023, 10, 15, 0, 30, 0, 0}));
  EXPECT_EQ(settings.tunnel.FimHorarioVerao,
            platform::TDateTime::FromParts({2026, 3, 14, 23, 0, 0, 0}))
      << "a date that cannot be read gives today";

  // Unlike a bad date, an hour that cannot be read has no fallback and stops the whole read.
  ini.WriteString("HorarioVeraoGMT", "HoraFim", "25:00");
  EXPECT_THROW(Read(), SettingsError);
}

}  // namespace
}  // namespace quorvel::tunnel
