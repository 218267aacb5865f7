/*
 * Checks the handler from outside, because a process that crashes cannot check its own report. For
 * each signal a forked child configures itself from the shared ini file and crashes under a fake
 * clock; the parent waits, confirms the cause of death and then reads the report. The expected
 * file name combines the child's process id with the clock's time in UTC.
 */
#include "platform/crash/crash_handler.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/crash/crash_settings.h"
#include "platform/ini/ini_file.h"
#include "testing/fake_clock.h"

namespace quorvel::platform {
namespace {

// A real invalid write: to a page mapped read-only.
[[gnu::noinline]] void WriteToReadOnlyPage() {
  // The mapping succeeds but forbids writing, which makes the store raise SIGSEGV. `volatile`
  // keeps the compiler from dropping a store nobody reads.
  void* page = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(page) = 1;
}

std::string ReadAll(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A child process configures crash reports from its ini file, then crashes; the parent reads
// the report it left.
TEST(CrashHandlerTest, ACrashInAChildProcessLeavesAReport) {
  // The local times below are those of this zone, whatever zone the machine runs in.
  ::setenv("TZ", "America/Sao_Paulo", 1);
  ::tzset();
  const auto folder =
      std::filesystem::temp_directory_path() / ("qv_crash_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  // The temporary stream closes at the end of this statement, so the content is on file before a
  // child opens it.
  std::ofstream(folder / "corvane.dat")
      << "[EurekaLog]\nAtivo=1\nEnviarFTP=1\nuser=envio\npassword=segredo-ftp\nArquivos=LogServidorDB_;log_\n";

  struct Case {
    int signal;
    void (*crash)();
  };
  const Case cases[] = {
      {SIGSEGV, WriteToReadOnlyPage},
      {SIGABRT, [] { std::abort(); }},
      {SIGFPE, [] { std::raise(SIGFPE); }},
  };
  for (const auto& c : cases) {
    // A folder per signal keeps the cases apart; the child's handler creates it.
    const auto reports = folder / ("Logs" + std::to_string(c.signal));
    const pid_t child = ::fork();
    if (child == 0) {
      // 14 December 2026 10:20:30.040 local (UTC-3): 13:20:30 UTC.
      testing::FakeClock clock(testing::FakeClock::LocalTime(2026, 12, 14, 10, 20, 30, 40));
      // No `warn` is passed although FTP is on, so this also runs the path where the notice has no
      // receiver.
      ConfigurarEurekaLog(IniFile(folder / "corvane.dat"), {reports, "corvane", "1.2.3.4"}, clock);
      // Should the crash return, the child exits normally with 0 and the parent's WIFSIGNALED
      // check fails, instead of the child running on through the test.
      c.crash();
      ::_exit(0);
    }
    int status = 0;
    // Waiting for the child's end guarantees that its report is finished before it is read.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the crash must still end the process";
    EXPECT_EQ(WTERMSIG(status), c.signal);

    const auto file = reports / ("crash_corvane_20261214_132030_" + std::to_string(child) + ".txt");
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    const std::string report = ReadAll(file);
    const std::string signal_line = std::string("Signal: ") + (c.signal == SIGSEGV ? "SIGSEGV"
                                                              : c.signal == SIGABRT ? "SIGABRT"
                                                                                    : "SIGFPE") +
                                    " (" + std::to_string(c.signal) + ")\n";
    for (const std::string& expected :
         {std::string("Program: corvane\nVersion: 1.2.3.4\n"), signal_line,
          std::string("Time (UTC): 2026-12-14 13:20:30.040\n"),
          "Process: " + std::to_string(child) + "\n",
          std::string("Attached log files: LogServidorDB_261214.log;log_261214.log\n"),
          std::string("Backtrace:\n")}) {
      EXPECT_NE(report.find(expected), std::string::npos) << expected << "\nin:\n" << report;
    }
    // "Backtrace:\n" takes 11 characters, so passing means at least 10 more follow it.
    EXPECT_GT(report.size(), report.find("Backtrace:\n") + 20) << "no frames";
    EXPECT_EQ(report.find("segredo-ftp"), std::string::npos);
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace quorvel::platform
