/*
 * Turns a fatal signal into a report on disk, in two phases. InstallCrashHandler copies the names,
 * header text and clock pointer into fixed globals and only then registers OnFatalSignal. The
 * handler formats with Text and ToCivil into static buffers, so its own formatting needs neither
 * heap nor locale. g_handling admits one fault to the report, while g_installed makes removal a
 * no-op when nothing is installed. The flush hook runs after the report is written, just before
 * the signal is raised again.
 */
#include "platform/crash/crash_handler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <stdexcept>

namespace quorvel::platform {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::size_t kMaxFrames = 128;

// Prepared at installation; only read by the handler.
char g_folder[4096];
char g_program[256];
char g_file_prefix[512];  // "crash_<program>_"
char g_header[16384];     // "Program: ...\nVersion: ...\n"
char g_extra[16384];      // the header lines, each ending in "\n"
Clock* g_clock = nullptr;
std::atomic<bool> g_installed{false};
std::atomic<bool> g_handling{false};
std::atomic<void (*)()> g_flush_hook{nullptr};
alignas(16) char g_alternate_stack[64 * 1024];

// A fixed buffer filled without allocation or locale.
class Text {
 public:
  // `size` must be at least 1, because the terminator is written at once. Appending keeps one byte
  // for it and drops what does not fit: a 4-byte buffer given "abcdef" holds "abc".
  Text(char* buffer, std::size_t size) : buffer_(buffer), size_(size) { buffer_[0] = '\0'; }
  Text& Add(const char* text) {
    while (*text != '\0' && length_ + 1 < size_) buffer_[length_++] = *text++;
    buffer_[length_] = '\0';
    return *this;
  }
  // Digits are collected lowest first and copied out in reverse: Number(7, 2) stores '7', pads
  // with '0' and writes "07". The do-while makes zero print as one digit.
  Text& Number(unsigned long long value, int width = 0, int base = 10) {
    char digits[32];
    int count = 0;
    do {
      digits[count++] = "0123456789abcdef"[value % static_cast<unsigned>(base)];
      value /= static_cast<unsigned>(base);
    } while (value != 0 && count < 32);
    while (count < width && count < 32) digits[count++] = '0';
    while (count > 0 && length_ + 1 < size_) buffer_[length_++] = digits[--count];
    buffer_[length_] = '\0';
    return *this;
  }
  Text& Signed(long long value) {
    if (value < 0) Add("-");
    // Subtracting in unsigned arithmetic gives the magnitude even for the lowest long long, whose
    // plain negation would overflow. -6 becomes "-" followed by 6.
    return Number(value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value));
  }
  const char* c_str() const { return buffer_; }
  std::size_t size() const { return length_; }

 private:
  char* buffer_;
  std::size_t size_;
  std::size_t length_ = 0;
};

