#pragma once
// Reading the tunnel's settings from its ini file "<program>.dat", with the defaults written
// back on a first start.
#include <functional>
#include <string>

#include "common/log/log_level.h"
#include "platform/clock/clock.h"
#include "platform/ini/ini_file.h"
#include "tunnel/tunnel_settings.h"

namespace quorvel::tunnel {

struct BrokerSettings {
  std::string Identificador;
  std::string IP = "127.0.0.1";
  int Porta = 61613;
  common::TLogLevel NivelLog = common::TLogLevel::stDebug;
};

struct ProgramSettings {
  TunnelSettings tunnel;
  common::TLogLevel main_level = common::TLogLevel::stDebug;
  BrokerSettings broker;
  common::TLogLevel sending_level = common::TLogLevel::stError;
};

// The program's title: its file name with every letter after the first in lower case.
std::string ProgramTitle(const std::string& program_name);

class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads every setting. `current_main_level` is the main log's level before reading (an unknown
// [Log] Level leaves it). Values outside their range are replaced by the defaults and reported
// through `warn`. Throws SettingsError when a summer-time hour cannot be read.
ProgramSettings LeConfiguracoes(platform::IniFile& ini, const std::string& program_name,
                                common::TLogLevel current_main_level, platform::Clock& clock,
                                const std::function<void(const std::string&)>& warn);

}  // namespace quorvel::tunnel
