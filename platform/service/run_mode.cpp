/*
 * Picks service mode from an extra argument or a non-empty systemd variable, and window mode
 * otherwise.
 */
#include "platform/service/run_mode.h"

#include <cstdlib>

namespace quorvel::platform {

EnvironmentLookup ProcessEnvironment() {
  return [](const char* name) -> const char* { return std::getenv(name); };
}

RunMode ChooseRunMode(int argc, const EnvironmentLookup& environment) {
  // The program name counts as one, so a bare start has argc 1.
  if (argc > 1) return RunMode::kService;
  for (const char* name : {"NOTIFY_SOCKET", "INVOCATION_ID"}) {
    const char* value = environment(name);
    if (value != nullptr && *value != '\0') return RunMode::kService;
  }
  return RunMode::kWindow;
}

}  // namespace quorvel::platform
