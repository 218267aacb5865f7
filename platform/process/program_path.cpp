/*
 * Finds the program's own path through /proc/self/exe, unless a mutex-guarded override is set, and
 * derives folder and name from it.
 */
#include "platform/process/program_path.h"

#include <mutex>

namespace quorvel::platform {
namespace {

std::mutex g_mutex;
std::filesystem::path g_override;

}  // namespace

std::filesystem::path ProgramFile() {
  {
    std::lock_guard lock(g_mutex);
    if (!g_override.empty()) return g_override;
  }
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // On failure the folder comes out empty and the name is "program".
  return ec ? std::filesystem::path("program") : exe;
}

std::filesystem::path ProgramFolder() { return ProgramFile().parent_path(); }

std::string ProgramName() { return ProgramFile().stem().string(); }

void SetProgramFileForTests(const std::filesystem::path& file) {
  std::lock_guard lock(g_mutex);
  g_override = file;
}

}  // namespace quorvel::platform
