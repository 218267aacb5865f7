#pragma once
// One running instance per program file name. The lock is an flock on a lock file named after
// the program file (name with extension, not its folder), so a copy of the same program in
// another folder is refused too, while a copy under another file name is not. The kernel drops
// the lock when the process ends, however it ends.
#include <filesystem>
#include <optional>

namespace quorvel::platform {

// Exit code of a second instance that ended at once (EX_TEMPFAIL: try again later).
inline constexpr int kExitAlreadyRunning = 75;

// /run/lock when it exists and is writable (the lock spans every folder of the machine);
// otherwise the program's own folder.
std::filesystem::path DefaultLockFolder();

// "<folder>/quorvel.<program file name>.lock"
std::filesystem::path LockFileFor(const std::filesystem::path& program_file,
                                  const std::filesystem::path& lock_folder);

class SingleInstanceLock {
 public:
  // The held lock, or nothing when another process holds it (or the file cannot be opened).
  static std::optional<SingleInstanceLock> Acquire(const std::filesystem::path& lock_file);

  SingleInstanceLock(SingleInstanceLock&& other) noexcept;
  SingleInstanceLock& operator=(SingleInstanceLock&& other) noexcept;
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;
  ~SingleInstanceLock();

 private:
  explicit SingleInstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace quorvel::platform
