/*
 * Runs the watchdog one tick at a time on a fake clock, with real settings and log files in a
 * temporary folder. Tests write settings, call Tick(), then check what came out: log lines, keys
 * written back to the settings and the restarts asked of the service control. The fixture builds
 * its watchdog at the first use and keeps it between ticks, so a later survey can be compared with
 * an earlier one. Log counts grow over the whole test, since nothing clears the log between ticks.
 * Processes and services are fakes, except that the last test reads the real /proc.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/ini/ini_file.h"
#include "platform/process/program_path.h"
#include "testing/fake_clock.h"
#include "testing/services.h"
#include "testing/watchdog/fake_process_source.h"
#include "testing/watchdog/recording_service_control.h"
#include "watchdog/survey/proc_file_system.h"
#include "watchdog/wennick.h"
#include "watchdog_support.h"

namespace quorvel::watchdog {
namespace {

using namespace std::chrono_literals;
using test::LinesWith;

constexpr auto kTick = 15123ms;

struct Watchdog : ::testing::Test {
  // The log directory set below is relative and Lines() reads from the temporary folder, so the
  // program file is placed there before anything is logged.
  Watchdog() { platform::SetProgramFileForTests(folder.path() / "wennick"); }
  // Runs before the members are destroyed and clears the path, which would otherwise outlast this
  // test's folder.
  ~Watchdog() override { platform::SetProgramFileForTests({}); }

  void SetUp() override {
    log.SetPrefixo("logwennick_");
    log.SetDiretorio("Logs/wennick");
    services.SetRunning("gastrow.service");
    services.SetRunning("corvane.service");
    source.SetAvailableMemoryKb(8123456);
  }

  // Builds the watchdog on the first call and returns the same one afterwards, so `processes`
  // counts only while none exists. A test that assigns `wennick` itself gets that one back here.
  TQuorvelWennick& Wennick(ProcessSource* processes = nullptr) {
    if (!wennick)
      wennick = std::make_unique<TQuorvelWennick>(
          WennickParts{clock, processes ? *processes : source, services, log, ini.FileName(),
                       TabelaServicosMonitorados(
                           {{"gastrow", "gastrow.service"}, {"corvane", "corvane.service"}})});
    return *wennick;
  }

  // One tick; the CPU sampling wait passes on the fake clock.
  void Tick() { Tick(Wennick()); }
  // The tick runs on a second thread because a survey with measurable processes blocks in SleepFor
  // until someone moves the fake clock, which this thread does. A tick that samples nothing simply
  // ends and leaves the clock where it was.
  void Tick(TQuorvelWennick& watchdog) {
    std::atomic<bool> done{false};
    // Declared after `done`, so it is joined before `done` is destroyed.
    std::jthread tick([&] {
      watchdog.tmrVerificadorTimer();
      done = true;
    });
    while (!done) {
      if (clock.Waiters() > 0) {
        // As long as the survey's sampling window, so a tick with sampling moves the clock by 500
        // ms. The inner loop waits for the sleeper to leave, or the same wait could be advanced
        // twice and shift the times the tests count on.
        clock.Advance(500ms);
        while (clock.Waiters() > 0 && !done) std::this_thread::yield();
      }
      std::this_thread::yield();
    }
  }

  // Adds or overwrites only the keys given; keys from earlier calls stay in the file.
  void Settings(std::initializer_list<std::tuple<const char*, const char*, const char*>> keys) {
    for (const auto& [section, key, value] : keys) ini.WriteString(section, key, value);
  }
  std::vector<std::string> Lines() { return test::WatchdogLogLines(folder.path()); }
  size_t Surveys() { return LinesWith(Lines(), "-> Verificando Memória").size(); }

  // Declared first and so destroyed last; `wennick` stands at the end because it holds references
  // to the clock, source, services and log above it.
  testing::TempFolder folder{"watchdog"};
  testing::FakeClock clock;
  testing::FakeProcessSource source;
  testing::RecordingServiceControl services;
  common::TQuorvelLogger log{clock};
  platform::IniFile ini{folder.path() / "wennick.dat"};
  std::unique_ptr<TQuorvelWennick> wennick;
};

// With no keys the interval reads as -1, which makes the tick write its defaults. Servidor_0 is
// written empty because no program is watched, while Espaco is used as 30 but not written.
TEST_F(Watchdog, AFreshInstallationGetsTheDefaultsAndSurveysTheFreeMemory) {
  Tick();
  EXPECT_EQ(ini.ReadString("Config", "TempoVerificacao", "?"), "1");
  EXPECT_EQ(ini.ReadString("Servidores", "Total", "?"), "0");
  EXPECT_TRUE(ini.ValueExists("Servidores", "Servidor_0"));
  EXPECT_EQ(ini.ReadString("Servidores", "Servidor_0", "?"), "");
  EXPECT_FALSE(ini.ValueExists("Config", "Espaco"));
  const auto lines = Lines();
  EXPECT_EQ(LinesWith(lines, "Memória livre: 8.123.456,00 Kb").size(), 1u);
  EXPECT_TRUE(LinesWith(lines, "Processo:").empty());
  EXPECT_TRUE(Wennick().LastSurvey());
}

// The missing interval triggers the defaults, but a watch list with entries keeps Servidor_0 from
// being blanked. stavrik is not in the service table, so its limit is left alone; gastrow is, so
// its missing MaxThr_2 is written as 1000.
TEST_F(Watchdog, MissingIntervalWritesItsDefaultsAndKeepsTheListedEntries) {
  Settings({{"Servidores", "Total", "2"},
            {"Servidores", "Servidor_0", "stavrik"},
            {"Servidores", "MaxThr_0", "700"},
            {"Servidores", "Servidor_2", "gastrow"}});
  Tick();
  EXPECT_EQ(ini.ReadString("Config", "TempoVerificacao", "?"), "1");
  EXPECT_EQ(ini.ReadString("Servidores", "Total", "?"), "2");
  // Each entry stays beside its own limit: none is moved into a sorted place.
  EXPECT_EQ(ini.ReadString("Servidores", "Servidor_0", "?"), "stavrik");
  EXPECT_EQ(ini.ReadString("Servidores", "MaxThr_0", "?"), "700");
  EXPECT_FALSE(ini.ValueExists("Servidores", "Servidor_1"));
  EXPECT_EQ(ini.ReadString("Servidores", "Servidor_2", "?"), "gastrow");
  EXPECT_EQ(ini.ReadString("Servidores", "MaxThr_2", "?"), "1000");
}

TEST_F(Watchdog, ThreadLimitsAreBoundedAndWrittenBackOnlyForProgramsItCanRestart) {
  struct Case {
    const char* program;
    const char* written;  // nullptr: no key
    int used;
    const char* after;  // nullptr: still no key
  };
  // Limits from 100 to 1200 are kept, both ends included; a value outside becomes 1000 rather than
  // the nearest bound, so 99 and 1201 both give 1000. gastrow, in either letter case, and corvane
  // have a service and get the corrected value in the file.
  const Case cases[] = {
      {"gastrow", "50", 1000, "1000"},    {"other", "50", 1000, "50"},
      {"corvane", nullptr, 1000, "1000"}, {"another", nullptr, 1000, nullptr},
      {"GASTROW", "1201", 1000, "1000"},  {"gastrow", "1200", 1200, "1200"},
      {"gastrow", "100", 100, "100"},     {"gastrow", "99", 1000, "1000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + (c.written ? c.written : "missing"));
    // Drops the MaxThr_0 of the case before, which the cases without a key depend on.
    ini.EraseSection("Servidores");
    Settings({{"Config", "TempoVerificacao", "1"}, {"Servidores", "Servidor_0", c.program}});
    if (c.written) ini.WriteString("Servidores", "MaxThr_0", c.written);
    Tick();
    ASSERT_EQ(Wennick().Watched().size(), 1u);
    EXPECT_EQ(Wennick().Watched().begin()->second.limit, c.used);
    if (c.after)
      EXPECT_EQ(ini.ReadString("Servidores", "MaxThr_0", "?"), c.after);
    else
      EXPECT_FALSE(ini.ValueExists("Servidores", "MaxThr_0"));
    // A new watchdog for each case: the old one would still remember the previous program, as the
    // clock has not moved, and Watched() would hold two.
    wennick.reset();
  }
}

// No process is watched, so no sampling wait moves the clock and the advances below are exact. The
// interval counts from the last survey: 119 minutes leave 60 s to go, and one more minute makes it
// due.
TEST_F(Watchdog, SurveyIntervalAndItsBounds) {
  Settings({{"Config", "TempoVerificacao", "500"}});
  Tick();
  EXPECT_EQ(Surveys(), 1u) << "the first tick always surveys";
  EXPECT_EQ(ini.ReadString("Config", "TempoVerificacao", ""), "500") << "bounded in memory only";
  clock.Advance(119min);
  Tick();
  EXPECT_EQ(Surveys(), 1u) << "500 minutes are used as 120";
  clock.Advance(1min);
  Tick();
  EXPECT_EQ(Surveys(), 2u);

  // Due within 4 whole seconds: the nearer tick surveys.
  ini.WriteString("Config", "TempoVerificacao", "1");
  clock.Advance(55s);
  Tick();
  EXPECT_EQ(Surveys(), 2u) << "5 s before it is due";
  clock.Advance(1s);
  Tick();
  EXPECT_EQ(Surveys(), 3u) << "4 s before it is due";
  // Negative: the defaults are written and 1 minute is used.
  Settings({{"Config", "TempoVerificacao", "-7"}, {"Servidores", "Total", "0"}});
  clock.Advance(30s);
  Tick();
  // A negative interval used as it stands would make every tick survey; with 1 minute, 30 s are
  // still missing.
  EXPECT_EQ(Surveys(), 3u);
  EXPECT_EQ(ini.ReadString("Config", "TempoVerificacao", ""), "1");
}

// Total is the highest index, not a count: 2 reads Servidor_0 to Servidor_2, skips the empty one
// and stops before Servidor_3. An interval of 0 surveys on every tick, so each Tick() adds one
// line per watched process.
TEST_F(Watchdog, EntriesUpToTotalAreReadAndARemovedProgramIsForgottenAfterThreeMinutes) {
  Settings({{"Config", "TempoVerificacao", "0"},
            {"Servidores", "Total", "2"},
            {"Servidores", "Servidor_0", "gastrow"},
            {"Servidores", "Servidor_1", ""},
            {"Servidores", "Servidor_2", "Corvane"},
            {"Servidores", "Servidor_3", "beyond"}});
  source.Add(11, {"gastrow", {4, 100, 2048}, 0, 0});
  source.Add(12, {"corvane", {5, 100, 4096}, 0, 0});
  Tick();
  ASSERT_EQ(Wennick().Watched().size(), 2u);
  EXPECT_EQ(Wennick().Watched().count("beyond"), 0u);
  EXPECT_EQ(LinesWith(Lines(), "Processo: Corvane").size(), 1u)
      << "the name as the settings write it";

  ini.WriteString("Servidores", "Servidor_0", "");
  // The age counts from the start of the first tick, the last to find gastrow. With the 500 ms
  // sampling wait the second tick starts at 2 min 59.5 s, which is 2 whole minutes; the third
  // starts at 3 min 1 s and drops the record.
  clock.Advance(2min + 59s);
  Tick();
  EXPECT_EQ(Wennick().Watched().size(), 2u);
  EXPECT_EQ(LinesWith(Lines(), "Processo: gastrow").size(), 2u) << "still surveyed";
  clock.Advance(1s);
  Tick();
  EXPECT_EQ(Wennick().Watched().count("gastrow"), 0u);
  EXPECT_EQ(LinesWith(Lines(), "Processo: gastrow").size(), 2u);
  EXPECT_EQ(LinesWith(Lines(), "Processo: Corvane").size(), 3u);
}

// The second gastrow process is compared with the first, not with its own past: 512 - 12345 gives
// -011.833. Once pid 22 is gone, pid 21 is compared with the 512 it left: 1000 - 512 gives
// +000.488.
TEST_F(Watchdog, SurveyLinesCarryCpuMemoryItsChangeAndThreads) {
  Settings({{"Config", "TempoVerificacao", "1"},
            {"Config", "Espaco", "12"},
            {"Servidores", "Servidor_0", "gastrow"}});
  // Two processes of one program share one record.
  source.Add(21, {"gastrow", {7, 900, 12345}, 1000, 250});
  source.Add(22, {"gastrow", {3, 900, 512}, 0, 0});
  source.Add(23, {"unwatched", {3000, 900, 512}, 0, 0});
  Tick();
  auto lines = LinesWith(Lines(), "Processo:");
  ASSERT_EQ(lines.size(), 2u);
  // Espaco 12 pads the seven letters of gastrow with five dots.
  EXPECT_EQ(lines[0],
            "Processo: gastrow..... -  CPU: 50,00% - MemVirt. Atual: 012.345 - MemVirt. "
            "Anterior: 000.000 = Variação MemVirt.: +012.345 - [07]");
  EXPECT_EQ(lines[1],
            "Processo: gastrow..... -  CPU: 00,00% - MemVirt. Atual: 000.512 - MemVirt. "
            "Anterior: 012.345 = Variação MemVirt.: -011.833 - [03]");

  source.Remove(22);
  source.SetDataKb(21, 1000);
  // The interval runs from the end of the survey, after the sampling wait, so exactly one minute
  // is enough.
  clock.Advance(1min);
  Tick();
  lines = LinesWith(Lines(), "Processo:");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[2].find("Atual: 001.000 - MemVirt. Anterior: 000.512 = Variação MemVirt.: "
                          "+000.488 - [07]"),
            std::string::npos)
      << lines[2];
}

// An unreadable status is replaced by an empty one, so none of the 900s set below may show in the
// line. The survey carries on, and the failure gets its own line under ContaThread.
TEST_F(Watchdog, AProcessThatCannotBeReadIsLoggedWithNothingMeasured) {
  Settings({{"Config", "TempoVerificacao", "1"}, {"Servidores", "Servidor_0", "gastrow"}});
  testing::FakeProcessSource::Process unreadable{"gastrow", {900, 900, 900}, 0, 0};
  unreadable.readable = false;
  source.Add(25, unreadable);
  Tick();
  const auto lines = Lines();
  const auto survey = LinesWith(lines, "Processo: gastrow");
  ASSERT_EQ(survey.size(), 1u);
  EXPECT_NE(survey[0].find("CPU: 00,00% - MemVirt. Atual: 000.000 - MemVirt. Anterior: 000.000 "
                           "= Variação MemVirt.: +000.000 - [00]"),
            std::string::npos)
      << survey[0];
  const auto error = LinesWith(lines, "Erro em (ContaThread)");
  ASSERT_EQ(error.size(), 1u);
  EXPECT_NE(error[0].find("process 25 (gastrow) cannot be read"), std::string::npos) << error[0];
  EXPECT_TRUE(services.Restarts().empty());
}

// The limit is inclusive: 1000 threads at a limit of 1000 restart the service, 999 do not.
TEST_F(Watchdog, AServiceAtItsThreadLimitIsRestarted) {
  struct Case {
    const char* limit;
    int threads;
    bool restarted;
  };
  const Case cases[] = {
      {"1000", 1000, true}, {"1000", 999, false},
      {"110", 120, true},   {"100", 5000, false},  // a limit of 100 can never be reached
      {"101", 101, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.limit) + " " + std::to_string(c.threads));
    // Services and watchdog are new in each case: Restarts() then holds this case alone, and a
    // watchdog without a last survey surveys at its first tick although the clock has barely
    // moved.
    testing::RecordingServiceControl fresh;
    fresh.SetRunning("gastrow.service");
    Settings({{"Config", "TempoVerificacao", "1"},
              {"Servidores", "Servidor_0", "gastrow"},
              {"Servidores", "MaxThr_0", c.limit}});
    source.Add(31, {"gastrow", {c.threads, 100, 100}, 0, 0});
    source.Add(32, {"gastrow", {c.threads, 100, 100}, 0, 0});
    TQuorvelWennick own(WennickParts{
        clock, source, fresh, log, ini.FileName(),
        TabelaServicosMonitorados(std::vector<ServiceRow>{{"gastrow", "gastrow.service"}})});
    Tick(own);
    EXPECT_EQ(fresh.Restarts(), c.restarted ? std::vector<std::string>{"gastrow.service"}
                                            : std::vector<std::string>{})
        << "two processes at the limit restart the service once";
  }
  // The cases share one log, and three of the five restart: 1000 threads at 1000, 120 at 110 and
  // 101 at 101.
  EXPECT_EQ(LinesWith(Lines(), "* * * * Reinicando Serviço").size(), 3u);
}

// All three programs pass their limit of 200 with 300 threads and differ in what follows: gastrow
// is refused its restart, corvane is stopped and unlisted has no row in the table.
TEST_F(Watchdog, OnlyARunningServiceOfTheTableIsRestarted) {
  Settings({{"Config", "TempoVerificacao", "1"},
            {"Servidores", "Total", "2"},
            {"Servidores", "Servidor_0", "gastrow"},
            {"Servidores", "Servidor_1", "corvane"},
            {"Servidores", "Servidor_2", "unlisted"},
            {"Servidores", "MaxThr_0", "200"},
            {"Servidores", "MaxThr_1", "200"},
            {"Servidores", "MaxThr_2", "200"}});
  services.SetRunning("corvane.service", false);
  services.RefuseRestarts();
  source.Add(41, {"gastrow", {300, 1, 1}, 0, 0});
  source.Add(42, {"corvane", {300, 1, 1}, 0, 0});
  source.Add(43, {"unlisted", {300, 1, 1}, 0, 0});
  Tick();
  // The refused request is still recorded, which shows that it was made.
  EXPECT_EQ(services.Restarts(), std::vector<std::string>{"gastrow.service"});
  const auto lines = Lines();
  EXPECT_EQ(LinesWith(lines, "Processo: unlisted").size(), 1u) << "surveyed, never restarted";
  EXPECT_EQ(LinesWith(lines, "* * * * Reinicando Serviço").size(), 1u);
  EXPECT_EQ(LinesWith(lines, "Reiniciar Servico: gastrow").size(), 1u)
      << "a refused restart is a critical error";
  // A stopped service is skipped before its unit is named in the log.
  EXPECT_TRUE(LinesWith(lines, "corvane.service").empty());
}

// Takes real thread counts from /proc but keeps the service control fake, so no unit is touched.
// 120 held threads against a limit of 110 must ask for one restart.
TEST_F(Watchdog, ARealProcessAtItsLimitHasItsUnitRestarted) {
  // Named for this test process: tests of other processes hold threads at the same time.
  const std::string name = "qvlimit" + std::to_string(::getpid());
  test::ThreadHolder holder(folder.path(), name, 120);
  ASSERT_TRUE(holder.ready());
  Settings({{"Config", "TempoVerificacao", "1"},
            {"Servidores", "Servidor_0", name.c_str()},
            {"Servidores", "MaxThr_0", "110"}});
  services.SetRunning("qv-holder.service");
  ProcFileSystem proc;
  // Assigned before the first Tick(), which would otherwise build a watchdog on the fake
  // processes.
  wennick = std::make_unique<TQuorvelWennick>(WennickParts{
      clock, proc, services, log, ini.FileName(),
      TabelaServicosMonitorados(std::vector<ServiceRow>{{name, "qv-holder.service"}})});
  Tick();
  const auto lines = LinesWith(Lines(), "Processo: " + name);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("- [120]"), std::string::npos) << lines[0];
  EXPECT_EQ(services.Restarts(), std::vector<std::string>{"qv-holder.service"});
}

}  // namespace
}  // namespace quorvel::watchdog
