/*
 * Builds the small values that programs on the runner share, from the context, mode, clock or unit
 * passed in, and keeps no state between calls.
 */
#include "common/frame/program_parts.h"

#include <fmt/format.h>

#include "platform/clock/date_time.h"

namespace quorvel::common {

std::filesystem::path SettingsFile(const ProgramContext& context) {
  return context.folder / (context.name + ".dat");
}

std::string StartingLine(const std::string& title, platform::RunMode mode) {
  return fmt::format("Iniciando {} ({})", title,
                     mode == platform::RunMode::kService ? "serviço" : "janela");
}

std::string LocalStamp(const platform::Clock& clock) {
  const auto p = platform::LocalParts(clock.Now());
  // The year is cut to two digits, so 2005 gives 05.
  return fmt::format("{:02}.{:02}.{:02} {:02}:{:02}:{:02}", p.day, p.month, p.year % 100, p.hour,
                     p.minute, p.second);
}

void StartAfterDatabaseAndBroker(platform::ServiceUnit& unit) {
  // Both lists are replaced, so entries set in the unit earlier are lost.
  unit.after = {"network-online.target", "firebird3.0.service", "activemq.service"};
  unit.wants = {"network-online.target", "firebird3.0.service"};
}

}  // namespace quorvel::common
