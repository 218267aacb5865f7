/*
 * Checks what the logger leaves on disk: names, line format, level filter, refused settings,
 * clean-up of old files and the change of file at midnight. Each test builds its own LogFixture,
 * moves its fake clock where dates matter, logs, and reads the file back: ReadLines gives whole
 * lines, Bodies the text without the time. A fresh logger starts with a three-line banner, so many
 * checks begin at index 3 and line counts include it.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>

#include "common/log/tests/log_fixture.h"
#include "platform/clock/date_time.h"

namespace quorvel::common::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

const std::string kBanner = "-------- Início do log (1.0.0.0) --------";
const std::string kDivisor(40, '-');

TEST(LoggerFileTest, LineFormatAndFileName) {
  LogFixture f;
  f.clock.SetNow(testing::FakeClock::LocalTime(2026, 3, 4, 9, 5, 7, 42));
  f.logger->SetPrefixo("logLeitorX_");
  // Backslashes become slashes and a closing slash is added; Caminho puts the fixture's folder in
  // front of the result.
  f.logger->SetDiretorio("Logs\\ActiveMQ\\Leitor");
  EXPECT_EQ(f.logger->Diretorio(), "Logs/ActiveMQ/Leitor/");
  EXPECT_EQ(f.logger->Caminho(), (f.Folder() / "Logs/ActiveMQ/Leitor/").string());
  f.logger->Adicionar("olá", false, {}, TLogLevel::stDebug);
  // The third argument, when given, replaces the text in the file: "arquivo" is written there, not
  // "tela".
  f.logger->Adicionar("tela", false, "arquivo", TLogLevel::stDebug);

  // The name is the prefix plus two-digit year, month and day, so 4 March 2026 gives 260304. Three
  // banner lines and two logged ones make five.
  const auto lines = LogFixture::ReadLines(f.Folder() / "Logs/ActiveMQ/Leitor/logLeitorX_260304.log");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "04/03/26 09:05:07.042 : " + kDivisor);
  EXPECT_EQ(lines[1], "04/03/26 09:05:07.042 : " + kBanner);
  EXPECT_EQ(lines[3], "04/03/26 09:05:07.042 : olá");
  EXPECT_EQ(lines[4], "04/03/26 09:05:07.042 : arquivo");

  f.logger->SetMostrarDataHora(false);
  f.logger->Adicionar("sem hora");
  EXPECT_EQ(LogFixture::ReadLines(f.Folder() / "Logs/ActiveMQ/Leitor/logLeitorX_260304.log").back(),
            "sem hora");
}

TEST(LoggerFileTest, EmptyFolderIsIgnored) {
  LogFixture f;
  f.logger->SetDiretorio("Dados/Logs");
  // An empty setting keeps the folder set before it instead of falling back to the default.
  f.logger->SetDiretorio("");
  EXPECT_EQ(f.logger->Diretorio(), "Dados/Logs/");
  EXPECT_TRUE(fs::is_directory(f.Folder() / "Dados/Logs"));
}

TEST(LoggerFileTest, SettingsThatLeaveTheLogFolderAreRefusedWithOneWarning) {
  LogFixture f;
  // Climbs out directly, climbs out after entering Logs, or starts at a root; each must leave the
  // default "Logs/" in force.
  for (const char* folder : {"../fora", "Logs/../../fora", "/tmp/fora", "\\fora"}) {
    f.logger->SetDiretorio(folder);
    EXPECT_EQ(f.logger->Diretorio(), "Logs/") << folder;
  }
  for (const char* prefix : {"../x_", "a/b_", "a\\b_", ".."}) {
    f.logger->SetPrefixo(prefix);
    EXPECT_EQ(f.logger->Prefixo(), "log_") << prefix;
  }
  f.logger->Adicionar("linha");
  const auto bodies = LogFixture::Bodies(f.TodayFile());
  // Three banner lines, eight refusals (four folders, four prefixes) and the logged line make 12.
  // Refusals keep call order, so the first prefix is at 3 + 4 = 7.
  ASSERT_EQ(bodies.size(), 3u + 8u + 1u);
  EXPECT_EQ(bodies[3], "Diretorio de log recusado (sairia da pasta do programa): \"../fora\"");
  EXPECT_EQ(bodies[7], "Prefixo de log recusado (sairia da pasta de log): \"../x_\"");
  EXPECT_EQ(bodies.back(), "linha");
}

struct LevelCase {
  TLogLevel setting;
  TLogLevel line;
  bool written;
};

// A line is written when its level is as severe as the setting or more so: stWarning lets stError
// and stWarning through and drops stDebug.
TEST(LoggerFileTest, LevelFilterMatrix) {
  using L = TLogLevel;
  const LevelCase cases[] = {
      {L::stError, L::stError, true},     {L::stError, L::stWarning, false},
      {L::stError, L::stDebug, false},    {L::stWarning, L::stError, true},
      {L::stWarning, L::stWarning, true}, {L::stWarning, L::stDebug, false},
      {L::stDebug, L::stError, true},     {L::stDebug, L::stWarning, true},
      {L::stDebug, L::stDebug, true},
  };
  for (const LevelCase& c : cases) {
    LogFixture f;
    f.logger->SetLogLevel(c.setting);
    // An error passes at each of the three settings, so there is a last line to compare even when
    // "x" is dropped; back() is then "antes".
    f.logger->Adicionar("antes", false, {}, TLogLevel::stError);
    f.logger->Adicionar("x", false, {}, c.line);
    const auto bodies = LogFixture::Bodies(f.TodayFile());
    EXPECT_EQ(bodies.back() == "x", c.written)
        << static_cast<int>(c.setting) << " " << static_cast<int>(c.line);
  }
}

TEST(LoggerFileTest, ErrorSettingKeepsCriticalAndDivisorLines) {
  LogFixture f;
  f.logger->SetLogLevel(TLogLevel::stError);
  f.logger->AdicionarErroCritico(nullptr, "x", false);
  f.logger->AdicionarDivisor(false);
  const auto bodies = LogFixture::Bodies(f.TodayFile());
  ASSERT_EQ(bodies.size(), 5u);
  EXPECT_EQ(bodies[3], "Erro em (x) = (nil)");
  EXPECT_EQ(bodies[4], kDivisor);
}

TEST(LoggerFileTest, BannerIsWrittenEvenWhenTheFirstLineIsFiltered) {
  struct Case {
    std::function<void(TQuorvelLogger&)> first;
    std::string next;  // the body of the line logged after it
  };
  const Case cases[] = {
      {[](TQuorvelLogger& l) { l.Adicionar("filtrada", false, {}, TLogLevel::stDebug); }, "outra"},
      {[](TQuorvelLogger& l) { l.AdicionarFmt(false, TLogLevel::stDebug, "filtrada {}", 1); },
       "outra"},
      // A filtered procedure writes no line but still indents.
      {[](TQuorvelLogger& l) { l.InicioProcedimento("filtrado"); }, " |outra"},
      {[](TQuorvelLogger& l) { l.TerminoProcedimento(); }, "outra"},
  };
  for (const Case& c : cases) {
    LogFixture f;
    f.logger->SetLogLevel(TLogLevel::stError);
    c.first(*f.logger);
    f.logger->Adicionar("outra", false, {}, TLogLevel::stError);
    EXPECT_EQ(LogFixture::Bodies(f.TodayFile()),
              (std::vector<std::string>{kDivisor, kBanner, kDivisor, c.next}));
    // The procedure list is static and outlives the fixture. The third case leaves "filtrado"
    // open; without this call the fourth would close that entry instead of finding nothing open.
    TQuorvelLogger::LimparListaProcs();
  }
}

TEST(LoggerFileTest, CleanUpDeletesOnlyOwnFilesOlderThanMaximoDias) {
  LogFixture f;
  // 60 days before 14 March 2026 is 13 January (18 days left in January, 28 in February, 14 in
  // March), so 260113 is exactly at the limit and stays, while 260112 goes.
  f.clock.SetNow(testing::FakeClock::LocalTime(2026, 3, 14, 10));
  const fs::path logs = f.Folder() / "Logs";
  struct Entry {
    std::string name;
    bool stays;
  };
  const Entry entries[] = {
      {"log_260113.log", true},    // 60 days old
      {"log_260112.log", false},   // 61 days old
      {"log_250101.log", false},   // a year old
      {"log_261301.log", true},    // month 13
      {"log_260132.log", true},    // day 32
      {"log_260112.txt", true},    // not a log file
      {"log_260112.log.gz", true}, // not a log file
      {"log_2601121.log", true},   // longer name
      {"outro_260112.log", true},  // another logger
      {"log_abcdef.log", true},
  };
  // The files are all created now, so their age can only come from the date in the name. To be
  // deleted, a name must be the logger's prefix, six digits forming a real date, and ".log", with
  // nothing more.
  for (const Entry& e : entries) std::ofstream(logs / e.name) << "x";
  f.logger->Adicionar("linha");
  f.logger->Flush();
  for (const Entry& e : entries) EXPECT_EQ(fs::exists(logs / e.name), e.stays) << e.name;
}

// Loggers sharing a folder clean it up from one listing per writing pass; an old file that turns
// up later is deleted at the next reopen.
TEST(LoggerFileTest, CleanUpOfLoggersSharingAFolderSeesFilesAddedBetweenReopens) {
  LogFixture f;
  f.clock.SetNow(testing::FakeClock::LocalTime(2026, 3, 14, 10));
  TQuorvelLogger other(f.clock);
  other.SetPrefixo("outro_");
  other.SetDiretorio("Logs");
  const fs::path logs = f.Folder() / "Logs";
  fs::create_directories(logs);
  for (const char* name : {"log_250101.log", "outro_250101.log", "outro_260113.log"})
    std::ofstream(logs / name) << "x";
  f.logger->Adicionar("linha");
  other.Adicionar("linha");
  f.logger->Flush();
  other.Flush();
  EXPECT_FALSE(fs::exists(logs / "log_250101.log"));
  EXPECT_FALSE(fs::exists(logs / "outro_250101.log"));
  EXPECT_TRUE(fs::exists(logs / "outro_260113.log"));

  std::ofstream(logs / "log_250102.log") << "x";
  for (int i = 0; i < 96; ++i) f.logger->Adicionar("mais");
  f.logger->Flush();
  EXPECT_TRUE(fs::exists(logs / "log_250102.log"));  // line 100: no reopen yet
  f.logger->Adicionar("reaberto");
  f.logger->Flush();
  EXPECT_FALSE(fs::exists(logs / "log_250102.log"));
}

// A folder that has not changed for a while is listed once and the listing kept; a file that turns
// up in it afterwards still goes at the next reopen.
TEST(LoggerFileTest, CleanUpSeesAnOldFileAddedToAFolderThatHadNotChangedForLong) {
  LogFixture f;
  f.clock.SetNow(testing::FakeClock::LocalTime(2026, 3, 14, 10));
  const fs::path logs = f.Folder() / "Logs";
  f.logger->Adicionar("linha");
  f.logger->Flush();
  // Set back by an hour so that the folder looks long unchanged, the condition under which its
  // listing is kept.
  fs::last_write_time(logs, fs::file_time_type::clock::now() - std::chrono::hours(1));
  for (int i = 0; i < 97; ++i) f.logger->Adicionar("mais");  // line 101 reopens and lists
  f.logger->Flush();
  std::ofstream(logs / "log_250103.log") << "x";
  for (int i = 0; i < 99; ++i) f.logger->Adicionar("mais");
  f.logger->Flush();
  EXPECT_TRUE(fs::exists(logs / "log_250103.log"));  // line 200: no reopen yet
  f.logger->Adicionar("reaberto");
  f.logger->Flush();
  EXPECT_FALSE(fs::exists(logs / "log_250103.log"));
  EXPECT_EQ(LogFixture::Bodies(f.TodayFile()).size(), 201u);
}

TEST(LoggerFileTest, LineAfterMidnightGoesToTheNewDaysFile) {
  LogFixture f;
  f.clock.SetNow(testing::FakeClock::LocalTime(2026, 3, 14, 23, 59, 59, 900));
  f.logger->Adicionar("ontem");
  const fs::path yesterday = f.TodayFile();
  // 23:59:59.900 plus 200 ms is 00:00:00.100 on the 15th. TodayFile follows the fake clock, so
  // yesterday's path has to be taken before this.
  f.clock.Advance(milliseconds(200));
  f.logger->Adicionar("hoje");
  ASSERT_NE(f.TodayFile(), yesterday);
  EXPECT_EQ(LogFixture::Bodies(yesterday).back(), "ontem");
  // The new day's file has no banner: that belongs to the logger's first write, not to each file.
  EXPECT_EQ(LogFixture::Bodies(f.TodayFile()), (std::vector<std::string>{"hoje"}));
  EXPECT_EQ(LogFixture::ReadLines(f.TodayFile())[0], "15/03/26 00:00:00.100 : hoje");
}

TEST(LoggerFileTest, FileIsReopenedEveryHundredLines) {
  LogFixture f;
  // The banner's three lines count among the first hundred.
  for (int i = 0; i < 97; ++i) f.logger->Adicionar(fmt::format("{}", i));
  EXPECT_EQ(LogFixture::Bodies(f.TodayFile()).size(), 100u);
  // The held handle is dropped at line 101: a file removed now comes back with that line.
  fs::remove(f.TodayFile());
  f.logger->Adicionar("101");
  for (int i = 102; i <= 250; ++i) f.logger->Adicionar(fmt::format("{}", i));
  const auto bodies = LogFixture::Bodies(f.TodayFile());
  ASSERT_EQ(bodies.size(), 150u);
  for (int i = 101; i <= 250; ++i) EXPECT_EQ(bodies[i - 101], fmt::format("{}", i));
}

TEST(LoggerFileTest, UnwritableFolderLosesLinesSilently) {
  LogFixture f;
  // With a plain file in the folder's place, no log file can be opened below it; the lines are
  // lost, but logging must not throw into the program.
  fs::remove_all(f.Folder() / "Logs");
  std::ofstream(f.Folder() / "Logs") << "not a folder";
  EXPECT_NO_THROW(f.logger->Adicionar("perdida"));
  EXPECT_NO_THROW(f.logger->AdicionarErroCritico(nullptr, "y", false));
}

TEST(LoggerFileTest, VersionOfTheProgramFileOnly) {
  LogFixture f;
  EXPECT_EQ(TQuorvelLogger::LerInformacaoVersao((f.Folder() / "prog").string()), "1.0.0.0");
  EXPECT_EQ(TQuorvelLogger::LerInformacaoVersao((f.Folder() / "outro").string()), "");
}

}  // namespace
}  // namespace quorvel::common::test
