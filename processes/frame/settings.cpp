/*
 * Loads the process server's settings from its ini file, shows them as text fields for the
 * operator's page, and applies the edited fields back to both the file and a new settings value.
 * Reading goes through one table of rows, with the broker section read separately at the end.
 * Applying starts from the current settings and writes key by key as it validates, so an exception
 * part way leaves the earlier keys already written. The page's field names are the contract
 * between ConsoleFieldsOf and AtualizarVariaveis.
 */
#include "processes/frame/settings.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <stdexcept>

namespace quorvel::processes {

namespace {

using common::OutOfRange;
using common::Row;
using common::WriteBack;
using Key = common::SettingKey;

// The position of each text is its LevelIndex. The same order is repeated in Level() and in the
// choices of the Log/Level row, so the three must change together.
constexpr const char* kLevelTexts[] = {"stError", "stDebug", "stWarning"};

std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// The whole trimmed text must be a decimal int: " 12 " gives 12, while "12x", "+5", an empty text
// and a value too large for int all give nullopt. A missing field gives the same answer, so
// callers choose one fallback for both cases.
std::optional<int> Number(const ConsoleFields& fields, const char* name) {
  const auto found = fields.find(name);
  if (found == fields.end()) return std::nullopt;
  const std::string text = Trim(found->second);
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Unlike Number, this tells a missing field (nullopt) from a blank one (an empty string), and
// callers rely on the difference.
std::optional<std::string> Text(const ConsoleFields& fields, const char* name) {
  const auto found = fields.find(name);
  if (found == fields.end()) return std::nullopt;
  return Trim(found->second);
}

std::string BrokerLevelText(common::TLogLevel level) {
  switch (level) {
    case common::TLogLevel::stError:
      return "stError";
    case common::TLogLevel::stWarning:
      return "stWarning";
    default:
      return "stDebug";
  }
}

}  // namespace

// An index above 2 is capped to the last entry, so 7 gives stWarning rather than reading past the
// array.
common::TLogLevel ProgramSettings::Level() const {
  constexpr common::TLogLevel kLevels[] = {common::TLogLevel::stError, common::TLogLevel::stDebug,
                                           common::TLogLevel::stWarning};
  return LevelIndex < 0 ? common::TLogLevel::stDebug : kLevels[std::min(LevelIndex, 2)];
}

const common::SettingsTable<ProgramSettings>& SettingsRows() {
  constexpr const char* kConfig = "CONFIGURACAO";
  constexpr const char* kPeriodic = "PERIODICOS";
  constexpr const char* kItinerary = "ITINERARIO";
  // One more than the largest 32-bit int, so as an upper bound it excludes no int value; its
  // negative is the smallest one.
  constexpr long long kNoLimit = 1LL << 31;
  // Built on the first call and shared by later ones. Each row ties a key, its default and its
  // bounds to the member that receives the value.
  static const common::SettingsTable<ProgramSettings> table{
      Row(Key::Integer(kConfig, "DeltaOperacao", 0).Bounds(0, kNoLimit, OutOfRange::kClamp),
          &ProgramSettings::DeltaOperacao),
      Row(Key::Text(kConfig, "Identificador", "PROC01"), &ProgramSettings::Identificador),
      Row(Key::Integer(kConfig, "MaxDiasSetoresAntigos", 5),
          &ProgramSettings::MaxDiasSetoresAntigos),
      Row(Key::Integer("Alarmes", "MinutosEntreVerificacao", 1),
          &ProgramSettings::TempoMaximoEsperaAlarme),
      Row(Key::Integer(kPeriodic, "MinutosEntreVerificacao", 1)
              .Bounds(-kNoLimit, 5, OutOfRange::kClamp),
          &ProgramSettings::TempoMaximoEsperaPeriodico),
      // Below 5 is written back as 5; above 40 is used as 40 and the file keeps its value.
      Row(Key::Integer(kPeriodic, "MinutosEntreLimpeza", -1)
              .Bounds(5, kNoLimit, OutOfRange::kClamp)
              .Written(WriteBack::kWhenMissingOrOutOfRange),
          &ProgramSettings::TempoMinimoEsperaLimpezaPeriodico),
      Row(Key::Boolean(kConfig, "ReprocessarAlarmesPeriodicos", true)
              .Written(WriteBack::kWhenMissing),
          &ProgramSettings::ReprocessarAlarmesPeriodicos),
      Row(Key::Boolean("Integracao", "Tarvo", false).Written(WriteBack::kWhenMissing),
          &ProgramSettings::IntegracaoTarvo),
      Row(Key::Integer(kItinerary, "TempoAguardaProcessamento", 100),
          &ProgramSettings::ItinerarioAguardaProcessamento),
      Row(Key::Integer(kItinerary, "TimeOut", 5).Bounds(5, kNoLimit, OutOfRange::kClamp),
          &ProgramSettings::ItinerarioTempoTimeout),
      Row(Key::Text("Alarmes", "TimeOutAlarmes_Sem_Motorista", "00:01:00")
              .Written(WriteBack::kWhenMissing),
          &ProgramSettings::TimerProcAlarmesMotorista),
      Row(Key::Integer("Alarmes", "Qtde_Dias_Alarmes_Sem_Motorista", 30)
              .Bounds(7, 90, OutOfRange::kClamp)
              .Written(WriteBack::kWhenMissingOrOutOfRange),
          &ProgramSettings::QtdeDiasAlarmesSemMotorista),
      Row(Key::Integer("Alarmes", "HorasMaximasEsperaDistancia", 24)
              .Bounds(1, 720, OutOfRange::kClamp)
              .Written(WriteBack::kWhenMissingOrOutOfRange),
          &ProgramSettings::HorasMaximasEsperaDistancia),
      Row(Key::Integer(kPeriodic, "SIMULTANEOS", 1300), &ProgramSettings::MaxPeriodicosProcessados),
      // An empty level is stError; a text of another letter case leaves the level as it was.
      Row(Key::Choice("Log", "Level", "",
                      {{"", 0}, {"stError", 0}, {"stDebug", 1}, {"stWarning", 2}}),
          &ProgramSettings::LevelIndex),
      Row(Key::Boolean("GeoCode", "Habilitado", false), &ProgramSettings::FazerRequisicaoGeoCode),
      Row(Key::Integer("GeoCode", "SegundosEsperaEndereco", 300).Bounds(1, kNoLimit,
                                                                         OutOfRange::kClamp),
          &ProgramSettings::GeoCodeEsperaSegundos),
      Row(Key::Text("RoadDistance", "BaseUrl", ""), &ProgramSettings::RoadDistanceBaseUrl),
      Row(Key::Text("Email", "CaFile", ""), &ProgramSettings::EmailCaFile),
      Row(Key::Text("Email", "MapBaseUrl", ""), &ProgramSettings::EmailMapBaseUrl),
  };
  return table;
}

common::BrokerSettings ReadBrokerSection(const platform::IniFile& ini) {
  return common::ReadBrokerSettings(ini, kApplicationName, kApplicationName, kBrokerWaitMs,
                                    "LogLevel");
}

ProgramSettings ReadProgramSettings(platform::IniFile& ini) {
  // This must run before the table is read, so that the SIMULTANEOS row picks up the moved value:
  // 800 in the old section ends up in MaxPeriodicosProcessados. It overwrites a value already
  // under PERIODICOS. Erasing the section keeps the move from repeating at the next read and
  // undoing later edits.
  if (ini.SectionExists("PERIODICO")) {
    const int simultaneous = ini.ReadInteger("PERIODICO", "SIMULTANEOS", 1300);
    ini.WriteInteger("PERIODICOS", "SIMULTANEOS", simultaneous);
    ini.EraseSection("PERIODICO");
  }
  ProgramSettings settings;
  common::ReadSettings(ini, SettingsRows(), settings);
  // The limit of 40 is applied here and not in the row, because that row writes out-of-range
  // values back and would replace the operator's number in the file.
  settings.TempoMinimoEsperaLimpezaPeriodico =
      std::min(settings.TempoMinimoEsperaLimpezaPeriodico, 40);
  const common::BrokerSettings broker = ReadBrokerSection(ini);
  settings.Broker = broker.connection;
  settings.BrokerLogLevel = broker.log_level;
  // The text is derived from the parsed level, so the two agree after a read whatever the file
  // spelled.
  settings.BrokerLogLevelText = BrokerLevelText(broker.log_level);
  return settings;
}

Switches CarregarConfigServers(platform::IniFile& file) {
  constexpr const char* kSection = "HABILITADO";
  auto on = [&](const char* key) {
    // Writing the missing key first leaves both switches visible in the file, ready to be edited.
    // The comparison is exact, so a lower-case "t" is off.
    if (!file.ValueExists(kSection, key)) file.WriteString(kSection, key, "F");
    return file.ReadString(kSection, key, "F") == "T";
  };
  Switches switches;
  switches.Setores = on("Setores");
  switches.Rotas = on("Rotas");
  return switches;
}

// AtualizarVariaveis looks the values up under these same names; a name changed on one side only
// would be treated there as a missing field. Identificador is the broker identity here, not
// ProgramSettings::Identificador.
ConsoleFields ConsoleFieldsOf(const ProgramSettings& s) {
  return {
      {"MinutosEntreVerificacaoAlarmes", std::to_string(s.TempoMaximoEsperaAlarme)},
      {"MinutosEntreVerificacaoPeriodicos", std::to_string(s.TempoMaximoEsperaPeriodico)},
      {"SIMULTANEOS", std::to_string(s.MaxPeriodicosProcessados)},
      {"MinutosEntreLimpeza", std::to_string(s.TempoMinimoEsperaLimpezaPeriodico)},
      {"TempoAguardaProcessamento", std::to_string(s.ItinerarioAguardaProcessamento)},
      {"TimeOut", std::to_string(s.ItinerarioTempoTimeout)},
      {"Level", s.LevelIndex < 0 ? "stDebug" : kLevelTexts[std::min(s.LevelIndex, 2)]},
      {"IP", s.Broker.Ip},
      {"Porta", std::to_string(s.Broker.Porta)},
      {"Identificador", s.Broker.IdentificadorDestinatario},
      {"LogLevel", s.BrokerLogLevelText},
  };
}

ProgramSettings AtualizarVariaveis(platform::IniFile& ini, const ProgramSettings& current,
                                   const ConsoleFields& fields) {
  // Starting from a copy keeps the settings the page does not show. The caller's value is
  // untouched if this function throws.
  ProgramSettings next = current;
  ini.WriteString("CONFIGURACAO", "Identificador", next.Identificador);
  ini.WriteInteger("CONFIGURACAO", "DeltaOperacao", next.DeltaOperacao);

  // Missing or unreadable gives 1, and the rest is clamped to 1..5: a typed 0 becomes 1 and 9
  // becomes 5.
  next.TempoMaximoEsperaAlarme =
      std::clamp(Number(fields, "MinutosEntreVerificacaoAlarmes").value_or(1), 1, 5);
  ini.WriteInteger("Alarmes", "MinutosEntreVerificacao", next.TempoMaximoEsperaAlarme);
  // Here the lower limit is 0, so a typed 0 is kept, unlike the alarm interval above.
  next.TempoMaximoEsperaPeriodico =
      std::clamp(Number(fields, "MinutosEntreVerificacaoPeriodicos").value_or(1), 0, 5);
  ini.WriteInteger("PERIODICOS", "MinutosEntreVerificacao", next.TempoMaximoEsperaPeriodico);
  // The fallback is a fixed 15, not the current value, so clearing this field changes the setting.
  next.TempoMinimoEsperaLimpezaPeriodico =
      std::clamp(Number(fields, "MinutosEntreLimpeza").value_or(15), 5, 40);
  ini.WriteInteger("PERIODICOS", "MinutosEntreLimpeza", next.TempoMinimoEsperaLimpezaPeriodico);
  // The fallback is the current value, but it is clamped too: a current 50 with a blank field is
  // saved as 100.
  next.MaxPeriodicosProcessados = std::clamp(
      Number(fields, "SIMULTANEOS").value_or(current.MaxPeriodicosProcessados), 100, 2000);
  ini.WriteInteger("PERIODICOS", "SIMULTANEOS", next.MaxPeriodicosProcessados);

  // A history wait above 2000 ms, or one that is not a number, becomes 1000.
  const int wait = Number(fields, "TempoAguardaProcessamento").value_or(2500);
  // The fallback of 2500 lies above the limit on purpose of this test, so unreadable text takes
  // the same branch as a value that is too large. 2000 stays 2000, 2001 becomes 1000 and -5
  // becomes 0.
  next.ItinerarioAguardaProcessamento = wait > 2000 ? 1000 : std::max(wait, 0);
  ini.WriteInteger("ITINERARIO", "TempoAguardaProcessamento", next.ItinerarioAguardaProcessamento);
  next.ItinerarioTempoTimeout =
      std::clamp(Number(fields, "TimeOut").value_or(current.ItinerarioTempoTimeout), 5, 30);
  ini.WriteInteger("ITINERARIO", "TimeOut", next.ItinerarioTempoTimeout);

  // A text that matches none of the three names leaves LevelIndex as it was.
  if (const auto level = Text(fields, "Level")) {
    for (int i = 0; i < 3; ++i)
      if (*level == kLevelTexts[i]) next.LevelIndex = i;
  }
  // With -1 nothing is written, so a level text the program does not recognise stays in the file.
  if (next.LevelIndex >= 0)
    ini.WriteString("Log", "Level", kLevelTexts[std::min(next.LevelIndex, 2)]);

  if (const auto host = Text(fields, "IP")) next.Broker.Ip = *host;
  // A blank identity is ignored and the current one stays.
  if (const auto identity = Text(fields, "Identificador"); identity && !identity->empty())
    next.Broker.IdentificadorDestinatario = *identity;
  // A missing field keeps the current port, but one that is present must be within 1..65535. The
  // check comes before the ActiveMQ writes, so a bad port leaves that section unchanged although
  // the earlier sections are already saved.
  if (fields.count("Porta")) {
    const auto port = Number(fields, "Porta");
    if (!port || *port <= 0 || *port > 65535)
      throw std::invalid_argument("Porta: '" + fields.at("Porta") + "' não é uma porta válida");
    next.Broker.Porta = *port;
  }
  ini.WriteInteger("ActiveMQ", "Porta", next.Broker.Porta);
  ini.WriteString("ActiveMQ", "IP", next.Broker.Ip);
  ini.WriteString("ActiveMQ", "Identificador", next.Broker.IdentificadorDestinatario);
  // A missing field keeps both the level and its text. A text other than stError or stWarning
  // selects stDebug.
  if (const auto level = Text(fields, "LogLevel")) {
    next.BrokerLogLevelText = *level;
    next.BrokerLogLevel = *level == "stError"     ? common::TLogLevel::stError
                          : *level == "stWarning" ? common::TLogLevel::stWarning
                                                  : common::TLogLevel::stDebug;
  }
  ini.WriteString("ActiveMQ", "LogLevel", next.BrokerLogLevelText);
  return next;
}

}  // namespace quorvel::processes
