#pragma once
// A program binary run from a folder of its own, with its settings files beside it, as it runs
// when installed. Killed if it is still running when this object goes.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace quorvel::testing {

class ProgramProcess {
 public:
  // Copies `binary` into `folder` as `name`: one program file of a name runs at a time.
  ProgramProcess(std::filesystem::path folder, const std::filesystem::path& binary,
                 std::string name);
  ~ProgramProcess();
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  // A file in the folder, readable by its owner only (settings may hold passwords).
  void WriteFile(const std::string& file, const std::string& text) const;
  // Starts the program, standard output and error appended to `output` in the folder.
  bool Run(const std::string& output = "output.txt");
  // Starts one more instance that this object does not follow; -1 when it cannot start.
  pid_t Spawn(const std::string& output = "output.txt") const;
  // Exit code after SIGTERM; -1 when it ended by a signal, -2 when still running after `limit`.
  int Stop(std::chrono::seconds limit = std::chrono::seconds(30));
  // Exit code of `pid` once it ends, as Stop answers.
  static int WaitExit(pid_t pid, std::chrono::seconds limit);

  pid_t pid() const { return pid_; }
  const std::string& name() const { return name_; }
  const std::filesystem::path& folder() const { return folder_; }

  // Every .log file below the folder's Logs, joined; its last `bytes` for a failure message; how
  // often `text` occurs in them.
  std::string Logs() const;
  std::string Tail(std::size_t bytes = 8000) const;
  int Count(const std::string& text) const;

 private:
  std::filesystem::path folder_;
  std::string name_;
  pid_t pid_ = -1;
};

}  // namespace quorvel::testing
