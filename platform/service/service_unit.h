#pragma once
// The switches INSTALL and UNINSTALL (SILENT keeps them quiet): a program installs or removes
// its own systemd unit and ends without running. The unit is written like the ones under
// packaging/systemd, for the program file where it lies.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quorvel::platform {

struct ServiceUnit {
  std::string name;         // "corvane": the unit is "corvane.service"
  std::string description;  // the service's display name
  std::filesystem::path
      program_file;                // ExecStart (with "--service"); its folder is the work folder
  std::vector<std::string> after;  // units started before this one
  std::vector<std::string> wants;  // units pulled in with it
  // Further [Service] lines ("AmbientCapabilities=...", "LimitNOFILE=...").
  std::vector<std::string> service_lines;
  std::string umask = "0027";  // 0077 where the settings file holds a password
  std::string user = "quorvel";
};

std::string UnitText(const ServiceUnit& unit);

// Runs systemctl with these arguments; returns its exit status.
using SystemctlRunner = std::function<int(const std::vector<std::string>& arguments)>;
SystemctlRunner RealSystemctl();

struct UnitInstaller {
  std::filesystem::path folder = "/etc/systemd/system";
  SystemctlRunner systemctl = RealSystemctl();
};

enum class UnitSwitch { kNone, kInstall, kUninstall };

struct UnitSwitches {
  UnitSwitch action = UnitSwitch::kNone;
  bool silent = false;
};

// "-INSTALL", "/install", "--Uninstall", "-silent": a switch is a word after '-', "--" or '/',
// in any letter case.
UnitSwitches ReadUnitSwitches(int argc, const char* const* argv);

// Writes the unit, reloads systemd and enables it (it starts at the next boot or with
// "systemctl start"). Returns the error for the operator, empty on success.
std::string InstallUnit(const ServiceUnit& unit, const UnitInstaller& installer);
// Disables the unit, removes its file and reloads systemd. Returns the error, empty on success.
std::string UninstallUnit(const ServiceUnit& unit, const UnitInstaller& installer);

}  // namespace quorvel::platform
