#include "platform/service/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "platform/process/program_path.h"

namespace quorvel::platform {

std::filesystem::path DefaultLockFolder() {
  // Tests and a demo beside them keep their locks apart; the one-instance rule still holds
  // within each folder.
  if (const char* folder = std::getenv("QV_LOCK_FOLDER"); folder != nullptr && *folder != '\0') {
    return folder;
  }
  const std::filesystem::path run_lock = "/run/lock";
  if (::access(run_lock.c_str(), W_OK | X_OK) == 0) return run_lock;
  return ProgramFolder();
}

std::filesystem::path LockFileFor(const std::filesystem::path& program_file,
                                  const std::filesystem::path& lock_folder) {
  return lock_folder / ("quorvel." + program_file.filename().string() + ".lock");
}

namespace {

int OpenLockFile(const std::filesystem::path& lock_file) {
  // Never follow a link planted in a shared folder. The file is only locked, never written, so
  // a read-only descriptor is enough (and works on a file created by another account).
  const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW;
  int fd = ::open(lock_file.c_str(), flags | O_CREAT, 0644);
  if (fd < 0 && errno == EACCES) fd = ::open(lock_file.c_str(), flags);
  return fd;
}

}  // namespace

std::optional<SingleInstanceLock> SingleInstanceLock::Acquire(const std::filesystem::path& lock_file) {
  const int fd = OpenLockFile(lock_file);
  if (fd < 0) return std::nullopt;
  int result;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return SingleInstanceLock(fd);
}

SingleInstanceLock::SingleInstanceLock(SingleInstanceLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

SingleInstanceLock& SingleInstanceLock::operator=(SingleInstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

SingleInstanceLock::~SingleInstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace quorvel::platform
