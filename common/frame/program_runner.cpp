/*
 * Takes a program definition through one run, from the command line to the exit code. An install
 * or uninstall switch is served first and ends the run; otherwise the contracts are registered and
 * Configure builds the program, its console and the start and shutdown actions that the service
 * host calls later. Those actions share one Run object by reference, so it has to outlive the
 * service call. The program's start, the status refresh and the console messages are carried out
 * on the main loop.
 */
#include "common/frame/program_runner.h"

#include <fmt/format.h>

#include <exception>
#include <iostream>
#include <memory>
#include <thread>

#include "common/log/quorvel_logger.h"
#include "contracts/runtime/registration.h"
#include "platform/console/console_settings.h"
#include "platform/console/screen_log.h"
#include "platform/ini/ini_file.h"
#include "platform/process/program_path.h"
#include "platform/service/terminal_echo.h"

namespace quorvel::common {

namespace {

constexpr platform::Milliseconds kStatusInterval{1000};
constexpr std::size_t kScreenLogLines = 1000;

// What lives for one run, destroyed in reverse: the console before the program, the program
// before its loop.
struct Run {
  explicit Run(platform::Clock& clock_used) : clock(clock_used), loop(clock_used) {}
  platform::Clock& clock;
  platform::ScreenLog screen{kScreenLogLines};
  platform::MainLoop loop;
  std::unique_ptr<Program> program;
  std::unique_ptr<platform::Console> console;
  // Created and owned by the loop; it stays null when the console is not served.
  platform::Timer* status = nullptr;
};

// An empty error text means success. The silent switch drops the message but not the result, which
// is still 0 or 1.
int InstallOrRemove(const platform::UnitSwitches& switches, const ProgramDefinition& definition,
                    const platform::UnitInstaller& installer, std::ostream& out) {
  // A copy, because the definition is constant and the program file is known only at run time.
  platform::ServiceUnit unit = definition.unit;
  unit.program_file = platform::ProgramFile();
  const bool install = switches.action == platform::UnitSwitch::kInstall;
  const std::string error =
      install ? platform::InstallUnit(unit, installer) : platform::UninstallUnit(unit, installer);
  if (!switches.silent) {
    if (error.empty())
      out << (install ? "Service installed successfully" : "Service uninstalled successfully")
          << '\n';
    else
      out << fmt::format("Service \"{}\" failed to {}: {}", unit.name,
                         install ? "install" : "uninstall", error)
          << '\n';
    out.flush();
  }
  return error.empty() ? 0 : 1;
}

void Configure(Run& run, platform::ServiceContext& service, const ProgramDefinition& definition,
               std::ostream& out) {
  platform::Clock& clock = run.clock;
  platform::ServiceHost& host = service.host;
  // The handler is set before the factory runs, so an error may arrive while there is no program
  // to log it.
  run.loop.SetErrorHandler([&run](const std::exception* e) {
    if (run.program) run.program->Log(fmt::format("Erro Crítico: {}", e ? e->what() : "?"));
  });
  // This object ends with Configure: a program must copy what it wants to keep. The clock and loop
  // it refers to live on in their owners.
  const ProgramContext context{
      clock, run.loop, service.mode, platform::ProgramFolder(), platform::ProgramName(), [&host] {
        host.RequestStop();
      }};
  run.program = definition.create(context);
  Program& program = *run.program;

  // In service mode the function is empty, which is why it is tested before each call.
  auto echo = service.mode == platform::RunMode::kWindow
                  ? platform::TerminalEcho(&out)
                  : std::function<void(const std::string&)>();
  // The callback writes to the screen log of the run, which is declared before the program and so
  // is destroyed after it.
  program.Screen().SetCallback([&screen = run.screen, echo](const std::string& line) {
    screen.Add(line);
    if (echo) echo(line);
  });

  const platform::IniFile ini(context.folder / (context.name + ".dat"));
  if (platform::ConsoleServed(service.mode, ini)) {
    run.console = std::make_unique<platform::Console>(
        platform::LiveConsoleOptions(ini.FileName(), definition.title, definition.default_console_port),
        run.screen);
    for (auto& command : program.ConsoleCommands()) run.console->AddCommand(std::move(command));
    program.ConfigureConsole(*run.console);
    run.status = &run.loop.CreateTimer(kStatusInterval, [&run] {
      if (run.console) run.program->PublishStatus(*run.console);
    });
  }

  host.SetFailureLog([&program](const std::string& step, const std::string& message) {
    program.Log(fmt::format("Falha em {}: {}", step, message));
  });
  // The program starts on the loop thread, but a failure has to reach the host on the calling
  // thread. It is therefore captured there and raised again once the loop call has returned.
  host.SetStart([&run] {
    run.loop.Start();
    std::exception_ptr failure;
    run.loop.RunAndWait([&] {
      // Told to the logger from inside the loop, so that the recorded thread is the loop's and is
      // known before the program starts.
      TQuorvelLogger::SetMainThread(std::this_thread::get_id());
      try {
        run.program->Start();
      } catch (...) {
        failure = std::current_exception();
      }
    });
    if (failure) std::rethrow_exception(failure);
    if (!run.console) return;
    // The console opens after the program has started without failing, so a failed start leaves it
    // closed.
    const int port = run.console->Start();
    run.loop.RunAndWait([&run, port] {
      run.program->Log(fmt::format("Console em http://127.0.0.1:{}/", port));
      if (!run.console->TokenFileWritten())
        run.program->Log("Console: o arquivo do token não pôde ser gravado");
      // A first status is published at once, since the timer enabled below waits a full interval.
      run.program->PublishStatus(*run.console);
    });
    run.status->SetEnabled(true);
  });
  // The status refresh reads what the program's steps take down: it ends first, and a refresh
  // under way finishes before they start.
  host.AddShutdownStep("Console status", [&run] {
    if (run.status != nullptr) run.loop.RunAndWait([&run] { run.status->SetEnabled(false); });
  });
  // The steps are asked for here, before the program starts, and also run after a failed start.
  // They must cope with parts that were not yet built.
  for (auto& step : program.ShutdownSteps()) host.AddShutdownStep(step.name, std::move(step.run));
  host.AddShutdownStep("Console", [&run] {
    if (run.console) run.console->Stop();
  });
  host.AddShutdownStep("MainLoop", [&run] {
    // The loop ends before the flush, so lines logged by its last work are written too.
    run.loop.Stop();
    TQuorvelLogger::ClearMainThread();
    LogWriter::Shared().Flush();
  });
}

}  // namespace

int RunProgram(int argc, const char* const* argv, const ProgramDefinition& definition,
               const RunnerOptions& options) {
  std::ostream& out = options.out != nullptr ? *options.out : std::cout;
  std::unique_ptr<Run> run;
  bool registered = false;
  const int code = platform::RunService(
      argc,
      [&](platform::ServiceContext& service) {
        const platform::UnitSwitches switches = platform::ReadUnitSwitches(argc, argv);
        if (switches.action != platform::UnitSwitch::kNone) {
          service.end_now = InstallOrRemove(switches, definition, options.installer, out);
          return;
        }
        // The contract classes this program translates, before any of its threads starts.
        if (!definition.contract_key.empty()) {
          contracts::RegisterProgramContracts(definition.contract_key);
          // Set after the registration has returned, so that one that raised is not undone at the
          // end.
          registered = true;
        }
        run = std::make_unique<Run>(*options.service.clock);
        // A failure while configuring becomes exit code 1 instead of leaving the service callback
        // as an exception.
        try {
          Configure(*run, service, definition, out);
        } catch (const std::exception& e) {
          // Nothing of the program may be able to log yet: the terminal or the journal says it.
          std::cerr << definition.unit.name << ": " << e.what() << std::endl;
          service.end_now = 1;
        }
      },
      options.service);
  // The program and its console are destroyed while the contracts are still registered, and the
  // contracts are removed after that.
  run.reset();
  if (registered) contracts::UnregisterProgramContracts(definition.contract_key);
  return code;
}

}  // namespace quorvel::common
