/*
 * Builds a systemd unit as text, writes it to a folder and drives systemctl to register or remove
 * it. InstallUnit writes what UnitText returns and then calls the runner held by UnitInstaller;
 * UninstallUnit goes the opposite way and disables the unit before deleting its file. Errors come
 * back as text, and an empty string means success. The runner is a replaceable function, so both
 * paths can run without starting the real systemctl.
 */
#include "platform/service/service_unit.h"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

extern char** environ;

namespace quorvel::platform {

namespace {

std::string Joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

std::string Lower(std::string text) {
  // std::tolower is undefined for negative values other than EOF, hence the unsigned char
  // parameter for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string UnitFileName(const ServiceUnit& unit) { return unit.name + ".service"; }

std::string Failed(const std::vector<std::string>& arguments, int status) {
  return "systemctl " + Joined(arguments) + " ended with " + std::to_string(status);
}

}  // namespace

std::string UnitText(const ServiceUnit& unit) {
  const std::string folder = unit.program_file.parent_path().string();
  std::ostringstream text;
  text << "[Unit]\n"
       << "Description=" << unit.description << "\n";
  if (!unit.after.empty()) text << "After=" << Joined(unit.after) << "\n";
  if (!unit.wants.empty()) text << "Wants=" << Joined(unit.wants) << "\n";
  // With Type=notify systemd counts the unit as started only once READY=1 arrives, and gives up
  // after TimeoutStartSec.
  text << "\n[Service]\n"
       << "Type=notify\n"
       << "NotifyAccess=main\n"
       << "User=" << unit.user << "\n"
       << "Group=" << unit.user << "\n"
       << "WorkingDirectory=" << folder << "\n"
       << "ExecStart=" << unit.program_file.string() << " --service\n"
       << "Restart=on-failure\n"
       << "RestartSec=5\n"
       << "WatchdogSec=60\n"
       << "TimeoutStartSec=120\n"
       << "TimeoutStopSec=90\n"
       << "KillMode=mixed\n";
  // Where a setting takes a single value systemd keeps the last one, so these lines can override
  // Restart above but not UMask below.
  for (const auto& line : unit.service_lines) text << line << "\n";
  // ProtectSystem=strict makes the file system read-only, so the program can write to its folder
  // and /run/lock only because ReadWritePaths lists them.
  text << "ProtectSystem=strict\n"
       << "ReadWritePaths=" << folder << " /run/lock\n"
       << "ProtectHome=true\n"
       << "PrivateTmp=true\n"
       << "PrivateDevices=true\n"
       << "NoNewPrivileges=true\n"
       << "ProtectKernelTunables=true\n"
       << "ProtectKernelModules=true\n"
       << "ProtectControlGroups=true\n"
       << "RestrictSUIDSGID=true\n"
       << "UMask=" << unit.umask << "\n"
       << "\n[Install]\n"
       << "WantedBy=multi-user.target\n";
  return text.str();
}

SystemctlRunner RealSystemctl() {
  return [](const std::vector<std::string>& arguments) {
    std::vector<std::string> words{"systemctl"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of words, which must stay unchanged until the spawn call.
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawnp(&child, "systemctl", nullptr, nullptr, argv.data(), environ) != 0) return 127;
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
      if (errno != EINTR) return 127;
    }
    // A child ended by a signal has no exit status; 128 keeps that case nonzero, so callers see a
    // failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  };
}

UnitSwitches ReadUnitSwitches(int argc, const char* const* argv) {
  UnitSwitches switches;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i] != nullptr ? argv[i] : "";
    // "--" is tested before "-", otherwise "--install" would shrink to "-install" and match
    // nothing.
    if (word.starts_with("--"))
      word.erase(0, 2);
    else if (word.starts_with("-") || word.starts_with("/"))
      word.erase(0, 1);
    else
      continue;
    word = Lower(word);
    // Unknown switches are passed over, and when both install and uninstall appear the last one
    // wins.
    if (word == "install")
      switches.action = UnitSwitch::kInstall;
    else if (word == "uninstall")
      switches.action = UnitSwitch::kUninstall;
    else if (word == "silent")
      switches.silent = true;
  }
  return switches;
}

std::string InstallUnit(const ServiceUnit& unit, const UnitInstaller& installer) {
  const std::filesystem::path file = installer.folder / UnitFileName(unit);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << UnitText(unit);
    // Closing flushes the buffer, so a write that fails only then still shows in the check below.
    out.close();
    if (!out) return "cannot write " + file.string() + ": " + std::strerror(errno);
  }
  std::error_code ignored;
  std::filesystem::permissions(file, std::filesystem::perms(0644), ignored);
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"daemon-reload"}, {"enable", UnitFileName(unit)}}) {
    // The first failing command ends the installation, and the unit file stays in place.
    if (const int status = installer.systemctl(arguments); status != 0)
      return Failed(arguments, status);
  }
  return {};
}

std::string UninstallUnit(const ServiceUnit& unit, const UnitInstaller& installer) {
  const std::filesystem::path file = installer.folder / UnitFileName(unit);
  std::error_code error;
  if (!std::filesystem::exists(file, error)) return file.string() + " is not installed";
  const std::vector<std::string> disable{"disable", UnitFileName(unit)};
  std::string failure;
  // A failed disable is remembered but does not stop the removal of the file.
  if (const int status = installer.systemctl(disable); status != 0)
    failure = Failed(disable, status);
  if (!std::filesystem::remove(file, error))
    return "cannot remove " + file.string() + ": " + error.message();
  // The earliest failure is the one reported, so a reload error never replaces a disable error.
  if (const int status = installer.systemctl({"daemon-reload"}); status != 0 && failure.empty())
    failure = Failed({"daemon-reload"}, status);
  return failure;
}

}  // namespace quorvel::platform
