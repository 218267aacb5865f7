#pragma once
// The program "corvane": one instance per program file, window or service mode, the main data
// module on its main loop, the local console, and the ordered shutdown on SIGTERM/SIGINT.
namespace quorvel::devicedb {

// Loopback port of the console when the ini names none.
inline constexpr int kPortaConsolePadrao = 18101;

int ExecutarCorvane(int argc, char** argv);

}  // namespace quorvel::devicedb
