/*
 * Translates one ini section into crash handler calls. ConfigurarEurekaLog reads the settings,
 * then either removes the handler or installs it with a single header line naming the log files.
 * AttachedLogFileNames builds those names from prefixes and the local date, fixed at configuration
 * time, so they do not change at midnight. Failures end as text passed to the caller's `warn`.
 */
#include "platform/crash/crash_settings.h"

#include <fmt/format.h>

#include <exception>

#include "platform/clock/date_time.h"
#include "platform/ini/ini_file.h"

namespace quorvel::platform {
namespace {

constexpr const char* kSection = "EurekaLog";

// Returns a view into the argument, not a copy; text made only of blanks gives an empty view.
std::string_view Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace

std::vector<std::string> AttachedLogFileNames(std::string_view arquivos, SystemTime day) {
  const DateParts parts = LocalParts(day);
  const std::string suffix = fmt::format("{:02}{:02}{:02}.log", parts.year % 100, parts.month, parts.day);
  std::vector<std::string> names;
  std::string_view rest = Trim(arquivos);
  for (;;) {
    const auto separator = rest.find(';');
    // The name is added before the end test, so even an empty list yields one entry. For "A;" the
    // second round sees an empty rest and adds the bare date name.
    names.push_back(std::string(rest.substr(0, separator)) + suffix);
    if (separator == std::string_view::npos) break;
    rest.remove_prefix(separator + 1);
  }
  return names;
}

CrashReportSettings ReadCrashReportSettings(const IniFile& ini, SystemTime day) {
  CrashReportSettings settings;
  settings.active = ini.ReadBool(kSection, "Ativo", false);
  // Returning here leaves the other fields at their defaults, whatever the section holds.
  if (!settings.active) return settings;
  settings.send_ftp = ini.ReadBool(kSection, "EnviarFTP", false);
  settings.url = ini.ReadString(kSection, "url", "");
  settings.user = ini.ReadString(kSection, "user", "");
  settings.password = ini.ReadString(kSection, "password", "");
  settings.port = ini.ReadInteger(kSection, "port", 21);
  settings.screenshot = ini.ReadBool(kSection, "PrintSreen", false);
  settings.attached_files = AttachedLogFileNames(ini.ReadString(kSection, "Arquivos", ""), day);
  return settings;
}

std::string AttachedFilesHeader(const std::vector<std::string>& names) {
  std::string header = "Attached log files: ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) header += ';';
    header += names[i];
  }
  return header;
}

void ConfigurarEurekaLog(const IniFile& ini, const CrashReportTarget& target, Clock& clock,
                         const std::function<void(const std::string&)>& warn) {
  // An empty `warn` is skipped and its exceptions are swallowed; otherwise one thrown from the
  // catch blocks below would escape to the caller.
  const auto tell = [&warn](const std::string& text) {
    if (!warn) return;
    try {
      warn(text);
    } catch (...) {
    }
  };
  try {
    const CrashReportSettings settings = ReadCrashReportSettings(ini, clock.Now());
    if (!settings.active) {
      UninstallCrashHandler();
      return;
    }
    // Only a notice: installation continues. The text carries the folder and not the url, which
    // can itself contain a password.
    if (settings.send_ftp) {
      tell(fmt::format("EurekaLog: crash reports are kept in {}; sending them by FTP is not available",
                       target.folder.string()));
    }
    InstallCrashHandler(target, {AttachedFilesHeader(settings.attached_files)}, clock);
  } catch (const std::exception& error) {
    tell(fmt::format("EurekaLog: crash reports are off: {}", error.what()));
  } catch (...) {
    tell("EurekaLog: crash reports are off");
  }
}

}  // namespace quorvel::platform
