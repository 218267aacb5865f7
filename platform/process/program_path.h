#pragma once
// The program's folder: settings, connection files and logs live next to the program binary.
#include <filesystem>
#include <string>

namespace quorvel::platform {

// Full path of the running program file (from /proc/self/exe), or the override.
std::filesystem::path ProgramFile();
// Folder of the program file, with no trailing separator.
std::filesystem::path ProgramFolder();
// Program file name without its folder and extension ("corvane").
std::string ProgramName();

// Tests that run several "programs" in one process point these elsewhere; empty restores.
void SetProgramFileForTests(const std::filesystem::path& file);

}  // namespace quorvel::platform
