/*
 * Spawns Chromium with its two output streams on pipes, polls until it exits or its time is up,
 * then kills what is left of its process group and returns the text it wrote. The pipes are
 * emptied during the wait because a browser facing a full pipe would block and never finish. The
 * pipes and the profile folder are released by destructors, so a throw cleans them up as well.
 * InnerMarkup works on the returned text by plain string search and does not parse HTML.
 */
#include "testing/browser/browser_page.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

// POSIX leaves this declaration to the program; through it the browser inherits the test's
// environment.
extern char** environ;

namespace quorvel::testing {
namespace {

constexpr std::size_t kMaxErrorText = 16 * 1024;

class Pipe {
 public:
  Pipe() {
    // Close-on-exec keeps these descriptors out of the browser, which gets only the copies made by
    // dup2, where the flag is cleared.
    if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int Read() const { return fds_[0]; }
  int Write() const { return fds_[1]; }
  void CloseRead() { Close(fds_[0]); }
  void CloseWrite() { Close(fds_[1]); }

 private:
  static void Close(int& fd) {
    if (fd >= 0) ::close(fd);
    // Marks the end as closed, so the destructor does not close the number again after it may have
    // been given to another file.
    fd = -1;
  }
  int fds_[2] = {-1, -1};
};

// A fresh profile folder, removed with everything the browser left in it.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-browser-XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so it needs a writable buffer, and the
    // path is kept only afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    }
    path_ = pattern;
  }
  ~TempFolder() {
    // With an error code remove_all reports a failed removal instead of throwing, which a
    // destructor must not do.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Appends what can be read now; false once the writer has closed its end.
bool Drain(int fd, std::string& into) {
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    // An empty pipe whose writer is still there ends up here and counts as open. This needs a
    // non-blocking descriptor; otherwise the read above would wait and the time limit could not be
    // checked.
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

void NonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::vector<std::string> BrowserArguments(const std::string& profile, const std::string& url,
                                          int virtual_time_ms, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {kChromiumPath,
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile,
                                   "--virtual-time-budget=" + std::to_string(virtual_time_ms),
                                   "--dump-dom"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  return args;
}

}  // namespace

RenderedPage RenderInChromium(platform::Clock& clock, const std::string& url,
                              platform::Milliseconds limit, int virtual_time_ms,
                              const std::vector<std::string>& extra_args) {
  if (::access(kChromiumPath, X_OK) != 0) {
    throw std::runtime_error(std::string(kChromiumPath) +
                             " is missing: install chromium (scripts/setup does) to run this test");
  }
  TempFolder profile;
  Pipe out;
  Pipe err;
  std::vector<std::string> args = BrowserArguments(profile.Path(), url, virtual_time_ms, extra_args);
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, which must stay unchanged until the spawn is
  // done.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.Write(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.Write(), STDERR_FILENO);
  posix_spawnattr_init(&attributes);
  // A group of its own, so a kill reaches the renderer and helper processes too.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Zero makes the child's pid its group id as well, which is what lets the kill below address the
  // group as -pid.
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, kChromiumPath, &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    // posix_spawn returns its error number, so the text comes from `spawned` and not from errno.
    throw std::runtime_error(std::string("cannot start ") + kChromiumPath + ": " + std::strerror(spawned));
  }
  out.CloseWrite();
  err.CloseWrite();
  NonBlocking(out.Read());
  NonBlocking(err.Read());

  RenderedPage page;
  const auto deadline = clock.SteadyNow() + limit;
  for (;;) {
    Drain(out.Read(), page.dom);
    Drain(err.Read(), page.errors);
    // Looked at without reaping, so the group id cannot be reused before the kill below.
    siginfo_t info{};
    // With WNOHANG the call also returns 0 while the browser runs, leaving si_pid 0, so only a
    // matching pid means that it has exited.
    const bool exited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                        info.si_pid == pid;
    if (exited) break;
    // Checked after the exit, so a browser that finished during the last 20 ms sleep is not
    // reported as timed out.
    if (clock.SteadyNow() >= deadline) {
      page.timed_out = true;
      break;
    }
    clock.SleepFor(platform::Milliseconds(20));
  }
  // Helpers that outlive the browser would hold the pipes open and keep the profile in use.
  ::kill(-pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Picks up what was written between the last round of the loop and the exit.
  Drain(out.Read(), page.dom);
  Drain(err.Read(), page.errors);
  // Keeps the tail: of 20000 bytes the first 3616 are dropped and the last 16384 stay.
  if (page.errors.size() > kMaxErrorText) page.errors = page.errors.substr(page.errors.size() - kMaxErrorText);
  // The status stays -1 after a timeout or when a signal ended the browser.
  if (!page.timed_out && WIFEXITED(status)) page.exit_status = WEXITSTATUS(status);
  return page;
}

std::string InnerMarkup(const std::string& dom, const std::string& opening_tag) {
  const auto start = dom.find(opening_tag);
  if (start == std::string::npos || opening_tag.size() < 2) return "";
  // For `<pre id="log">` the space is at 4, so the name is the 3 characters from 1, "pre", and the
  // search is for "</pre>".
  const auto name_end = opening_tag.find_first_of(" >", 1);
  const std::string closing = "</" + opening_tag.substr(1, name_end - 1) + ">";
  const auto content = start + opening_tag.size();
  const auto end = dom.find(closing, content);
  if (end == std::string::npos) return "";
  return dom.substr(content, end - content);
}

}  // namespace quorvel::testing
