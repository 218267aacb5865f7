#pragma once
// stavrik's settings: the ini file "<program>.dat" beside the binary.
#include <string>

#include "common/broker/broker_settings.h"
#include "common/config/settings_table.h"
#include "common/log/log_level.h"
#include "keyboard/control/device_control.h"
#include "platform/ini/ini_file.h"

namespace quorvel::keyboard {

struct StavrikSettings {
  std::string LogLevel = "stDebug";
  // Times as the file holds them ("hh:nn:ss"); read into the control settings below.
  std::string TimeOutDBTexto = "00:01:00";
  std::string TimeOutTexto = "00:05:00";
  int FusoHorarioPadrao = 99;
  bool Replicado = false;
  int PortaRuroVuri = 15000;
  std::string HostRuroVuri = "127.0.0.1";
  int TempoConsulta = 1;
  bool EnvioAutomatico = false;
  bool CalibracaoManual = false;
  int MaximoRepeticoesOcupado = 200;
  int EsperaRecusaTunel = 500;  // ms

  DeviceControlSettings control;  // what the device control module uses, bounded
  common::BrokerSettings broker;
};

const common::SettingsTable<StavrikSettings>& SettingsRows();

// Reads the file (writing back what the rules say) and bounds the values: TimeOutDB at most 5
// minutes and TimeOut at most 30 (in memory), FusoHorarioPadrao outside -12..12 becomes -3 in
// the file too, TempoConsulta 1..48.
StavrikSettings LerConfiguracoes(platform::IniFile& ini, const std::string& program_name,
                                 const common::SettingWarning& warn = {});

common::TLogLevel NivelDeTexto(const std::string& text);

}  // namespace quorvel::keyboard
