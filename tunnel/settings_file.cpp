#include "tunnel/settings_file.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdio>

#include "common/config/common_functions.h"
#include "platform/clock/date_time.h"

namespace quorvel::tunnel {
namespace {

constexpr const char* kConfig = "Configuracoes";

int Bounded(int value, int low, int high, int fallback, const char* key,
            const std::function<void(const std::string&)>& warn) {
  if (value >= low && value <= high) return value;
  warn(fmt::format("[{}] {} = {} fora da faixa {}..{}: usando {}", kConfig, key, value, low, high,
                   fallback));
  return fallback;
}

platform::TDateTime Today(platform::Clock& clock) {
  auto p = platform::LocalParts(clock.Now());
  p.hour = p.minute = p.second = p.millisecond = 0;
  return platform::TDateTime::FromParts(p);
}

// "dd/mm/yyyy" (the short date format of the original installations) or "yyyy-mm-dd".
bool ParseDate(const std::string& text, platform::TDateTime& out) {
  platform::DateParts p;
  char tail = 0;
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
  if ((n != 2 && n != 3) || h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59)
    throw SettingsError(fmt::format("[HorarioVeraoGMT] {} não é uma hora: \"{}\"", key, text));
  return ((h * 60LL + m) * 60 + s) * 1000;
}

platform::TDateTime ReadWindowEnd(platform::IniFile& ini, const char* date_key,
                                  const char* time_key, platform::Clock& clock) {
  platform::TDateTime date = Today(clock);
  const std::string date_text = ini.ReadString("HorarioVeraoGMT", date_key, "");
  if (!date_text.empty() && !ParseDate(date_text, date)) date = Today(clock);
  const int64_t time_ms =
      ParseTimeMs(ini.ReadString("HorarioVeraoGMT", time_key, "00:00"), time_key);
  return platform::TDateTime::FromTotalMilliseconds(date.TotalMilliseconds() + time_ms);
}

}  // namespace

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
  TunnelSettings& s = out.tunnel;
  if (ini.SectionExists(kConfig)) {
    s.Port = ini.ReadInteger(kConfig, "Port", kDefaultPort);
    const std::string level = ini.ReadString("Log", "Level", "stError");
    if (level == "stError")
      out.main_level = common::TLogLevel::stError;
    else if (level == "stDebug")
      out.main_level = common::TLogLevel::stDebug;
    else if (level == "stWarning")
      out.main_level = common::TLogLevel::stWarning;
    else
      out.main_level = current_main_level;
    s.DeltaTimeOutPing = ini.ReadInteger(kConfig, "DeltaTimeOutPing", kDefaultDeltaTimeOutPing);
    s.TimeOutResposta = ini.ReadInteger(kConfig, "TimeOutResposta", kDefaultTimeOutResposta);
    s.DesconectAoReceberMsgmZerada = ini.ReadBool(kConfig, "DesconectAoReceberMsgmZerada", false);
    s.StringComandosBuffer =
        ini.ReadString(kConfig, "StringComandosBuffer", kDefaultStringComandosBuffer);
    s.DelayBuffer = ini.ReadInteger(kConfig, "DelayBuffer", kDefaultDelayBuffer);
  } else {
    ini.WriteInteger(kConfig, "Port", kDefaultPort);
    ini.WriteInteger(kConfig, "DeltaTimeOutPing", kDefaultDeltaTimeOutPing);
    ini.WriteInteger(kConfig, "TimeOutResposta", kDefaultTimeOutResposta);
    ini.WriteString(kConfig, "StringComandosBuffer", kDefaultStringComandosBuffer);
    ini.WriteInteger(kConfig, "DelayBuffer", kDefaultDelayBuffer);
    ini.WriteString("Log", "Level", "stDebug");
    out.main_level = common::TLogLevel::stDebug;
  }
  // Values that would stop every device or every command fall back to the defaults; the file
  // keeps what it says.
  s.Port = Bounded(s.Port, 1, 65535, kDefaultPort, "Port", warn);
  s.DeltaTimeOutPing =
      Bounded(s.DeltaTimeOutPing, 1, 1440, kDefaultDeltaTimeOutPing, "DeltaTimeOutPing", warn);
  s.TimeOutResposta =
      Bounded(s.TimeOutResposta, 1, 1440, kDefaultTimeOutResposta, "TimeOutResposta", warn);
  s.DelayBuffer = Bounded(s.DelayBuffer, 0, 3'600'000, kDefaultDelayBuffer, "DelayBuffer", warn);
  s.TimeOutLeituraSegundos =
      Bounded(ini.ReadInteger(kConfig, "TimeOutLeitura", kDefaultTimeOutLeituraSegundos), 1, 3600,
              kDefaultTimeOutLeituraSegundos, "TimeOutLeitura", warn);
  s.MaximoConexoes = Bounded(ini.ReadInteger(kConfig, "MaximoConexoes", kDefaultMaximoConexoes), 1,
                             10'000'000, kDefaultMaximoConexoes, "MaximoConexoes", warn);
  const std::string senha =
      ini.ReadString(kConfig, "SenhaLoginDispositivo", kDefaultSenhaLoginDispositivo);
  if (senha.size() == 8) {
    s.SenhaLoginDispositivo = senha;
  } else {
    warn(fmt::format("[{}] SenhaLoginDispositivo deve ter 8 caracteres: usando a senha padrão",
                     kConfig));
  }

  out.broker.Identificador =
      ini.ReadString("ActiveMQ", "Identificador", ProgramTitle(program_name));
  out.broker.IP = ini.ReadString("ActiveMQ", "IP", "127.0.0.1");
  out.broker.Porta = ini.ReadInteger("ActiveMQ", "Porta", 61613);
  out.broker.NivelLog = common::LeitorNivelLog(ini.ReadString("ActiveMQ", "NivelLog", "stDebug"));

  s.InicioHorarioVerao = ReadWindowEnd(ini, "DataIni", "HoraIni", clock);
  s.FimHorarioVerao = ReadWindowEnd(ini, "DataFim", "HoraFim", clock);

  s.SegundosMaximoEspera = ini.ReadInteger("CriticalSection", "SegundosMaximoEspera", -1);
  if (s.SegundosMaximoEspera == -1) {
    s.SegundosMaximoEspera = kDefaultSegundosMaximoEspera;
    ini.WriteInteger("CriticalSection", "SegundosMaximoEspera", kDefaultSegundosMaximoEspera);
  }

  out.envio_level = common::LeitorNivelLog(ini.ReadString("EnvioMsg", "NivelLog", "stError"));
  return out;
}

}  // namespace quorvel::tunnel
