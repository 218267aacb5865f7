/*
 * Tests the lock that allows one instance per program file name. Rival instances are forked
 * processes that try Acquire and report through their exit status or a pipe. Each test works in
 * its own temporary folder, so the machine's real locks are not involved.
 */
#include "platform/service/single_instance.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace quorvel::platform {
namespace {

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("qv_single_instance_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Runs Acquire in a separate process: true when that process got the lock.
  static bool OtherProcessAcquires(const std::filesystem::path& lock_file) {
    const pid_t child = ::fork();
    // _exit ends the child without running the test framework's cleanup, and its end also releases
    // a lock it got.
    if (child == 0) ::_exit(SingleInstanceLock::Acquire(lock_file) ? 0 : 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  std::filesystem::path folder_;
};

TEST_F(SingleInstanceTest, LockIsNamedAfterTheFileNameNotTheFolder) {
  EXPECT_EQ(LockFileFor("/opt/a/corvane", folder_), LockFileFor("/home/b/corvane", folder_));
  EXPECT_EQ(LockFileFor("/opt/a/corvane", folder_).filename(), "quorvel.corvane.lock");
  EXPECT_NE(LockFileFor("/opt/a/corvane", folder_), LockFileFor("/opt/a/corvane2", folder_));
  // The extension is part of the name, so "corvane" and "corvane.bin" may run side by side.
  EXPECT_NE(LockFileFor("/opt/a/corvane", folder_), LockFileFor("/opt/a/corvane.bin", folder_));
}

TEST_F(SingleInstanceTest, SecondInstanceIsRefusedUntilTheFirstEnds) {
  const auto lock_file = LockFileFor("/opt/quorvel/corvane/corvane", folder_);
  {
    // The inner scope ends this lock: its destructor closes the descriptor, and the same path is
    // free afterwards.
    auto first = SingleInstanceLock::Acquire(lock_file);
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(OtherProcessAcquires(lock_file));
    // An flock belongs to the open file, not to the process, so a second open is refused even
    // here.
    EXPECT_FALSE(SingleInstanceLock::Acquire(lock_file).has_value()) << "same process, second open";
    EXPECT_TRUE(OtherProcessAcquires(LockFileFor("/opt/quorvel/corvane/gastrow", folder_)))
        << "another program file is not stopped";
  }
  EXPECT_TRUE(OtherProcessAcquires(lock_file));
}

TEST_F(SingleInstanceTest, LockOfAKilledInstanceIsFree) {
  const auto lock_file = LockFileFor("pellith", folder_);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    auto lock = SingleInstanceLock::Acquire(lock_file);
    const char byte = lock ? 'y' : 'n';
    [[maybe_unused]] auto written = ::write(ready[1], &byte, 1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  // Blocks until the child has tried the lock, so the attempt below cannot come first.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  EXPECT_FALSE(SingleInstanceLock::Acquire(lock_file).has_value());
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // SIGKILL runs no destructor; the kernel closed the descriptor, and waitpid made sure the
  // process was gone.
  EXPECT_TRUE(SingleInstanceLock::Acquire(lock_file).has_value());
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(SingleInstanceTest, LinkPlantedAtTheLockPathIsNotFollowed) {
  const auto target = folder_ / "victim";
  const auto lock_file = LockFileFor("stavrik", folder_);
  // The link points to a file that does not exist. Without O_NOFOLLOW, O_CREAT would create that
  // file through the link, which the last check would notice.
  std::filesystem::create_symlink(target, lock_file);
  EXPECT_FALSE(SingleInstanceLock::Acquire(lock_file).has_value());
  EXPECT_FALSE(std::filesystem::exists(target));
}

}  // namespace
}  // namespace quorvel::platform
