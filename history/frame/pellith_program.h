#pragma once
// The program "pellith" as the runner starts it: the main data module on the main loop, the
// broker manager, the console status and commands.
#include "common/frame/program.h"

namespace quorvel::history {

// Loopback port of the console when the ini names none.
inline constexpr int kDefaultConsolePort = 18105;

common::ProgramDefinition PellithDefinition();

}  // namespace quorvel::history
