#include "keyboard/settings.h"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace quorvel::keyboard {

namespace {

using Key = common::SettingKey;
constexpr const char* kConfig = "Configuracao";

// "hh:nn[:ss]" as a span; nothing when it does not read.
std::optional<platform::Milliseconds> ReadTime(const std::string& text) {
  int h = 0, m = 0, s = 0;
  char extra = 0;
  const int n = std::sscanf(text.c_str(), "%d:%d:%d%c", &h, &m, &s, &extra);
  if (n < 2 || n > 3 || h < 0 || m < 0 || m > 59 || s < 0 || s > 59) return std::nullopt;
  return platform::Milliseconds((int64_t{h} * 3600 + m * 60 + s) * 1000);
}

}  // namespace

const common::SettingsTable<StavrikSettings>& SettingsRows() {
  using S = StavrikSettings;
  using common::Row;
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

  platform::Milliseconds time_out_db = ReadTime(s.TimeOutDBTexto).value_or(minutes(1));
  if (time_out_db > minutes(5)) time_out_db = minutes(5);
  if (time_out_db <= platform::Milliseconds(0)) time_out_db = minutes(1);

  platform::Milliseconds time_out = ReadTime(s.TimeOutTexto).value_or(minutes(5));
  if (time_out > minutes(30)) {
    time_out = minutes(30);
  } else {
    // A value within the bound is written back, so a missing key gets the default.
    if (!ReadTime(s.TimeOutTexto)) s.TimeOutTexto = "00:05:00";
    ini.WriteString(kConfig, "TimeOut", s.TimeOutTexto);
  }
  if (time_out <= platform::Milliseconds(0)) time_out = minutes(5);

  if (s.FusoHorarioPadrao < -12 || s.FusoHorarioPadrao > 12) {
    s.FusoHorarioPadrao = -3;
    ini.WriteInteger(kConfig, "FusoHorarioPadrao", -3);
  }

  s.broker = common::ReadBrokerSettings(ini, program_name, "TecladoVelmira", 60000, "LogLevel");
  // Handlers wait for the database-side servers up to TimeOutDB: the reaper leaves them that
  // long unless the file says otherwise.
  const int wait_s = static_cast<int>(time_out_db.count() / 1000) + 10;
  if (!ini.ValueExists(common::kActiveMQSection, "TempoMaximoTarefa"))
    s.broker.options.task_stop_after_s = std::max(s.broker.options.task_stop_after_s, wait_s);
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
  return s;
}

}  // namespace quorvel::keyboard
