#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/ini/ini_file.h"
#include "platform/loop/main_loop.h"
#include "platform/process/program_path.h"
#include "testing/fake_clock.h"
#include "testing/packaged_unit.h"
#include "testing/services.h"
#include "testing/watchdog/fake_process_source.h"
#include "testing/watchdog/recording_service_control.h"
#include "watchdog/wennick_program.h"
#include "watchdog_support.h"

namespace quorvel::watchdog {
namespace {

using namespace std::chrono_literals;

TEST(WennickUnit, IsTheOneInPackaging) {
  EXPECT_TRUE(testing::MatchesPackagedUnit(WennickDefinition().unit, "wennick"));
}

// The check timer runs on the program's main loop, tick after tick.
TEST(WennickProgramLoop, SurveysAtItsTimerTicksAndLogsItsEnd) {
  testing::TempFolder folder("wennick_program");
  platform::SetProgramFileForTests(folder.path() / "wennick");
  testing::FakeClock clock;
  {
    platform::IniFile ini(folder.path() / "wennick.dat");
    ini.WriteString("Config", "TempoVerificacao", "0");  // a survey at every tick
  }
  platform::MainLoop loop(clock);
  auto source = std::make_unique<testing::FakeProcessSource>();
  source->SetAvailableMemoryKb(1000);
  WennickProgram program(
      common::ProgramContext{clock, loop, platform::RunMode{}, folder.path(), "wennick", [] {}},
      std::move(source), std::make_unique<testing::RecordingServiceControl>());
  loop.Start();
  loop.RunAndWait([&] { program.Start(); });

  // Waits (in real time, up to 5 s) for the loop to have run the given number of surveys.
  const auto surveys_reach = [&](std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    std::size_t seen = 0;
    while ((seen = test::LinesWith(test::WatchdogLogLines(folder.path()), "-> Verificando Memória")
                       .size()) < count &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    loop.RunAndWait([] {});  // the tick has ended and set its timer again
    return seen;
  };
  clock.Advance(500ms);
  EXPECT_EQ(surveys_reach(1), 1u);
  clock.Advance(15123ms);
  EXPECT_EQ(surveys_reach(2), 2u);
  clock.Advance(15123ms);
  EXPECT_EQ(surveys_reach(3), 3u);
  const auto lines =
      test::LinesWith(test::WatchdogLogLines(folder.path()), "Memória livre: 1.000,00 Kb");
  EXPECT_EQ(lines.size(), 3u);

  for (const auto& step : program.ShutdownSteps()) step.run();
  loop.Stop();
  EXPECT_EQ(test::LinesWith(test::WatchdogLogLines(folder.path()), "Finalizando Serviço").size(),
            1u);
  platform::SetProgramFileForTests({});
}

}  // namespace
}  // namespace quorvel::watchdog
