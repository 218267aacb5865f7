#include "platform/service/service_main.h"

#include "platform/process/program_path.h"
#include "platform/service/service_notifier.h"
#include "platform/service/stop_signals.h"

namespace quorvel::platform {

int RunService(int argc, const std::function<void(const ServiceContext&)>& configure,
               const std::filesystem::path& lock_folder, Clock& clock) {
  const auto lock = SingleInstanceLock::Acquire(LockFileFor(ProgramFile(), lock_folder));
  if (!lock) return kExitAlreadyRunning;

  SystemdNotifier notifier;
  ServiceHost host(notifier, clock, WatchdogPeriod());
  // Watching before the program configures itself: a stop that comes early still runs the
  // shutdown steps.
  StopSignalWatcher signals([&host](int) { host.RequestStop(); });
  configure(ServiceContext{ChooseRunMode(argc), host});
  return host.Run();
}

}  // namespace quorvel::platform
