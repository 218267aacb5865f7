/*
 * Assembles a service run: take the instance lock, build the host and the signal watcher, let
 * configure fill the host in, then run it. The lock and the watcher are locals, so both last until
 * the function returns.
 */
#include "platform/service/service_main.h"

#include "platform/process/program_path.h"
#include "platform/service/service_notifier.h"
#include "platform/service/stop_signals.h"

namespace quorvel::platform {

int RunService(int argc, const std::function<void(ServiceContext&)>& configure,
               const ServiceOptions& options) {
  const auto lock = SingleInstanceLock::Acquire(LockFileFor(ProgramFile(), options.lock_folder));
  if (!lock) return kExitAlreadyRunning;

  SystemdNotifier notifier;
  // Declared before the watcher, whose callback refers to it, so it is destroyed after the
  // watcher.
  ServiceHost host(notifier, *options.clock, WatchdogPeriod());
  // Watching before the program configures itself (and reads its settings): a stop that comes
  // early still runs the shutdown steps.
  StopSignalWatcher signals([&host](int) { host.RequestStop(); });
  ServiceContext context{ChooseRunMode(argc, options.environment), host, std::nullopt};
  configure(context);
  // This return skips Run, and with it the start and the shutdown steps.
  if (context.end_now) return *context.end_now;
  return host.Run();
}

int RunService(int argc, const std::function<void(ServiceContext&)>& configure,
               const std::filesystem::path& lock_folder, Clock& clock) {
  ServiceOptions options;
  options.lock_folder = lock_folder;
  options.clock = &clock;
  return RunService(argc, configure, options);
}

}  // namespace quorvel::platform
