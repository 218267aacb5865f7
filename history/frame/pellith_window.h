#pragma once
// pellith's main window as its console: the settings group "Configurações" (log level, replica
// mode), the connection group (broker host, port, identity and log level, and the bus-fleet
// connection) and the commands (reload lists, DBClient test, history-download commands, bus-fleet
// restart). Every change runs on the main loop; an Apply checks every value before it writes.
#include <filesystem>
#include <functional>
#include <vector>

#include "common/broker/stomp_envelope.h"
#include "common/log/log_level.h"
#include "platform/console/console.h"
#include "platform/loop/main_loop.h"

namespace quorvel::history {

class TdmPrincipal;

inline constexpr const char* kSettingsGroup = "Configurações";
inline constexpr const char* kConnectionGroup = "Configuração ActiveMQ";

struct PellithWindow {
  platform::MainLoop& loop;
  TdmPrincipal& dm;
  // The new connection record and level into the running broker reader and writer.
  std::function<void(const common::TConfigServidoresStomp&, common::TLogLevel)> apply_broker;
  std::filesystem::path ini_file;

  platform::ConsoleSettingsGroup SettingsGroup() const;
  platform::ConsoleSettingsGroup ConnectionGroup() const;
  std::vector<platform::ConsoleCommand> Commands() const;
};

}  // namespace quorvel::history
