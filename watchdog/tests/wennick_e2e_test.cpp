#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/ini/ini_file.h"
#include "testing/services.h"
#include "watchdog_support.h"

namespace quorvel::watchdog {
namespace {

using test::LinesWith;

// The built wennick, run in service mode from a folder of its own against a real process of a
// listed program, writes the survey line of that process.
TEST(WennickProgram, SurveysARunningProcessOfAListedProgram) {
  testing::TempFolder folder("wennick_e2e");
  // The single-instance lock goes by the program file's name.
  const std::string name = "wennick" + std::to_string(::getpid());
  const auto program = folder.path() / name;
  std::filesystem::copy_file(test::BinaryDir() / "watchdog/wennick", program);
  // Named for this test process: tests of other processes hold threads at the same time.
  const std::string watched = "qvwatched" + std::to_string(::getpid());
  test::ThreadHolder holder(folder.path(), watched, 120);
  ASSERT_TRUE(holder.ready());
  {
    platform::IniFile ini(folder.path() / (name + ".dat"));
    ini.WriteString("Config", "TempoVerificacao", "1");
    ini.WriteString("Servidores", "Servidor_0", watched);
    ini.WriteString("Interface", "Utilizar", "False");
  }

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(program.c_str(), name.c_str(), "--service", nullptr);
    ::_exit(127);
  }
  std::vector<std::string> survey;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (survey.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    survey = LinesWith(test::WatchdogLogLines(folder.path()), "Processo: " + watched);
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);

  ASSERT_EQ(survey.size(), 1u) << "no survey line within 20 s";
  // The name padded with "." to the default width of 30.
  EXPECT_EQ(survey[0].rfind(
                "Processo: " + watched + std::string(30 - watched.size(), '.') + " -  CPU: ", 0),
            0u)
      << survey[0];
  EXPECT_NE(survey[0].find(" - [120]"), std::string::npos) << survey[0];
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto lines = test::WatchdogLogLines(folder.path());
  EXPECT_EQ(LinesWith(lines, "Memória livre: ").size(), 1u);
  EXPECT_EQ(LinesWith(lines, "Finalizando Serviço").size(), 1u);
}

}  // namespace
}  // namespace quorvel::watchdog
