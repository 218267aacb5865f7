/*
 * Asks systemd about a local unit, or for its restart, by running systemctl as a child process.
 * Both entry points first check the unit name and that systemd is running, then share one routine
 * that spawns the command and collects its output. The status query picks two properties out of
 * that output and maps them to a number.
 */
#include "common/config/service_status.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace quorvel::common {
namespace {

bool SafeUnitName(std::string_view name) {
  // A leading '-' is refused because systemctl could take the name for an option.
  return !name.empty() && name.size() <= 255 && name.front() != '-' &&
         std::all_of(name.begin(), name.end(), [](char c) {
           // isalnum is undefined for negative values, which a plain char may hold for non-ASCII
           // bytes.
           return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' ||
                  c == '-' || c == '@' || c == ':';
         });
}

// Runs systemctl with the given arguments (no shell) and returns what it printed.
bool RunSystemctl(std::vector<std::string> args, std::string& output) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the pipe, after which its two original descriptors are
  // surplus. Standard error is left as inherited.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
  args.insert(args.begin(), "systemctl");
  // These pointers reach into the strings of args, which must not change until the spawn.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "systemctl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned == 0) {
    char buffer[512];
    ssize_t n = 0;
    // End of file arrives only because the parent has already closed its own write end. Reading
    // also stops on an error or once 4096 bytes are held.
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0 && output.size() < 4096)
      output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  if (spawned != 0) return false;
  // Waiting reaps the child, which would otherwise stay as a zombie.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string Property(const std::string& output, const std::string& name) {
  const std::string key = name + "=";
  std::size_t at = output.find(key);
  // The key must start a line, so a longer property name with the same ending is not mistaken for
  // it.
  if (at == std::string::npos || (at > 0 && output[at - 1] != '\n')) return {};
  at += key.size();
  return output.substr(at, output.find('\n', at) - at);
}

}  // namespace

int ServiceStatusFromSystemd(std::string_view load_state, std::string_view active_state) {
  if (load_state != "loaded") return 0;
  if (active_state == "active" || active_state == "reloading") return 4;
  if (active_state == "activating") return 2;
  if (active_state == "deactivating") return 3;
  if (active_state == "inactive" || active_state == "failed") return 1;
  return 0;
}

int ServiceGetStatus(std::string_view servico, std::string_view maquina) {
  if (!maquina.empty() || !SafeUnitName(servico)) return 0;
  std::error_code ec;
  if (!std::filesystem::is_directory("/run/systemd/system", ec)) return 0;
  std::string output;
  // For an unknown unit systemctl show still succeeds, so it is LoadState that reveals it. The
  // "--" ends the options before the name.
  if (!RunSystemctl({"show", "-p", "LoadState", "-p", "ActiveState", "--", std::string(servico)},
                    output))
    return 0;
  return ServiceStatusFromSystemd(Property(output, "LoadState"), Property(output, "ActiveState"));
}

bool ServiceRestart(std::string_view servico) {
  if (!SafeUnitName(servico)) return false;
  std::error_code ec;
  if (!std::filesystem::is_directory("/run/systemd/system", ec)) return false;
  std::string output;
  return RunSystemctl({"restart", "--no-block", "--", std::string(servico)}, output);
}

}  // namespace quorvel::common
