#pragma once
// The settings of the device database server: its ini file "<program>.dat" (read only: the
// data module writes none of these keys) and the switches of the shared switch file.
#include <optional>
#include <string>
#include <string_view>

#include "common/config/settings_table.h"
#include "common/log/log_level.h"
#include "common/broker/broker_settings.h"
#include "common/broker/stomp_envelope.h"
#include "contracts/runtime/field_service.h"
#include "platform/ini/ini_file.h"

namespace quorvel::devicedb {

struct ProgramSettings {
  bool Replicado = false;
  bool ProcessaMacrosDataAnterior = false;
  bool ControleGC = false;
  int HorasEntreControleGC = 1;
  bool VerificaTrocaTeclado = true;
  int TempoProcessamentoOpTempoReal = 6000;
  int TimeOutTransacao = 10;  // seconds, bounded to 3..90
  common::TLogLevel Level = common::TLogLevel::stError;
  int LevelIndex = 0;  // 0 stError, 1 stDebug, 2 stWarning
  common::TConfigServidoresStomp Broker;
  common::TLogLevel BrokerLogLevel = common::TLogLevel::stDebug;
  // Section WsVorne: the hosts and the namespace of the outside field-service web service.
  contracts::FieldServiceSettings FieldService;

  // 300,000 ms when HorasEntreControleGC is 0, otherwise 3,600,000 ms.
  int AtomCleanupIntervalMs() const { return HorasEntreControleGC == 0 ? 300000 : 3600000; }
};

// The keys of ProgramSettings other than [ActiveMQ]. Booleans are numbers (see IniFile::ReadBool).
const common::SettingsTable<ProgramSettings>& SettingsRows();

ProgramSettings ReadProgramSettings(const platform::IniFile& ini);

// Section ActiveMQ: topic and default identifier "Tarnwell", TempoEspera 300, loggers' level
// under LogLevel, and the optional login and bounds.
common::BrokerSettings ReadBrokerSection(const platform::IniFile& ini);

// The switches of section HABILITADO; on only when the value is exactly "T". Only a missing BUS
// is written back (as "F").
struct Switches {
  bool BUS = false;
  bool Teclado = false;
  bool MACRO_V1 = false;
  bool ALARME_V1 = false;
  bool Estatistico_TR = false;
  bool CAN = false;
  bool Mifare = false;
  bool APC = false;
  bool RFID = false;
  bool Serial = false;
  bool Mobile = false;
};

Switches CarregarHabilitados(platform::IniFile& switch_file);

// A check box's state as the console gives it: "True"/"False", "T"/"F" or "1"/"0", in any letter
// case; nothing for any other text.
std::optional<bool> ReadCheckBox(std::string_view text);

}  // namespace quorvel::devicedb
