#pragma once
// The [EurekaLog] section of a program's ini file, as the programs always configured their crash
// reporter, mapped onto our crash handler.
//   Ativo       "1"/"0", default off; when off no other key is read and the handler is removed
//   EnviarFTP, url, user, password, port (21)   read and kept, but reports are only written
//               locally: there is no uploader (see ConfigurarEurekaLog)
//   PrintSreen  read and kept; there is no window to capture
//   Arquivos    ";"-separated log file prefixes; each becomes prefix + yymmdd + ".log" of the
//               day of configuration, listed in the report header in the same order
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/crash/crash_handler.h"

namespace quorvel::platform {

class IniFile;

struct CrashReportSettings {
  bool active = false;
  bool send_ftp = false;
  std::string url;
  std::string user;
  std::string password;  // never logged nor written into a report
  int port = 21;
  bool screenshot = false;
  std::vector<std::string> attached_files;
};

// "A;B" on 14 December 2026 -> {"A261214.log", "B261214.log"}; the text is trimmed, the parts
// are not; an empty text gives {"261214.log"}.
std::vector<std::string> AttachedLogFileNames(std::string_view arquivos, SystemTime day);

CrashReportSettings ReadCrashReportSettings(const IniFile& ini, SystemTime day);

// The report header line naming the attached log files: "Attached log files: A261214.log;B261214.log".
std::string AttachedFilesHeader(const std::vector<std::string>& names);

// Reads [EurekaLog] and installs the crash handler into `target` when `Ativo` is on, removing it
// otherwise. Raises nothing: a failure is handed to `warn` and leaves the program without crash
// reports. Also warns (without the password) when FTP sending is asked for.
void ConfigurarEurekaLog(const IniFile& ini, const CrashReportTarget& target, Clock& clock,
                         const std::function<void(const std::string& text)>& warn = {});

}  // namespace quorvel::platform
