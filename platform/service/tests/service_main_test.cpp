/*
 * Runs RunService in forked copies of the test process and follows them through a shared pipe. The
 * first copy reports its mode and start, the second must end with the "already running" code, and
 * SIGTERM then takes the first through its shutdown steps in order.
 */
#include "platform/service/service_main.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "platform/process/program_path.h"

namespace quorvel::platform {
namespace {

// Reads one line a child wrote to the pipe (up to its newline).
std::string ReadLine(int fd) {
  // Reading byte by byte leaves the following line in the pipe; at end of file the result is
  // whatever came before, possibly nothing.
  std::string line;
  char byte;
  while (::read(fd, &byte, 1) == 1 && byte != '\n') line += byte;
  return line;
}

// Two copies of the same program started as processes, stopped with SIGTERM.
TEST(RunServiceTest, SecondCopyEndsAtOnceAndTermRunsTheShutdown) {
  const auto folder = std::filesystem::temp_directory_path() / ("qv_run_service_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  SetProgramFileForTests(folder / "corvane");
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const auto start_copy = [&] {
    const pid_t child = ::fork();
    if (child == 0) {
      ::unsetenv("NOTIFY_SOCKET");
      ::unsetenv("WATCHDOG_USEC");
      const int code = RunService(2, [&](const ServiceContext& service) {
        const auto say = [fd = pipe_fds[1]](const std::string& text) {
          // Text and newline go out in one write, so lines from the two copies cannot mix.
          const std::string line = text + "\n";
          [[maybe_unused]] auto written = ::write(fd, line.data(), line.size());
        };
        say(service.mode == RunMode::kService ? "service" : "window");
        service.host.SetStart([say] { say("started"); });
        service.host.AddShutdownStep("broker", [say] { say("stop broker"); });
        service.host.AddShutdownStep("workers", [say] { say("stop workers"); });
      }, folder);
      ::_exit(code);
    }
    return child;
  };

  const pid_t first = start_copy();
  EXPECT_EQ(ReadLine(pipe_fds[0]), "service");
  // Waiting for "started" makes sure the first copy is running before the second is launched.
  EXPECT_EQ(ReadLine(pipe_fds[0]), "started");

  const pid_t second = start_copy();
  int status = 0;
  ASSERT_EQ(::waitpid(second, &status, 0), second);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kExitAlreadyRunning);

  ::kill(first, SIGTERM);
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(pipe_fds[1]);
  EXPECT_EQ(ReadLine(pipe_fds[0]), "stop broker") << "the second copy must not have configured anything";
  EXPECT_EQ(ReadLine(pipe_fds[0]), "stop workers");
  // Both copies have ended and the parent closed its write end, so the read meets end of file;
  // with that end open it would block.
  EXPECT_EQ(ReadLine(pipe_fds[0]), "");
  ::close(pipe_fds[0]);
  SetProgramFileForTests({});
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace quorvel::platform
