/*
 * Turns the server's ini text into typed settings and switches. A single table ties section, key,
 * default and limits to a field of ProgramSettings; ReadProgramSettings runs that table over a
 * fresh record, then derives the log level and adds the broker section, which is read separately.
 * The switches come from a file passed in on its own and bypass the table. Nothing is cached here
 * except the table, so each read reflects the ini object it is given.
 */
#include "devicedb/frame/settings.h"

#include <algorithm>
#include <cctype>

#include "common/config/common_functions.h"

namespace quorvel::devicedb {

const common::SettingsTable<ProgramSettings>& SettingsRows() {
  using common::Row;
  using Key = common::SettingKey;
  constexpr const char* kConfig = "Configuracoes";
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid. A time-out of 120 is clamped to 90, and 1 becomes 3.
  static const common::SettingsTable<ProgramSettings> table{
      Row(Key::Boolean(kConfig, "Replicado", false), &ProgramSettings::Replicado),
      Row(Key::Boolean(kConfig, "ProcessaMacrosDataAnterior", false),
          &ProgramSettings::ProcessaMacrosDataAnterior),
      Row(Key::Boolean(kConfig, "ControleGC", false), &ProgramSettings::ControleGC),
      Row(Key::Integer(kConfig, "HorasEntreControleGC", 1), &ProgramSettings::HorasEntreControleGC),
      Row(Key::Boolean(kConfig, "VerificaTrocaTeclado", true), &ProgramSettings::VerificaTrocaTeclado),
      Row(Key::Integer("OpTempoReal", "TempoProcessamentoOpTempoReal", 6000),
          &ProgramSettings::TempoProcessamentoOpTempoReal),
      Row(Key::Integer(kConfig, "TimeOutTransacao", 10).Bounds(3, 90, common::OutOfRange::kClamp),
          &ProgramSettings::TimeOutTransacao),
      // An empty level is stError; an unknown one leaves the level as it was.
      Row(Key::Choice("Log", "Level", "", {{"", 0}, {"stError", 0}, {"stDebug", 1}, {"stWarning", 2}}),
          &ProgramSettings::LevelIndex),
      Row(Key::Text("WsVorne", "Host", "localhost"), &ProgramSettings::FieldService,
          &contracts::FieldServiceSettings::host),
      Row(Key::Text("WsVorne", "HostWsdl", "localhost"), &ProgramSettings::FieldService,
          &contracts::FieldServiceSettings::second_wsdl_host),
      Row(Key::Text("WsVorne", "TargetNamespace", "http://tempuri.org/"), &ProgramSettings::FieldService,
          &contracts::FieldServiceSettings::target_namespace),
  };
  return table;
}

common::BrokerSettings ReadBrokerSection(const platform::IniFile& ini) {
  return common::ReadBrokerSettings(ini, "Tarnwell", "Tarnwell", 300, "LogLevel");
}

ProgramSettings ReadProgramSettings(const platform::IniFile& ini) {
  ProgramSettings c;
  common::ReadSettings(ini, SettingsRows(), c);
  // The order must match the numbers in the Level row: "stWarning" stores 2, which picks the third
  // entry. An unknown text leaves the index at its initial 0, hence stError.
  constexpr common::TLogLevel kLevels[] = {common::TLogLevel::stError, common::TLogLevel::stDebug,
                                           common::TLogLevel::stWarning};
  c.Level = kLevels[c.LevelIndex];

  const common::BrokerSettings broker = ReadBrokerSection(ini);
  c.Broker = broker.connection;
  c.BrokerLogLevel = broker.log_level;
  return c;
}

Switches CarregarHabilitados(platform::IniFile& file) {
  constexpr const char* kSection = "HABILITADO";
  // A missing key falls back to "F" and so reads as off; the comparison is case-sensitive, so "t"
  // is off too.
  auto on = [&](const char* key) { return file.ReadString(kSection, key, "F") == "T"; };
  Switches h;
  // An existing value is kept, even "T". This write is why the file is taken by non-const
  // reference.
  if (!file.ValueExists(kSection, "BUS")) file.WriteString(kSection, "BUS", "F");
  h.BUS = false;  // never read: the bus-fleet connection is always off in this program
  h.Teclado = on("Teclado");
  h.MACRO_V1 = on("MACRO_V1");
  h.ALARME_V1 = on("ALARME_V1");
  h.Estatistico_TR = on("Estatistico_TR");
  h.CAN = on("CAN");
  h.Mifare = on("Mifare");
  h.APC = on("APC");
  h.RFID = on("RFID");
  h.Serial = on("Serial");
  h.Mobile = on("Mobile");
  return h;
}

std::optional<bool> ReadCheckBox(std::string_view text) {
  std::string lower(text);
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF, which plain char can yield for non-ASCII bytes.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "true" || lower == "t" || lower == "1") return true;
  if (lower == "false" || lower == "f" || lower == "0") return false;
  // Empty or padded text such as " true" ends here, letting the caller tell unrecognised input
  // from false.
  return std::nullopt;
}

}  // namespace quorvel::devicedb
