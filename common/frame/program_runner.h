#pragma once
// Runs a program the same way for every program:
//   - one instance per program file (a second one ends at once with kExitAlreadyRunning);
//   - SIGTERM/SIGINT watched before anything reads the settings;
//   - "-INSTALL" / "-UNINSTALL" (with "-SILENT" to keep them quiet) install or remove the
//     program's systemd unit and end without running;
//   - the program's contracts registered for the run;
//   - the screen log fed from the program's screen lines, echoed to the terminal in window mode;
//   - the local console when served, its status refreshed every second on the main loop;
//   - shutdown: the program's steps, then the console, then the main loop.
#include <ostream>

#include "common/frame/program.h"
#include "platform/service/service_main.h"
#include "platform/service/service_unit.h"

namespace quorvel::common {

struct RunnerOptions {
  platform::ServiceOptions service;
  platform::UnitInstaller installer;
  std::ostream* out = nullptr;  // terminal echo and switch messages; standard output when null
};

int RunProgram(int argc, const char* const* argv, const ProgramDefinition& definition,
               const RunnerOptions& options = {});

}  // namespace quorvel::common
