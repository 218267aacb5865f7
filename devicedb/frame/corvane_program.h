#pragma once
// The program "corvane" as the runner starts it: the main data module on the main loop, the
// broker manager, the console status and commands.
#include "common/frame/program.h"

namespace quorvel::devicedb {

// Loopback port of the console when the ini names none.
inline constexpr int kDefaultConsolePort = 18101;

common::ProgramDefinition CorvaneDefinition();

}  // namespace quorvel::devicedb
