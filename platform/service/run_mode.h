#pragma once
// Window mode or service mode, chosen the way the service programs always chose it.
#include <functional>
#include <string>

namespace quorvel::platform {

class IniFile;

enum class RunMode {
  kWindow,   // started by hand: foreground, screen lines echoed to the terminal, console served
  kService,  // started with any argument or by systemd
};

// Reads an environment variable; nullptr when it is not set.
using EnvironmentLookup = std::function<const char*(const char* name)>;
EnvironmentLookup ProcessEnvironment();

// Any command-line argument (whatever it says), or NOTIFY_SOCKET / INVOCATION_ID set by
// systemd, is service mode; otherwise window mode.
RunMode ChooseRunMode(int argc, const EnvironmentLookup& environment = ProcessEnvironment());

// Window mode always serves the console; service mode only when [Interface] Utilizar of the
// program's ini reads exactly "True" (the default when the key is missing).
bool ConsoleServed(RunMode mode, const IniFile& program_ini);

}  // namespace quorvel::platform
