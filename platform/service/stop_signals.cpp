/*
 * Turns SIGTERM and SIGINT into calls of a callback on an ordinary thread. The handler only writes
 * the signal number to a pipe; Watch polls that pipe and makes the call. The pipe ends and the
 * previous handlers are globals, because a signal handler gets no object pointer, and that limits
 * the process to one watcher.
 */
#include "platform/service/stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <system_error>

namespace quorvel::platform {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT};

std::atomic<int> g_signal_pipe_write{-1};
int g_signal_pipe_read = -1;
struct sigaction g_previous[2];

void OnSignal(int signal) {
  // The handler may interrupt code that is about to read errno, so write must not leave its own
  // value there.
  const int saved_errno = errno;
  const int fd = g_signal_pipe_write.load();
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] auto written = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

[[noreturn]] void Fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

StopSignalWatcher::StopSignalWatcher(std::function<void(int)> on_stop) : on_stop_(std::move(on_stop)) {
  if (g_signal_pipe_write.load() >= 0) {
    errno = EBUSY;
    Fail("stop signal watcher already installed");
  }
  int pipe_fds[2];
  // Non-blocking, so a full pipe makes the handler's write fail instead of hanging the interrupted
  // thread.
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) Fail("pipe2");
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    Fail("eventfd");
  }
  g_signal_pipe_read = pipe_fds[0];
  g_signal_pipe_write.store(pipe_fds[1]);

  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int i = 0; i < 2; ++i) ::sigaction(kSignals[i], &action, &g_previous[i]);

  thread_ = std::jthread([this] { Watch(); });
}

StopSignalWatcher::~StopSignalWatcher() {
  // The old handlers return first, then the thread is joined, and only then are the descriptors it
  // polls closed.
  for (int i = 0; i < 2; ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  const int write_fd = g_signal_pipe_write.exchange(-1);
  ::close(write_fd);
  ::close(g_signal_pipe_read);
  g_signal_pipe_read = -1;
  ::close(wake_fd_);
}

void StopSignalWatcher::Watch() {
  pollfd fds[2] = {{g_signal_pipe_read, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake-up wins over signals still in the pipe; those are dropped.
    if (fds[1].revents != 0) return;
    unsigned char signals[16];
    const ssize_t count = ::read(g_signal_pipe_read, signals, sizeof signals);
    for (ssize_t i = 0; i < count; ++i) {
      try {
        if (on_stop_) on_stop_(signals[i]);
      } catch (...) {
        // The watcher keeps watching; the callback reports its own failures.
      }
    }
  }
}

}  // namespace quorvel::platform
