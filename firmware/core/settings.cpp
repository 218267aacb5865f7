/*
 * Turns the text of an ini file into a FirmwareSettings and writes some of its keys back. Time
 * keys go through ParseTimeText and a clamp, and a key that was missing, unreadable or out of
 * range leads to both being rewritten by TimeSpanText in one form. The send password exists here
 * only as a hash: StoreSendPassword changes the file alone, so a FirmwareSettings read earlier
 * still makes CheckSendPassword compare with the old hash.
 */
#include "firmware/core/settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "platform/console/console_password.h"
#include "platform/ini/ini_file.h"

namespace quorvel::firmware {

namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;

// The whole text must be digits after an optional minus: "5x", " 5", "+5" and a number too large
// for int all fail. `out` may already be changed when the result is false.
bool Number(std::string_view text, int& out) {
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return !text.empty() && ec == std::errc() && ptr == end;
}

// Reads a time key; `bounded` and `missing` report what happened.
milliseconds ReadSpan(const platform::IniFile& ini, const char* key, milliseconds fallback,
                      milliseconds low, milliseconds high, bool& rewrite,
                      std::vector<std::string>* warnings) {
  const std::string text = ini.ReadString(kConfiguracao, key, "");
  // A missing key and an empty one look alike here; both take the fallback without a warning.
  if (text.empty()) {
    rewrite = true;
    return fallback;
  }
  auto span = ParseTimeText(text);
  if (!span) {
    if (warnings) warnings->push_back(fmt::format("[{}] {} não é um horário: \"{}\"", kConfiguracao, key, text));
    rewrite = true;
    return fallback;
  }
  // "00:10:00" for TimeOut parses to 600000 ms, is cut to 300000 and is warned about as 00:05:00.
  const milliseconds bounded = std::clamp(*span, low, high);
  if (bounded != *span) {
    if (warnings)
      warnings->push_back(fmt::format("[{}] {} {} limitado a {}", kConfiguracao, key, text,
                                      TimeSpanText(bounded)));
    rewrite = true;
  }
  return bounded;
}

}  // namespace

// "01:30" fills hours and minutes, leaves the seconds at 0 and gives 5400000 ms. Hours have no
// upper limit here; the callers bound the span.
std::optional<milliseconds> ParseTimeText(std::string_view text) {
  int parts[3] = {0, 0, 0};
  int count = 0;
  while (count < 3) {
    const auto colon = text.find(':');
    const auto piece = text.substr(0, colon);
    // A trailing colon, as in "10:", leaves an empty piece, which Number refuses.
    if (!Number(piece, parts[count]) || parts[count] < 0) return std::nullopt;
    ++count;
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
    if (count == 3) return std::nullopt;
  }
  if (count < 2 || parts[1] > 59 || parts[2] > 59) return std::nullopt;
  return std::chrono::hours(parts[0]) + minutes(parts[1]) + std::chrono::seconds(parts[2]);
}

// Hours run on past 24 and fractions of a second are dropped: 90061000 ms becomes "25:01:01".
std::string TimeSpanText(milliseconds span) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(span).count();
  return fmt::format("{:02}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
}

FirmwareSettings ReadFirmwareSettings(platform::IniFile& ini, std::vector<std::string>* warnings) {
  FirmwareSettings s;
  bool rewrite = false;
  s.timeout = ReadSpan(ini, "TimeOut", minutes(2), minutes(1), minutes(5), rewrite, warnings);
  s.tunnel_timeout =
      ReadSpan(ini, "TimeOutTunel", minutes(20), minutes(7), minutes(60), rewrite, warnings);
  // ReadSpan sets the flag but does not clear it, so one bad key rewrites both.
  if (rewrite) {
    ini.WriteString(kConfiguracao, "TimeOut", TimeSpanText(s.timeout));
    ini.WriteString(kConfiguracao, "TimeOutTunel", TimeSpanText(s.tunnel_timeout));
  }
  // MaxTentativas=0 is raised to 1, while MaxSimultaneo=0 is kept.
  s.max_attempts = std::clamp(ini.ReadInteger(kConfiguracao, "MaxTentativas", 2), 1, 10);
  s.max_simultaneous = std::clamp(ini.ReadInteger(kConfiguracao, "MaxSimultaneo", 5), 0, 99);
  s.identificador = ini.ReadString(kConfiguracao, "Identificador", kBrokerName);
  const std::string stored = ini.ReadString(kConfiguracao, "SenhaEnvio", "");
  // Any other text leaves the hash empty, so plain text in the key does not work as a password.
  if (platform::IsConsolePasswordHash(stored)) {
    s.send_password_hash = stored;
  } else if (!stored.empty() && warnings) {
    warnings->push_back(fmt::format(
        "[{}] SenhaEnvio não é um hash de senha: o envio fica bloqueado até ser definida com "
        "--set-send-password",
        kConfiguracao));
  }

  std::string identity = ini.ReadString("ActiveMQ", "Identificador", "");
  s.broker.Ip = ini.ReadString("ActiveMQ", "IP", "127.0.0.1");
  s.broker.Porta = ini.ReadInteger("ActiveMQ", "Porta", 61613);
  // IP and Porta are written as just read, so values already in the file survive.
  if (identity.empty()) {
    identity = kBrokerName;
    ini.WriteString("ActiveMQ", "Identificador", identity);
    ini.WriteString("ActiveMQ", "IP", s.broker.Ip);
    ini.WriteInteger("ActiveMQ", "Porta", s.broker.Porta);
  }
  s.broker.IdentificadorDestinatario = identity;
  s.broker.TempoEspera = 1000;
  // The peers' topics; other values only where several systems share one broker (tests, demo).
  s.broker.Aplicacao = ini.ReadString("Topics", "Application", kBrokerName);
  s.topics.tunnel = ini.ReadString("Topics", "Tunnel", s.topics.tunnel);
  s.topics.device_db = ini.ReadString("Topics", "DeviceDatabase", s.topics.device_db);
  s.topics.history = ini.ReadString("Topics", "History", s.topics.history);
  s.topics.server_identifier = s.identificador;
  return s;
}

void WriteLimits(platform::IniFile& ini, int max_attempts, int max_simultaneous) {
  ini.WriteInteger(kConfiguracao, "MaxTentativas", max_attempts);
  ini.WriteInteger(kConfiguracao, "MaxSimultaneo", max_simultaneous);
}

PasswordCheck CheckSendPassword(const FirmwareSettings& settings, std::string_view attempt) {
  // Decided before any comparison, so an unset password is told apart from a wrong attempt.
  if (settings.send_password_hash.empty()) return PasswordCheck::kNotSet;
  return platform::VerifyConsolePassword(settings.send_password_hash, attempt)
             ? PasswordCheck::kAccepted
             : PasswordCheck::kWrong;
}

bool StoreSendPassword(platform::IniFile& ini, std::string_view password) {
  return ini.WriteString(kConfiguracao, "SenhaEnvio", platform::HashConsolePassword(password));
}

}  // namespace quorvel::firmware
