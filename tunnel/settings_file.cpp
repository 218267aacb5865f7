/*
 * Fills ProgramSettings from the ini file, mostly through static tables that tie each key to its
 * default, its range and the member it sets. LeConfiguracoes runs them in a fixed order: the main
 * section or its first-start defaults, the keys read in both cases, the broker section, the
 * summer-time window and last the late rows. Numbers out of range fall back to defaults with a
 * warning, whereas an unreadable summer-time hour ends the read with SettingsError.
 */
#include "tunnel/settings_file.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdio>

#include "common/config/common_functions.h"
#include "common/config/settings_table.h"
#include "platform/clock/date_time.h"

namespace quorvel::tunnel {
namespace {

constexpr const char* kConfig = "Configuracoes";

using common::Row;
using Key = common::SettingKey;
using common::TLogLevel;
// With this policy a Port of 0 or 70000, outside 1 to 65535, becomes kDefaultPort instead of being
// moved to the nearest bound.
constexpr auto kFallBack = common::OutOfRange::kDefault;

// [Configuracoes] as an existing section is read. Values that would stop every device or every
// command fall back to the defaults, with a warning; the file keeps what it says.
const common::SettingsTable<ProgramSettings>& ConfigRows() {
  static const common::SettingsTable<ProgramSettings> table{
      Row(Key::Integer(kConfig, "Port", kDefaultPort).Bounds(1, 65535, kFallBack),
          &ProgramSettings::tunnel, &TunnelSettings::Port),
      // Compared exactly; an unknown level leaves the main log's level as it was.
      Row(Key::Choice("Log", "Level", "stError",
                      {{"stError", static_cast<int>(TLogLevel::stError)},
                       {"stDebug", static_cast<int>(TLogLevel::stDebug)},
                       {"stWarning", static_cast<int>(TLogLevel::stWarning)}}),
          &ProgramSettings::main_level),
      Row(Key::Integer(kConfig, "DeltaTimeOutPing", kDefaultDeltaTimeOutPing)
              .Bounds(1, 1440, kFallBack),
          &ProgramSettings::tunnel, &TunnelSettings::DeltaTimeOutPing),
      Row(Key::Integer(kConfig, "TimeOutResposta", kDefaultTimeOutResposta)
              .Bounds(1, 1440, kFallBack),
          &ProgramSettings::tunnel, &TunnelSettings::TimeOutResposta),
      Row(Key::Boolean(kConfig, "DesconectAoReceberMsgmZerada", false), &ProgramSettings::tunnel,
          &TunnelSettings::DesconectAoReceberMsgmZerada),
      Row(Key::Text(kConfig, "StringComandosBuffer", kDefaultStringComandosBuffer),
          &ProgramSettings::tunnel, &TunnelSettings::StringComandosBuffer),
      Row(Key::Integer(kConfig, "DelayBuffer", kDefaultDelayBuffer).Bounds(0, 3'600'000, kFallBack),
          &ProgramSettings::tunnel, &TunnelSettings::DelayBuffer),
  };
  return table;
}

// What a first start (no [Configuracoes]) writes: the section's keys but the Boolean.
const common::SettingsTable<ProgramSettings>& FirstStartRows() {
  // Derived from ConfigRows, so a row added there is also written on a first start unless it is
  // Boolean.
  static const common::SettingsTable<ProgramSettings> table = [] {
    common::SettingsTable<ProgramSettings> rows;
    for (const auto& row : ConfigRows())
      if (row.key.type != common::SettingType::kBoolean) rows.push_back(row);
    return rows;
  }();
  return table;
}

Key DevicePassword() {
  Key key = Key::Text(kConfig, "SenhaLoginDispositivo", kDefaultSenhaLoginDispositivo)
                .Bounds(8, 8, kFallBack);
  key.secret = true;
  return key;
}

// Read whether or not [Configuracoes] exists.
const common::SettingsTable<ProgramSettings>& OtherRows() {
  static const common::SettingsTable<ProgramSettings> table{
      Row(Key::Integer(kConfig, "TimeOutLeitura", kDefaultTimeOutLeituraSegundos)
              .Bounds(1, 3600, kFallBack),
          &ProgramSettings::tunnel, &TunnelSettings::TimeOutLeituraSegundos),
      Row(Key::Integer(kConfig, "MaximoConexoes", kDefaultMaximoConexoes)
              .Bounds(1, 10'000'000, kFallBack),
          &ProgramSettings::tunnel, &TunnelSettings::MaximoConexoes),
      Row(DevicePassword(), &ProgramSettings::tunnel, &TunnelSettings::SenhaLoginDispositivo),
      Row(Key::Integer(kConfig, "ReadPauseAbove", kDefaultReadPauseAbove)
              .Bounds(1, 10'000'000, kFallBack),
          &ProgramSettings::tunnel, &TunnelSettings::ReadPauseAbove),
      Row(Key::Integer(kConfig, "ReadResumeBelow", kDefaultReadResumeBelow)
              .Bounds(0, 10'000'000, kFallBack),
          &ProgramSettings::tunnel, &TunnelSettings::ReadResumeBelow),
  };
  return table;
}

// Read after the summer-time window: an unreadable hour stops the read before these.
const common::SettingsTable<ProgramSettings>& LateRows() {
  // Built by a lambda because both keys need fields set after construction, before they are moved
  // into their rows.
  static const common::SettingsTable<ProgramSettings> table = [] {
    Key hold = Key::Integer("CriticalSection", "SegundosMaximoEspera", kDefaultSegundosMaximoEspera)
                   .Written(common::WriteBack::kWhenMissing);
    hold.unset_value = "-1";
    // As the broker's level names are read: any letter case, anything else stDebug.
    Key sending = Key::Choice("EnvioMsg", "NivelLog", "stError",
                              {{"stError", static_cast<int>(TLogLevel::stError)},
                               {"stWarning", static_cast<int>(TLogLevel::stWarning)}});
    sending.choices_ignore_case = true;
    sending.unknown_choice = common::UnknownChoice::kFallback;
    sending.fallback_choice = static_cast<int>(TLogLevel::stDebug);
    return common::SettingsTable<ProgramSettings>{
        Row(std::move(hold), &ProgramSettings::tunnel, &TunnelSettings::SegundosMaximoEspera),
        Row(std::move(sending), &ProgramSettings::sending_level),
    };
  }();
  return table;
}

// Local midnight of the current day, so that a time of day can be added to it as plain
// milliseconds.
platform::TDateTime Today(platform::Clock& clock) {
  auto p = platform::LocalParts(clock.Now());
  p.hour = p.minute = p.second = p.millisecond = 0;
  return platform::TDateTime::FromParts(p);
}

// "dd/mm/yyyy" (the short date format of the original installations) or "yyyy-mm-dd".
bool ParseDate(const std::string& text, platform::TDateTime& out) {
  platform::DateParts p;
  char tail = 0;
  // The trailing %c catches leftover text: one extra character after the third number makes the
  // count 4, and the form is refused. A failed first try may have filled some parts, but a
  // successful second one overwrites day, month and year.
  if (std::sscanf(text.c_str(), "%d/%d/%d%c", &p.day, &p.month, &p.year, &tail) != 3 &&
      std::sscanf(text.c_str(), "%d-%d-%d%c", &p.year, &p.month, &p.day, &tail) != 3)
    return false;
  return platform::TDateTime::TryFromParts(p, out);
}

// "hh:nn" or "hh:nn:ss"; throws when it is no time.
int64_t ParseTimeMs(const std::string& text, const char* key) {
  int h = 0, m = 0, s = 0;
  char tail = 0;
  const int n = std::sscanf(text.c_str(), "%d:%d:%d%c", &h, &m, &s, &tail);
  // Two numbers leave s at 0, so "01:30" is taken as 01:30:00. Text after the seconds makes n 4
  // and throws.
  if ((n != 2 && n != 3) || h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59)
    throw SettingsError(fmt::format("[HorarioVeraoGMT] {} não é uma hora: \"{}\"", key, text));
  // For "01:30" this is (1 * 60 + 30) * 60 * 1000 = 5400000. The 60LL makes the sum 64-bit from
  // the start.
  return ((h * 60LL + m) * 60 + s) * 1000;
}

// Joins one date key and one time key into a single instant. The two are treated differently: a
// missing or unreadable date quietly becomes today, while an unreadable time throws. A missing
// time counts as midnight.
platform::TDateTime ReadWindowEnd(platform::IniFile& ini, const char* date_key,
                                  const char* time_key, platform::Clock& clock) {
  platform::TDateTime date = Today(clock);
  const std::string date_text = ini.ReadString("HorarioVeraoGMT", date_key, "");
  // Today is taken again so that the result does not depend on what a failed parse left in date.
  if (!date_text.empty() && !ParseDate(date_text, date)) date = Today(clock);
  const int64_t time_ms =
      ParseTimeMs(ini.ReadString("HorarioVeraoGMT", time_key, "00:00"), time_key);
  return platform::TDateTime::FromTotalMilliseconds(date.TotalMilliseconds() + time_ms);
}

}  // namespace

// "TUNNEL" becomes "Tunnel"; the first character is kept as it is, and an empty or one-letter name
// comes back unchanged. The cast to unsigned char is needed because tolower is undefined for
// negative char values.
std::string ProgramTitle(const std::string& program_name) {
  std::string title = program_name;
  for (std::size_t i = 1; i < title.size(); ++i)
    title[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(title[i])));
  return title;
}

