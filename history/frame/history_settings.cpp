/*
 * Turns the server's ini file and the shared switch file into plain structs. One table ties ini
 * keys to fields with their defaults and bounds; CarregarConfigIni reads through it, then settles
 * the log level, the namespace's closing slash and the worker count. It and CarregarHabilitados
 * may write to the file they read, while ReadHistoryBrokerSection only reads.
 */
#include "history/frame/history_settings.h"

#include <climits>

namespace quorvel::history {

uint8_t HistorySettings::MaximumWorkers() const {
  // The cut to 8 bits comes before the range check: 261 becomes 5 and is accepted, 300 becomes 44
  // and gives 10, as does the default 0.
  const auto low = static_cast<uint8_t>(MaximoThreadsHistoricoSimultaneas & 0xFF);
  return low < 2 || low > 20 ? 10 : low;
}

const common::SettingsTable<HistorySettings>& HistorySettingsRows() {
  using common::Row;
  using Key = common::SettingKey;
  constexpr const char* kConfig = "Configuracoes";
  constexpr const char* kBus = "ServidorProcessosDobrel";
  static const common::SettingsTable<HistorySettings> table{
      Row(Key::Boolean(kConfig, "Replicado", false), &HistorySettings::Replicado),
      Row(Key::Boolean(kConfig, "ControleGC", false), &HistorySettings::ControleGC),
      Row(Key::Integer(kConfig, "HorasEntreControleGC", 1), &HistorySettings::HorasEntreControleGC),
      Row(Key::Integer(kConfig, "KMCorteHistorico", 2000), &HistorySettings::KMCorteHistorico),
      Row(Key::Integer(kConfig, "MaximoThreadsHistoricoSimultaneas", 0),
          &HistorySettings::MaximoThreadsHistoricoSimultaneas),
      Row(Key::Boolean(kBus, "ligado", false), &HistorySettings::BusLigado),
      Row(Key::Text(kBus, "url", ""), &HistorySettings::UrlDobrel),
      Row(Key::Text(kBus, "TipoConexao", "RO"), &HistorySettings::TipoConexao),
      Row(Key::Text(kBus, "TargetNamespace", "http://tempuri.org/"), &HistorySettings::TargetNamespace),
      Row(Key::Integer(kConfig, "TimeOutTransacao", 10).Bounds(3, 90, common::OutOfRange::kClamp),
          &HistorySettings::TimeOutTransacao),
      Row(Key::Choice("Log", "Level", "", {{"", 0}, {"stError", 0}, {"stDebug", 1}, {"stWarning", 2}}),
          &HistorySettings::LevelIndex),
      // 0 or less would switch the commands back on at once.
      Row(Key::Integer("ComandosBaixa", "Minutos", 5).Bounds(1, INT_MAX, common::OutOfRange::kDefault),
          &HistorySettings::MinutosComandosBaixa),
  };
  return table;
}

HistorySettings CarregarConfigIni(platform::IniFile& ini) {
  HistorySettings s;
  common::ReadSettings(ini, HistorySettingsRows(), s);
  // Indexed by LevelIndex, so the order must follow the numbers in the table's Level row.
  constexpr common::TLogLevel kLevels[] = {common::TLogLevel::stError, common::TLogLevel::stDebug,
                                           common::TLogLevel::stWarning};
  s.Level = kLevels[s.LevelIndex];
  // The SOAP action is the namespace followed by the interface's path.
  if (s.TargetNamespace.empty()) s.TargetNamespace = HistorySettings{}.TargetNamespace;
  // back() needs a non-empty text, which the default set above ensures.
  if (s.TargetNamespace.back() != '/') s.TargetNamespace += '/';
  const uint8_t workers = s.MaximumWorkers();
  // Compared with the low byte, not the whole number: 0 is rewritten as 10, while 261 gives 5 and
  // stays in the file. The struct keeps the number as read, so callers must ask MaximumWorkers().
  if (workers != (s.MaximoThreadsHistoricoSimultaneas & 0xFF)) {
    ini.WriteInteger("Configuracoes", "MaximoThreadsHistoricoSimultaneas", workers);
  }
  return s;
}

common::BrokerSettings ReadHistoryBrokerSection(const platform::IniFile& ini) {
  return common::ReadBrokerSettings(ini, kBrokerName, kBrokerName, 300, "LogLevel");
}

HistorySwitches CarregarHabilitados(platform::IniFile& file) {
  constexpr const char* kSection = "HABILITADO";
  auto on = [&](const char* key) {
    // Should this write fail, the default "F" below still leaves the switch off.
    if (!file.ValueExists(kSection, key)) file.WriteString(kSection, key, "F");
    return file.ReadString(kSection, key, "F") == "T";
  };
  HistorySwitches s;
  s.BUS = on("BUS");
  s.EnvioHistoricos = on("ENVIO_HISTORICOS");
  return s;
}

}  // namespace quorvel::history
