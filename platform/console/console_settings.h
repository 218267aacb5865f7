#pragma once
// Where a program keeps its console settings: section [Interface] of its ini file,
//   PortaConsole   the loopback port (0: any free port), default chosen by the program
//   SenhaConsole   the console password's hash (see qv-console-password); no default
#include <filesystem>
#include <string>

#include "platform/console/console.h"

namespace quorvel::platform {

class IniFile;

inline constexpr const char* kConsoleSection = "Interface";
inline constexpr const char* kConsolePortKey = "PortaConsole";
inline constexpr const char* kConsolePasswordKey = "SenhaConsole";

// A port outside 0..65535 gives `default_port`. A password value that is not a hash (a password
// typed in clear, say) is not used: the console then only shows.
ConsoleOptions ReadConsoleOptions(const IniFile& ini, std::string title, int default_port);

// As ReadConsoleOptions, for a running program: the password hash is read from the file on every
// check and a password changed on the console is stored there (hashed), so either counts at
// once; the run's token goes to "<file without extension>.console-token", readable by the owner
// only, for scripts that post to the console.
ConsoleOptions LiveConsoleOptions(const std::filesystem::path& ini_file, std::string title,
                                  int default_port);

// Stores the hash of `password`; false when the file could not be written.
bool StoreConsolePassword(IniFile& ini, const std::string& password);

}  // namespace quorvel::platform