ProgramSettings LeConfiguracoes(platform::IniFile& ini, const std::string& program_name,
                                common::TLogLevel current_main_level, platform::Clock& clock,
                                const std::function<void(const std::string&)>& warn) {
  ProgramSettings out;
  // Set before the read, because an unknown level in the file leaves this member untouched.
  out.main_level = current_main_level;
  if (ini.SectionExists(kConfig)) {
    common::ReadSettings(ini, ConfigRows(), out, warn);
  } else {
    // On this path [Log] Level is not read, even if the file has one. The level is set before the
    // write because FirstStartRows includes that key and takes its value from out.
    out.main_level = TLogLevel::stDebug;
    common::WriteSettings(ini, FirstStartRows(), out);
  }
  common::ReadSettings(ini, OtherRows(), out, warn);
  // Each value can be within its own range while the pair is not usable: 100 and 100 pass the row
  // checks but leave no gap between pausing and resuming. Both are reset together, since one
  // default beside the other configured value could still break the order. The warning comes
  // first, while out still holds the refused numbers.
  if (out.tunnel.ReadResumeBelow >= out.tunnel.ReadPauseAbove) {
    warn(fmt::format("[{}] ReadResumeBelow {} não é menor que ReadPauseAbove {}: usados {} e {}",
                     kConfig, out.tunnel.ReadResumeBelow, out.tunnel.ReadPauseAbove,
                     kDefaultReadPauseAbove, kDefaultReadResumeBelow));
    out.tunnel.ReadPauseAbove = kDefaultReadPauseAbove;
    out.tunnel.ReadResumeBelow = kDefaultReadResumeBelow;
  }

  // The broker keys are read directly, not through a table, so no range check is applied to Porta
  // here.
  out.broker.Identificador =
      ini.ReadString("ActiveMQ", "Identificador", ProgramTitle(program_name));
  out.broker.IP = ini.ReadString("ActiveMQ", "IP", "127.0.0.1");
  out.broker.Porta = ini.ReadInteger("ActiveMQ", "Porta", 61613);
  out.broker.NivelLog = common::LeitorNivelLog(ini.ReadString("ActiveMQ", "NivelLog", "stDebug"));

  // With no keys in the section, both ends normally fall on today's midnight and the window has no
  // length. A throw here comes after a first start's defaults were already written to ini.
  out.tunnel.InicioHorarioVerao = ReadWindowEnd(ini, "DataIni", "HoraIni", clock);
  out.tunnel.FimHorarioVerao = ReadWindowEnd(ini, "DataFim", "HoraFim", clock);
  common::ReadSettings(ini, LateRows(), out, warn);
  return out;
}

}  // namespace quorvel::tunnel