const char* SignalName(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

struct CivilTime {
  long long year;
  unsigned month, day, hour, minute, second, millisecond;
};

// UTC calendar date of a millisecond count since 1970 (days-to-civil arithmetic, no library).
CivilTime ToCivil(long long ms) {
  long long days = ms / 86'400'000;
  long long rest = ms % 86'400'000;
  // Division truncates towards zero, so times before 1970 need a borrow: -1 ms gives day 0 and
  // rest -1, corrected to day -1 and rest 86,399,999.
  if (rest < 0) {
    rest += 86'400'000;
    --days;
  }
  // Counts days from 1 March of year 0, so that a leap day falls at the end of its year. Day 0
  // becomes 719,468: era 4, day_of_era 135,080, year_of_era 369, day_of_year 306.
  days += 719'468;
  const long long era = (days >= 0 ? days : days - 146'096) / 146'097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146'097);
  const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Months count from March as 0. Day 306 gives mp 10, hence January, day 1; January and February
  // belong to the next calendar year, so 369 + 1600 + 1 = 1970.
  const unsigned mp = (5 * day_of_year + 2) / 153;
  CivilTime civil{};
  civil.day = day_of_year - (153 * mp + 2) / 5 + 1;
  civil.month = mp < 10 ? mp + 3 : mp - 9;
  civil.year = static_cast<long long>(year_of_era) + era * 400 + (civil.month <= 2 ? 1 : 0);
  civil.hour = static_cast<unsigned>(rest / 3'600'000);
  civil.minute = static_cast<unsigned>(rest / 60'000 % 60);
  civil.second = static_cast<unsigned>(rest / 1000 % 60);
  civil.millisecond = static_cast<unsigned>(rest % 1000);
  return civil;
}

void WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // A short write continues with the remainder. An error or a zero result ends the loop, so a
    // full disk cannot hold the handler here.
    const ssize_t written = ::write(fd, data, size);
    if (written <= 0) return;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

void OnFatalSignal(int signal, siginfo_t* info, void*) {
  // A second fault (in here, or in another thread at once) takes the default course.
  if (g_handling.exchange(true)) {
    ::signal(signal, SIG_DFL);
    ::raise(signal);
    // The raised signal is blocked while its handler runs, so it is delivered, now with the
    // default action, only after this return.
    return;
  }
  const long long now_ms =
      g_clock != nullptr ? std::chrono::duration_cast<std::chrono::milliseconds>(
                               g_clock->Now().time_since_epoch()).count()
                         : 0;
  const CivilTime t = ToCivil(now_ms);

  // The large buffers are static to keep them off the 64 KiB alternate stack. g_handling lets one
  // thread past the check above, so they are not shared.
  static char path_buffer[sizeof g_folder + sizeof g_file_prefix + 64];
  Text path(path_buffer, sizeof path_buffer);
  path.Add(g_folder).Add("/").Add(g_file_prefix);
  path.Number(static_cast<unsigned long long>(t.year), 4).Number(t.month, 2).Number(t.day, 2).Add("_");
  path.Number(t.hour, 2).Number(t.minute, 2).Number(t.second, 2).Add("_");
  path.Number(static_cast<unsigned long long>(::getpid())).Add(".txt");

  static char report_buffer[4096];
  Text report(report_buffer, sizeof report_buffer);
  report.Add("Signal: ").Add(SignalName(signal)).Add(" (").Number(static_cast<unsigned>(signal)).Add(")\n");
  if (info != nullptr) {
    report.Add("Signal code: ").Signed(info->si_code).Add("\n");
    report.Add("Fault address: 0x")
        .Number(reinterpret_cast<unsigned long long>(info->si_addr), 0, 16)
        .Add("\n");
  }
  report.Add("Time (UTC): ").Number(static_cast<unsigned long long>(t.year), 4).Add("-").Number(t.month, 2);
  report.Add("-").Number(t.day, 2).Add(" ").Number(t.hour, 2).Add(":").Number(t.minute, 2);
  report.Add(":").Number(t.second, 2).Add(".").Number(t.millisecond, 3).Add("\n");
  report.Add("Process: ").Number(static_cast<unsigned long long>(::getpid())).Add("\n");
  report.Add("Thread: ").Number(static_cast<unsigned long long>(::syscall(SYS_gettid))).Add("\n");

  // O_EXCL refuses a name that already exists, which leaves an earlier report untouched. When
  // opening fails for this or another reason, the whole report goes to standard error and the
  // closing notice is skipped.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640);
  const bool to_file = fd >= 0;
  if (!to_file) fd = STDERR_FILENO;
  WriteAll(fd, g_header, std::strlen(g_header));
  WriteAll(fd, report.c_str(), report.size());
  WriteAll(fd, g_extra, std::strlen(g_extra));
  static const char kBacktrace[] = "Backtrace:\n";
  WriteAll(fd, kBacktrace, sizeof kBacktrace - 1);
  static void* frames[kMaxFrames];
  // backtrace_symbols_fd writes straight to the descriptor; backtrace_symbols would allocate from
  // a heap the crash may have damaged.
  const int count = ::backtrace(frames, static_cast<int>(kMaxFrames));
  ::backtrace_symbols_fd(frames, count, fd);
  if (to_file) {
    ::close(fd);
    static char notice_buffer[sizeof path_buffer + 128];
    Text notice(notice_buffer, sizeof notice_buffer);
    notice.Add(g_program).Add(": fatal signal ").Add(SignalName(signal)).Add(", report ");
    notice.Add(path.c_str()).Add("\n");
    WriteAll(STDERR_FILENO, notice.c_str(), notice.size());
  }
  // The report is complete by now, so a hook that faults or stalls cannot cost it.
  if (auto* flush = g_flush_hook.load()) flush();
  // The handler was reset on entry (SA_RESETHAND); the signal, blocked while we run, is taken
  // with its default action when we return.
  ::raise(signal);
}

// Text longer than the destination is cut to fit, and copying stops at the first NUL character.
void Copy(char* destination, std::size_t size, const std::string& text) {
  Text(destination, size).Add(text.c_str());
}

}  // namespace

void InstallCrashHandler(const CrashReportTarget& target, const std::vector<std::string>& header_lines,
                         Clock& clock) {
  std::error_code error;
  std::filesystem::create_directories(target.folder, error);
  // The error code above is not consulted; what counts is whether a directory is there afterwards,
  // so an existing folder passes.
  if (!std::filesystem::is_directory(target.folder)) {
    throw std::runtime_error("cannot create the crash report folder " + target.folder.string());
  }
  // The old handler goes before the globals are rewritten. A crash during the copying then takes
  // the default action instead of reporting half-replaced text.
  UninstallCrashHandler();

  // Made absolute now, so a later change of working directory does not move the reports.
  Copy(g_folder, sizeof g_folder, std::filesystem::absolute(target.folder).string());
  Copy(g_program, sizeof g_program, target.program_name);
  Copy(g_file_prefix, sizeof g_file_prefix, "crash_" + target.program_name + "_");
  Copy(g_header, sizeof g_header,
       "Program: " + target.program_name + "\nVersion: " + target.version + "\n");
  std::string extra;
  for (const auto& line : header_lines) extra += line + "\n";
  Copy(g_extra, sizeof g_extra, extra);
  g_clock = &clock;
  g_handling = false;

  // backtrace() loads its unwinder on first use; that must not happen inside the handler.
  void* warm_up[2];
  ::backtrace(warm_up, 2);

  // The stack of this thread may be the one that overflowed.
  stack_t alternate{};
  alternate.ss_sp = g_alternate_stack;
  alternate.ss_size = sizeof g_alternate_stack;
  ::sigaltstack(&alternate, nullptr);

  struct sigaction action {};
  action.sa_sigaction = OnFatalSignal;
  // With an empty mask only the arriving signal is blocked; a different fatal signal can still
  // enter the handler, where g_handling turns it away.
  sigemptyset(&action.sa_mask);
  // SA_SIGINFO supplies the fault address and code. SA_ONSTACK lets the handler run when the
  // ordinary stack is exhausted, on threads that have an alternate one; sigaltstack sets it for
  // the calling thread only.
  action.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
  for (const int signal : kFatalSignals) ::sigaction(signal, &action, nullptr);
  g_installed = true;
}

void UninstallCrashHandler() {
  // Without an installed handler nothing is touched, so signal actions set elsewhere in the
  // program stay as they are.
  if (!g_installed.exchange(false)) return;
  for (const int signal : kFatalSignals) ::signal(signal, SIG_DFL);
}

// Independent of installation: the hook survives removal and re-installation, and null clears it.
void SetCrashFlushHook(void (*hook)()) { g_flush_hook = hook; }

bool CrashHandlerInstalled() { return g_installed.load(); }

}  // namespace quorvel::platform
