#pragma once
// What a program hands the runner: its definition (names, console port, systemd unit, factory)
// and, from the factory, the program object the runner starts, shows and stops.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/log/screen_lines.h"
#include "platform/clock/clock.h"
#include "platform/console/console.h"
#include "platform/loop/main_loop.h"
#include "platform/service/run_mode.h"
#include "platform/service/service_unit.h"

namespace quorvel::common {

struct ProgramContext {
  platform::Clock& clock;
  platform::MainLoop& loop;  // not running yet while the factory runs
  platform::RunMode mode;
  std::filesystem::path folder;  // settings, logs and buffers live here
  std::string name;              // the program file's name without extension
  // Asks for the ordered shutdown, as a stop signal does; any thread, while the program runs.
  std::function<void()> request_stop;
};

struct ShutdownStep {
  std::string name;  // named in the failure line when the step raises
  std::function<void()> run;
};

class Program {
 public:
  virtual ~Program() = default;

  // The lines of the program's screen: the console shows them, window mode echoes them.
  virtual ScreenLines& Screen() = 0;
  // One line for the main log, shown on the screen (console address, a failed step).
  virtual void Log(const std::string& line) = 0;
  // Runs on the main loop as soon as it runs. Throwing fails the start: the shutdown steps
  // still run and the program ends with 1.
  virtual void Start() = 0;
  // In the order they run, before the console and the main loop stop. Each runs even when an
  // earlier one raised.
  virtual std::vector<ShutdownStep> ShutdownSteps() = 0;
  // Every second on the main loop while the console is served.
  virtual void PublishStatus(platform::Console& /*console*/) {}
  virtual std::vector<platform::ConsoleCommand> ConsoleCommands() { return {}; }
  // Once, after ConsoleCommands, before the console serves: the program's pages, settings
  // groups, tables and further logs. A program that declares no page gets the plain layout.
  virtual void ConfigureConsole(platform::Console& /*console*/) {}
};

struct ProgramDefinition {
  std::string title;         // console title
  std::string contract_key;  // contracts::RegisterProgramContracts; empty: none
  int default_console_port = 0;
  // The systemd unit INSTALL writes; the runner fills in the program file.
  platform::ServiceUnit unit;
  std::function<std::unique_ptr<Program>(const ProgramContext&)> create;
};

}  // namespace quorvel::common
