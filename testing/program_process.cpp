/*
 * Runs a copied binary as a child process and reads back the log files it leaves in its folder.
 * Run keeps the child's pid in pid_, which Stop and the destructor use to end it; a pid from Spawn
 * alone is the caller's to wait for, through WaitExit. The log methods read the files afresh at
 * each call, so they can be used while the program is still running.
 */
#include "testing/program_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;

namespace quorvel::testing {

namespace fs = std::filesystem;

ProgramProcess::ProgramProcess(fs::path folder, const fs::path& binary, std::string name)
    : folder_(std::move(folder)), name_(std::move(name)) {
  fs::copy_file(binary, folder_ / name_, fs::copy_options::overwrite_existing);
}

ProgramProcess::~ProgramProcess() {
  // The check matters: kill with -1 would signal every process the user may signal. The waitpid
  // after the kill keeps the child from staying behind as a zombie.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void ProgramProcess::WriteFile(const std::string& file, const std::string& text) const {
  std::ofstream(folder_ / file) << text;
  fs::permissions(folder_ / file, fs::perms::owner_read | fs::perms::owner_write);
}

pid_t ProgramProcess::Spawn(const std::string& output) const {
  const std::string program = (folder_ / name_).string();
  const std::string output_path = (folder_ / output).string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output_path.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Comes after the open, so that both streams share one open file and neither overwrites the
  // other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

bool ProgramProcess::Run(const std::string& output) {
  pid_ = Spawn(output);
  return pid_ > 0;
}

int ProgramProcess::WaitExit(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Checks before it looks at the clock, so even a limit of zero notices a child that has already
  // ended. The successful waitpid also reaps the child, after which its pid must not be used
  // again.
  do {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return -2;
}

int ProgramProcess::Stop(std::chrono::seconds limit) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  const int code = WaitExit(pid_, limit);
  // After a time-out pid_ stays set, so that Stop can be tried again or the destructor can kill
  // the program.
  if (code != -2) pid_ = -1;
  return code;
}

std::string ProgramProcess::Logs() const {
  std::string all;
  std::error_code ec;
  // With the error code, a Logs folder that does not exist yet gives an empty result instead of an
  // exception. The order of the files is unspecified, so the end of the text need not be the
  // newest entry.
  for (const auto& entry : fs::recursive_directory_iterator(folder_ / "Logs", ec)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".log") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), {});
  }
  return all;
}

std::string ProgramProcess::Tail(std::size_t bytes) const {
  const std::string logs = Logs();
  return logs.size() > bytes ? logs.substr(logs.size() - bytes) : logs;
}

int ProgramProcess::Count(const std::string& text) const {
  const std::string logs = Logs();
  int n = 0;
  // Moves on by one character, so overlapping hits count: "aa" occurs twice in "aaa".
  for (auto at = logs.find(text); at != std::string::npos; at = logs.find(text, at + 1)) ++n;
  return n;
}

}  // namespace quorvel::testing
