#pragma once
// On SIGSEGV, SIGBUS, SIGFPE, SIGILL or SIGABRT the handler writes a report file
//   <folder>/crash_<program>_<yyyymmdd_hhmmss>_<pid>.txt   (time in UTC)
// with the program name and version given here, the signal, the time, the header lines and a
// backtrace, writes one line naming the file to standard error, then lets the signal take its
// default course (the process ends as it would have, with a core dump where enabled). Only
// async-signal-safe calls are made once a signal arrives; everything else is prepared here.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/clock/clock.h"

namespace quorvel::platform {

struct CrashReportTarget {
  std::filesystem::path folder;
  std::string program_name;
  std::string version;
};

// Installs (or re-configures) the process-wide handler. `clock` must outlive the installation.
// The folder is created when missing. Throws std::runtime_error when it cannot be created.
void InstallCrashHandler(const CrashReportTarget& target, const std::vector<std::string>& header_lines,
                         Clock& clock);
// Called by the handler once the report is written, before the signal takes its course: the log
// writer puts the lines it still holds into their files. The hook keeps to async-signal-safe
// calls and bounded waits.
void SetCrashFlushHook(void (*hook)());
// Gives the signals back their default action.
void UninstallCrashHandler();
bool CrashHandlerInstalled();

}  // namespace quorvel::platform
