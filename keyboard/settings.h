#pragma once
// stavrik's settings: the ini file "<program>.dat" beside the binary.
#include <filesystem>
#include <functional>
#include <string>

#include "common/broker/broker_settings.h"
#include "common/config/settings_table.h"
#include "common/log/log_level.h"
#include "keyboard/control/device_control.h"
#include "platform/console/console.h"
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

// What the console's "Configurações" page shows and applies (the main window's settings page).
struct ValoresJanela {
  std::string IP;
  int Porta = 61613;
  std::string Identificador;
  common::TLogLevel NivelBroker = common::TLogLevel::stDebug;  // "Log :" of the broker group
  common::TLogLevel Nivel = common::TLogLevel::stDebug;        // the radio group "Log"
  int TimeOutTWL = 1;    // minutes, 1..5 ([Configuracao] TimeOutDB)
  int TimeOutTunel = 5;  // minutes, 1..15 ([Configuracao] TimeOut)
  int TempoConsulta = 1;  // hours, 1..48
  bool Replicado = false;
};

// The page's group name.
inline constexpr const char* kGrupoConfiguracoes = "Configurações";

// Empty when the connection may change; otherwise the text for the operator: a port below 1024,
// an empty identity or address, or (without `confirmado`) the warning asked before a new
// identity, or before a new address or port under the same identity.
std::string ValidarConfiguracao(const std::string& identificador, const std::string& ip, int porta,
                                const ValoresJanela& atuais, bool confirmado);

// The group behind " Aplicar": every value is checked, then written to `ini_file` in the
// window's order and handed to `aplicar` (which applies it to the running program).
platform::ConsoleSettingsGroup GrupoConfiguracoes(
    std::filesystem::path ini_file, std::function<ValoresJanela()> atuais,
    std::function<void(const ValoresJanela&)> aplicar);

}  // namespace quorvel::keyboard
