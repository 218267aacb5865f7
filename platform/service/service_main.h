#pragma once
// The usual main of a service program (common::RunProgram builds on it):
//   int main(int argc, char** argv) {
//     return platform::RunService(argc, [&](platform::ServiceContext& service) {
//       service.host.SetStart(...);            // create the data module, start its timers
//       service.host.AddShutdownStep(...);     // in the order the program stops
//     });
//   }
#include <filesystem>
#include <functional>
#include <optional>

#include "platform/clock/clock.h"
#include "platform/service/run_mode.h"
#include "platform/service/service_host.h"
#include "platform/service/single_instance.h"

namespace quorvel::platform {

struct ServiceContext {
  RunMode mode;
  ServiceHost& host;
  // Set by `configure` to end at once with this code instead of running the host (a switch
  // that only installs the program, say).
  std::optional<int> end_now;
};

struct ServiceOptions {
  std::filesystem::path lock_folder = DefaultLockFolder();
  Clock* clock = &RealClock();
  EnvironmentLookup environment = ProcessEnvironment();
};

// Takes the single-instance lock (returns kExitAlreadyRunning at once, before `configure` runs,
// when another instance holds it), watches SIGTERM and SIGINT, chooses the run mode, lets
// `configure` register the start and the shutdown steps, and runs the host with systemd notices
// and its watchdog until a stop signal (or a RequestStop) ends it. Returns the exit code for main.
int RunService(int argc, const std::function<void(ServiceContext&)>& configure,
               const ServiceOptions& options);
int RunService(int argc, const std::function<void(ServiceContext&)>& configure,
               const std::filesystem::path& lock_folder = DefaultLockFolder(),
               Clock& clock = RealClock());

}  // namespace quorvel::platform
