/*
 * Loads the program's settings from its ini file and backs the console page that changes them.
 * LerConfiguracoes reads raw values through the table in SettingsRows, bounds the times and the
 * time zone, writes some of them back and fills the broker and device control settings.
 * GrupoConfiguracoes goes the other way: its read function turns current values into text, and its
 * apply function checks submitted text, writes the file and hands the new values to the running
 * program. The two meet in the file, where the page writes times in the form the loader parses.
 */
#include "keyboard/settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <map>
#include <optional>

namespace quorvel::keyboard {

namespace {

using Key = common::SettingKey;
constexpr const char* kConfig = "Configuracao";

// "hh:nn[:ss]" as a span; nothing when it does not read.
std::optional<platform::Milliseconds> ReadTime(const std::string& text) {
  // sscanf returns the number of fields read: two for "01:30", which gives 5400000 ms, and three
  // with seconds. A fourth is a character after the seconds, so "00:01:00x" is refused. Hours have
  // no upper bound here; the caller clamps the result.
  int h = 0, m = 0, s = 0;
  char extra = 0;
  const int n = std::sscanf(text.c_str(), "%d:%d:%d%c", &h, &m, &s, &extra);
  if (n < 2 || n > 3 || h < 0 || m < 0 || m > 59 || s < 0 || s > 59) return std::nullopt;
  return platform::Milliseconds((int64_t{h} * 3600 + m * 60 + s) * 1000);
}

std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::optional<int> WholeNumber(const std::string& text) {
  const std::string trimmed = Trim(text);
  int value = 0;
  // from_chars stops at the first character it cannot use, so the end is checked as well: "12a"
  // yields 12 but is refused. A leading plus sign or a number too large for int is refused too.
  const auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
  if (trimmed.empty() || error != std::errc() || end != trimmed.data() + trimmed.size())
    return std::nullopt;
  return value;
}

bool SameIgnoringCase(const std::string& a, const std::string& b) {
  // The size check comes first because std::equal would read past the end of a shorter b.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// The radio group "Log" and the broker's combo.
constexpr const char* kRadioItems[] = {"Warning", "Error", "Debug"};
// Parallel to kRadioItems: the same index means the same level in both, so they must change
// together, along with the loops that count to 3.
constexpr common::TLogLevel kRadioLevels[] = {common::TLogLevel::stWarning,
                                             common::TLogLevel::stError,
                                             common::TLogLevel::stDebug};

// Inverse of NivelDeTexto, with the same fallback to stDebug.
std::string LevelName(common::TLogLevel level) {
  switch (level) {
    case common::TLogLevel::stError: return "stError";
    case common::TLogLevel::stWarning: return "stWarning";
    case common::TLogLevel::stDebug: return "stDebug";
  }
  return "stDebug";
}

std::string RadioItem(common::TLogLevel level) {
  for (int i = 0; i < 3; ++i)
    if (kRadioLevels[i] == level) return kRadioItems[i];
  return kRadioItems[2];
}

// Gives text that ReadTime reads back: 5 becomes "00:05:00" and 90 becomes "01:30:00".
std::string MinutesText(int minutes) { return fmt::format("{:02}:{:02}:00", minutes / 60, minutes % 60); }

}  // namespace

std::string ValidarConfiguracao(const std::string& identificador, const std::string& ip, int porta,
                                const ValoresJanela& atuais, bool confirmado) {
  // These three refusals come before the confirmation test, so a ticked confirmation cannot carry
  // a low port or an empty field through.
  if (porta < 1024) return "Favor informar uma porta maior do que 1024!";
  if (identificador.empty()) return "A informação de um identificador para o servidor é obrigatório!";
  if (ip.empty()) return "A informação de um endereço para o servidor é obrigatório!";
  if (confirmado) return "";
  // When identity and address both change, just the identity warning is returned, and one
  // confirmation covers both. A change of letter case alone raises no question.
  if (!SameIgnoringCase(identificador, atuais.Identificador))
    return "Cuidado!!!\n\nAlteração de identificação do servidor único pode fazer \ncom que mais "
           "de um servidor trate a mesma mensagem \ncausando informações duplicadas no sistema.\n\n"
           "Deseja continuar?";
  if (!SameIgnoringCase(ip, atuais.IP) || porta != atuais.Porta)
    return "Cuidado!!!\n\nAlteração de configuração de IP e/ou Porta do ActiveMQ \npode fazer com "
           "que informações não sejam passadas para o ActiveMQ\nou até mesmo que informações "
           "indesejadas sejam enviadas para o ambiente de produção! \n Favor certificar que a "
           "opção 'REPLICAÇÃO' está ligada\"\n\nDeseja continuar?";
  return "";
}

platform::ConsoleSettingsGroup GrupoConfiguracoes(
    std::filesystem::path ini_file, std::function<ValoresJanela()> atuais,
    std::function<void(const ValoresJanela&)> aplicar) {
  using Values = std::map<std::string, std::string>;
  platform::ConsoleSettingsGroup group;
  group.name = kGrupoConfiguracoes;
  group.settings = {
      {"IP", "Host :", {}},
      {"Porta", "Port :", {}},
      {"Identificador", "Identificador Único Servidor: ", {}},
      {"LogLevel", "Log :", {"stError", "stWarning", "stDebug"}},
      {"TempoConsulta", "Intervalo em horas (1 - 48): ", {}},
      {"Log", "Log", {kRadioItems[0], kRadioItems[1], kRadioItems[2]}},
      {"TimeOutTWL", "TimeOut TWL (min., 1 a 5): ", {}},
      {"TimeOutTunel", "TimeOut Tunel (min., 1 a 15): ", {}},
      {"Replicado", "Replicado", {"True", "False"}},
      // The window asks Yes or No before a new identity, address or port; here it is ticked.
      {"Confirmar", "Confirmar alteração de identificador, IP ou Porta", {"False", "True"}},
  };
  // The current values are fetched anew at each read. Confirmar reads as False, so an earlier
  // confirmation does not carry over to the next change.
  group.read = [atuais] {
    const ValoresJanela v = atuais();
    return Values{{"IP", v.IP},
                  {"Porta", std::to_string(v.Porta)},
                  {"Identificador", v.Identificador},
                  {"LogLevel", LevelName(v.NivelBroker)},
                  {"TempoConsulta", std::to_string(v.TempoConsulta)},
                  {"Log", RadioItem(v.Nivel)},
                  {"TimeOutTWL", std::to_string(v.TimeOutTWL)},
                  {"TimeOutTunel", std::to_string(v.TimeOutTunel)},
                  {"Replicado", v.Replicado ? "True" : "False"},
                  {"Confirmar", "False"}};
  };
  // The closure holds its own copy of group.read, because group is a local and a reference to it
  // would dangle after the return.
  group.apply = [ini_file, atuais, aplicar, read = group.read](const Values& values) -> std::string {
    const ValoresJanela current = atuais();
    const Values shown = read();
    const auto take = [&](const char* name) {
      // A value left out of the submission keeps what the page shows; for Confirmar that is False,
      // so omitting it still leads to the question.
      const auto it = values.find(name);
      return it != values.end() ? it->second : shown.at(name);
    };
    // Every value is checked before anything is written or applied.
    ValoresJanela v = current;
    const auto twl = WholeNumber(take("TimeOutTWL"));
    if (!twl || *twl < 1 || *twl > 5) return "Tempo de TimeOut TWL é inválido";
    const auto tunel = WholeNumber(take("TimeOutTunel"));
    if (!tunel || *tunel < 1 || *tunel > 15) return "Tempo de TimeOut Tunel é inválido";
    const auto hours = WholeNumber(take("TempoConsulta"));
    if (!hours || *hours < 1 || *hours > 48) return "Intervalo em horas: de 1 a 48";
    int radio = -1;
    for (int i = 0; i < 3; ++i)
      if (take("Log") == kRadioItems[i]) radio = i;
    if (radio < 0) return "Log: Warning, Error ou Debug";
    const std::string broker_level = take("LogLevel");
    // Checked here because NivelDeTexto would quietly turn an unknown text into stDebug.
    if (broker_level != "stError" && broker_level != "stWarning" && broker_level != "stDebug")
      return "Log: stError, stWarning ou stDebug";
    const std::string replicated = take("Replicado");
    if (replicated != "True" && replicated != "False") return "Replicado: True ou False";
    // An unreadable port becomes 0, which ValidarConfiguracao refuses as below 1024, so it needs
    // no message of its own.
    v.Porta = WholeNumber(take("Porta")).value_or(0);
    v.IP = Trim(take("IP"));
    v.Identificador = Trim(take("Identificador"));
    const std::string refused =
        ValidarConfiguracao(v.Identificador, v.IP, v.Porta, current, take("Confirmar") == "True");
    if (!refused.empty()) return refused;

    v.TimeOutTunel = *tunel;
    v.TimeOutTWL = *twl;
    v.Replicado = replicated == "True";
    v.NivelBroker = NivelDeTexto(broker_level);
    v.Nivel = kRadioLevels[radio];
    v.TempoConsulta = *hours;
    platform::IniFile ini(ini_file);
    bool written = ini.WriteString(kConfig, "TimeOutDB", MinutesText(v.TimeOutTWL));
    // The write stands before "&& written" so that short-circuiting cannot skip it: after one
    // failure the remaining keys are still tried and the result stays false.
    written = ini.WriteString(kConfig, "TimeOut", MinutesText(v.TimeOutTunel)) && written;
    written = ini.WriteString(kConfig, "Replicado", v.Replicado ? "1" : "0") && written;
    written = ini.WriteString(common::kActiveMQSection, "IP", v.IP) && written;
    written = ini.WriteInteger(common::kActiveMQSection, "Porta", v.Porta) && written;
    written = ini.WriteString(common::kActiveMQSection, "Identificador", v.Identificador) && written;
    written = ini.WriteString(common::kActiveMQSection, "LogLevel", broker_level) && written;
    written = ini.WriteString("Log", "Level", LevelName(v.Nivel)) && written;
    written = ini.WriteInteger("HorarioVerao", "TempoConsulta", v.TempoConsulta) && written;
    // The running program takes the new values even when a write failed; the returned text then
    // reports the failed storage alone.
    aplicar(v);
    return written ? "" : "O arquivo de configuração não pôde ser gravado";
  };
  return group;
}

const common::SettingsTable<StavrikSettings>& SettingsRows() {
  using S = StavrikSettings;
  using common::Row;
  // Built once, on the first call. The time-zone default of 99 lies outside -12..12, so a missing
  // key ends as -3 in LerConfiguracoes. The two time-outs stay text here and are parsed and
  // bounded there.
  static const common::SettingsTable<S> rows = {
      Row(Key::Text("Log", "Level", "stDebug"), &S::LogLevel),
      Row(Key::Text(kConfig, "TimeOutDB", "00:01:00"), &S::TimeOutDBTexto),
      Row(Key::Text(kConfig, "TimeOut", "00:05:00"), &S::TimeOutTexto),
      Row(Key::Integer(kConfig, "FusoHorarioPadrao", 99), &S::FusoHorarioPadrao),
      Row(Key::Boolean(kConfig, "Replicado", false), &S::Replicado),
      Row(Key::Integer(kConfig, "PortaRuroVuri", 15000), &S::PortaRuroVuri),
      Row(Key::Text(kConfig, "HostRuroVuri", "127.0.0.1"), &S::HostRuroVuri),
      Row(Key::Integer("HorarioVerao", "TempoConsulta", 1)
              .Bounds(1, 48, common::OutOfRange::kClamp),
          &S::TempoConsulta),
      Row(Key::Boolean("EnvioAutomatico", "Status", false), &S::EnvioAutomatico),
      Row(Key::Boolean("CalibracaoManual", "Status", false), &S::CalibracaoManual),
      // How often "Solicitar" is repeated while the tunnel answers that the device is busy.
      Row(Key::Integer(kConfig, "MaximoRepeticoesOcupado", 200)
              .Bounds(1, 100000, common::OutOfRange::kClamp)
              .Written(common::WriteBack::kWhenMissing),
          &S::MaximoRepeticoesOcupado),
      // How long a tunnel's refusal waits for another tunnel that holds the device (ms).
      Row(Key::Integer(kConfig, "EsperaRecusaTunel", 500)
              .Bounds(0, 10000, common::OutOfRange::kClamp)
              .Written(common::WriteBack::kWhenMissing),
          &S::EsperaRecusaTunel),
  };
  return rows;
}

common::TLogLevel NivelDeTexto(const std::string& text) {
  if (text == "stError") return common::TLogLevel::stError;
  if (text == "stWarning") return common::TLogLevel::stWarning;
  return common::TLogLevel::stDebug;
}

StavrikSettings LerConfiguracoes(platform::IniFile& ini, const std::string& program_name,
                                 const common::SettingWarning& warn) {
  StavrikSettings s;
  common::ReadSettings(ini, SettingsRows(), s, warn);
  using std::chrono::minutes;

  // Unreadable text counts as one minute, as does zero, and "00:10:00" is cut to five. The file's
  // text is not corrected.
  platform::Milliseconds time_out_db = ReadTime(s.TimeOutDBTexto).value_or(minutes(1));
  if (time_out_db > minutes(5)) time_out_db = minutes(5);
  if (time_out_db <= platform::Milliseconds(0)) time_out_db = minutes(1);

  platform::Milliseconds time_out = ReadTime(s.TimeOutTexto).value_or(minutes(5));
  // Too long a value is shortened in memory alone: "02:00:00" stays in the file and runs as 30
  // minutes. Unreadable text has already become five minutes here, so it takes the other branch,
  // which stores the default.
  if (time_out > minutes(30)) {
    time_out = minutes(30);
  } else {
    // A value within the bound is written back, so a missing key gets the default.
    if (!ReadTime(s.TimeOutTexto)) s.TimeOutTexto = "00:05:00";
    ini.WriteString(kConfig, "TimeOut", s.TimeOutTexto);
  }
  // Comes after the write, so "00:00:00" stays in the file while the program uses five minutes.
  if (time_out <= platform::Milliseconds(0)) time_out = minutes(5);

  if (s.FusoHorarioPadrao < -12 || s.FusoHorarioPadrao > 12) {
    s.FusoHorarioPadrao = -3;
    ini.WriteInteger(kConfig, "FusoHorarioPadrao", -3);
  }

  s.broker = common::ReadBrokerSettings(ini, program_name, "TecladoVelmira", 60000, "LogLevel");
  // Handlers wait for the database-side servers up to TimeOutDB: the reaper leaves them that
  // long unless the file says otherwise.
  const int wait_s = static_cast<int>(time_out_db.count() / 1000) + 10;
  // Using max raises the limit without ever lowering it, so a longer one from ReadBrokerSettings
  // stands.
  if (!ini.ValueExists(common::kActiveMQSection, "TempoMaximoTarefa"))
    s.broker.options.task_stop_after_s = std::max(s.broker.options.task_stop_after_s, wait_s);
  // Must follow the stop limit, since it builds on it: stopping after 310 s means forgetting no
  // sooner than 318 s. A TempoMaximoTarefa set in the file counts here too.
  if (!ini.ValueExists(common::kActiveMQSection, "TempoEsquecerTarefa"))
    s.broker.options.task_forget_after_s =
        std::max(s.broker.options.task_forget_after_s, s.broker.options.task_stop_after_s + 8);

  s.control.Identificador = s.broker.connection.IdentificadorDestinatario;
  s.control.Replicado = s.Replicado;
  s.control.TimeOut = time_out;
  s.control.TimeOutDB = time_out_db;
  s.control.TempoConsulta = s.TempoConsulta;
  s.control.FusoHorarioPadrao = s.FusoHorarioPadrao;
  s.control.MaximoRepeticoesOcupado = s.MaximoRepeticoesOcupado;
  s.control.EsperaRecusaTunel = platform::Milliseconds(s.EsperaRecusaTunel);
  // A command thread's own logger: absent or "stError" gives stError; an unknown text leaves it
  // at the main logger's level.
  const std::string nivel =
      ini.ValueExists("Log", "Level") ? ini.ReadString("Log", "Level", "") : "stError";
  // Tested by name because NivelDeTexto maps unknown text to stDebug, which would hide the case
  // that has to clear the level.
  if (nivel == "stError" || nivel == "stWarning" || nivel == "stDebug")
    s.control.NivelDispositivo = NivelDeTexto(nivel);
  else
    s.control.NivelDispositivo.reset();
  return s;
}

}  // namespace quorvel::keyboard
