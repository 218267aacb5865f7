#pragma once
// The history server's settings: its ini file "<program>.dat" and the switches BUS and
// ENVIO_HISTORICOS of the shared switch file.
#include <cstdint>
#include <string>

#include "common/broker/broker_settings.h"
#include "common/config/settings_table.h"
#include "common/log/log_level.h"
#include "platform/ini/ini_file.h"

namespace quorvel::history {

inline constexpr const char* kBrokerName = "TarnwellHistorico";

struct HistorySettings {
  bool Replicado = false;
  bool ControleGC = false;
  int HorasEntreControleGC = 1;
  int KMCorteHistorico = 2000;
  int MaximoThreadsHistoricoSimultaneas = 0;  // as read; see MaximumWorkers
  bool BusLigado = false;                     // [ServidorProcessosDobrel] ligado
  std::string UrlDobrel;
  std::string TipoConexao = "RO";
  std::string TargetNamespace = "http://tempuri.org/";  // of the bus-fleet web service; ends in "/"
  int TimeOutTransacao = 10;  // seconds, bounded to 3..90
  int LevelIndex = 0;         // 0 stError, 1 stDebug, 2 stWarning
  common::TLogLevel Level = common::TLogLevel::stError;
  int MinutosComandosBaixa = 5;  // at least 1

  // "RO" exactly: SOAP; anything else: the broker.
  bool ConexaoRO() const { return TipoConexao == "RO"; }
  int AtomCleanupIntervalMs() const { return HorasEntreControleGC == 0 ? 300000 : 3600000; }
  // The low 8 bits; outside 2..20 the value is 10.
  uint8_t MaximumWorkers() const;
};

const common::SettingsTable<HistorySettings>& HistorySettingsRows();

// Reads the settings; a maximum number of workers outside 2..20 (after its low 8 bits) is
// written back as 10. The bus-fleet namespace gets its closing "/" when it lacks it (empty: the
// default).
HistorySettings CarregarConfigIni(platform::IniFile& ini);

// Section ActiveMQ: topic and identity "TarnwellHistorico", wait value 300.
common::BrokerSettings ReadHistoryBrokerSection(const platform::IniFile& ini);

struct HistorySwitches {
  bool BUS = false;
  bool EnvioHistoricos = false;
};
// Section HABILITADO: a missing key is written as "F"; on only for "T".
HistorySwitches CarregarHabilitados(platform::IniFile& switch_file);

// (BUS or ENVIO_HISTORICOS) when [ServidorProcessosDobrel] ligado, else ENVIO_HISTORICOS.
inline bool ServidorDobrelLigado(bool ligado, const HistorySwitches& s) {
  return ligado ? (s.BUS || s.EnvioHistoricos) : s.EnvioHistoricos;
}
// Whether the bus-fleet sender runs at all.
inline bool BusSenderWanted(bool ligado, const HistorySwitches& s) {
  return (s.BUS && ligado) || s.EnvioHistoricos;
}

}  // namespace quorvel::history
