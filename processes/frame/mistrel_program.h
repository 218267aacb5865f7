#pragma once
// The program "mistrel", the process server, as the runner starts it: the main data module on
// the main loop, the broker manager on "ServidorProcessos", the console status, the settings page
// and the two reload commands.
#include "common/frame/program.h"

namespace quorvel::processes {

// Loopback port of the console when the ini names none.
inline constexpr int kDefaultConsolePort = 18103;

common::ProgramDefinition MistrelDefinition();

}  // namespace quorvel::processes
