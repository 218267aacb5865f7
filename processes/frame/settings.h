#pragma once
// The settings of the process server: its ini file "<program>.dat" (read with the bounds and
// write-back of each key, and the move of the old section PERIODICO), the two switches of the
// shared switch file, and the operator's Apply, which writes the edited values back.
#include <map>
#include <string>

#include "common/broker/broker_settings.h"
#include "common/broker/stomp_envelope.h"
#include "common/config/settings_table.h"
#include "common/log/log_level.h"
#include "platform/ini/ini_file.h"

namespace quorvel::processes {

// The process server's broker name: its topic and default broker identity.
inline constexpr const char* kApplicationName = "ServidorProcessos";
inline constexpr int kBrokerWaitMs = 60000;

struct ProgramSettings {
  int DeltaOperacao = 0;  // hours between complete reloads of the alarm rules; 0: never
  std::string Identificador = "PROC01";
  int MaxDiasSetoresAntigos = 5;
  int TempoMaximoEsperaAlarme = 1;            // Alarmes/MinutosEntreVerificacao
  int TempoMaximoEsperaPeriodico = 1;         // PERIODICOS/MinutosEntreVerificacao, at most 5
  int TempoMinimoEsperaLimpezaPeriodico = 5;  // PERIODICOS/MinutosEntreLimpeza, 5..40
  bool ReprocessarAlarmesPeriodicos = true;
  bool IntegracaoTarvo = false;
  int ItinerarioAguardaProcessamento = 100;  // ms
  int ItinerarioTempoTimeout = 5;            // minutes; 5..30 when read through the getter
  std::string TimerProcAlarmesMotorista = "00:01:00";
  // The web map service the distance rule asks for road distances ("http://host:port");
  // empty: the rule takes the estimate.
  std::string RoadDistanceBaseUrl;
  std::string EmailCaFile;      // trusted for SMTP besides the system's store
  std::string EmailMapBaseUrl;  // the web map service of the alarm e-mail's link
  int QtdeDiasAlarmesSemMotorista = 30;  // 7..90
  int HorasMaximasEsperaDistancia = 24;  // a distance wait is dropped after this, 1..720
  int MaxPeriodicosProcessados = 1300;
  // 0 stError, 1 stDebug, 2 stWarning; -1: the file names no level the loggers know, so they
  // keep their designed level (stDebug).
  int LevelIndex = -1;
  bool FazerRequisicaoGeoCode = false;
  int GeoCodeEsperaSegundos = 300;  // how long the route thread waits for one address
  // [ActiveMQ]
  common::TConfigServidoresStomp Broker;
  common::TLogLevel BrokerLogLevel = common::TLogLevel::stDebug;
  std::string BrokerLogLevelText = "stDebug";

  common::TLogLevel Level() const;
};

// The keys of ProgramSettings other than [ActiveMQ], in the order they are read.
const common::SettingsTable<ProgramSettings>& SettingsRows();

// Reads the whole file, writing back what the rows say, after moving an old section PERIODICO
// (its SIMULTANEOS goes to PERIODICOS and the section is erased).
ProgramSettings ReadProgramSettings(platform::IniFile& ini);

// Section ActiveMQ: topic "ServidorProcessos", identity by default the program's title, wait
// 60,000 ms, loggers' level under LogLevel.
common::BrokerSettings ReadBrokerSection(const platform::IniFile& ini);

// The two worker switches of the shared switch file (section HABILITADO): on only for exactly
// "T"; a missing key is written as "F".
struct Switches {
  bool Setores = false;
  bool Rotas = false;
};
Switches CarregarConfigServers(platform::IniFile& switch_file);

// The fields of the operator's configuration page, by name, as typed.
using ConsoleFields = std::map<std::string, std::string>;

// The page's fields for `settings`.
ConsoleFields ConsoleFieldsOf(const ProgramSettings& settings);

// Apply: takes the typed fields over `current` with the page's rules (a history wait above 2000
// or not a number becomes 1000; a field that is not a number keeps its fallback; the bounds of
// each field), writes the keys the page owns and answers the new settings. The broker identity
// written is the page's own field, under ActiveMQ/Identificador only. Throws
// std::invalid_argument for a broker port that is not a number, after writing what came before.
ProgramSettings AtualizarVariaveis(platform::IniFile& ini, const ProgramSettings& current,
                                   const ConsoleFields& fields);

}  // namespace quorvel::processes
