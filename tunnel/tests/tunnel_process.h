#pragma once
// The built gastrow binary run as a process of its own, for tests that stop or kill it.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace quorvel::tunnel::test {

// The program built beside the running test binary.
inline std::filesystem::path BuiltGastrow() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "gastrow";
}

// Runs `program` in service mode, its screen output discarded. Copy the binary under a name of
// its own first: the single-instance lock goes by the program file's name.
class TunnelProcess {
 public:
  explicit TunnelProcess(const std::filesystem::path& program) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::execl(program.c_str(), program.filename().c_str(), "servico", nullptr);
      ::_exit(127);
    }
  }
  ~TunnelProcess() {
    if (pid_ > 0) End(SIGKILL);
  }
  TunnelProcess(const TunnelProcess&) = delete;
  TunnelProcess& operator=(const TunnelProcess&) = delete;

  // Answers whether it exited by itself after the signal (0 for a clean end).
  int End(int signal) {
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace quorvel::tunnel::test
