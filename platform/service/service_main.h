#pragma once
// The usual main of a service program:
//   int main(int argc, char** argv) {
//     return platform::RunService(argc, [&](const platform::ServiceContext& service) {
//       service.host.SetStart(...);            // create the data module, start its timers
//       service.host.AddShutdownStep(...);     // in the order the program stops
//     });
//   }
#include <filesystem>
#include <functional>

#include "platform/clock/clock.h"
#include "platform/service/run_mode.h"
#include "platform/service/service_host.h"
#include "platform/service/single_instance.h"

namespace quorvel::platform {

struct ServiceContext {
  RunMode mode;
  ServiceHost& host;
};

// Takes the single-instance lock (returns kExitAlreadyRunning at once, before `configure` runs,
// when another instance holds it), chooses the run mode, lets `configure` register the start
// and the shutdown steps, and runs the host with systemd notices and its watchdog until SIGTERM
// or SIGINT (or a RequestStop) ends it. Returns the exit code for main.
int RunService(int argc, const std::function<void(const ServiceContext&)>& configure,
               const std::filesystem::path& lock_folder = DefaultLockFolder(),
               Clock& clock = RealClock());

}  // namespace quorvel::platform
