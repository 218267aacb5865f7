/*
 * Decides whether the console is served, from the run mode first and from the ini only in service
 * mode.
 */
#include "platform/ini/ini_file.h"
#include "platform/service/run_mode.h"

namespace quorvel::platform {

bool ConsoleServed(RunMode mode, const IniFile& program_ini) {
  if (mode == RunMode::kWindow) return true;
  return program_ini.ReadString("Interface", "Utilizar", "True") == "True";
}

}  // namespace quorvel::platform
