#pragma once
// The updater's settings: "<program>.dat" beside the program.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/broker/stomp_envelope.h"
#include "firmware/core/environment.h"

namespace quorvel::platform {
class IniFile;
}

namespace quorvel::firmware {

inline constexpr const char* kBrokerName = "AtualizadorFirmware";
inline constexpr const char* kConfiguracao = "Configuracao";

struct FirmwareSettings {
  std::chrono::milliseconds timeout = std::chrono::minutes(2);
  std::chrono::milliseconds tunnel_timeout = std::chrono::minutes(20);
  int max_attempts = 2;
  int max_simultaneous = 5;
  std::string identificador = kBrokerName;  // [Configuracao] Identificador
  // [Configuracao] SenhaEnvio: a password hash; empty when unset or not a hash.
  std::string send_password_hash;
  common::TConfigServidoresStomp broker;
  FirmwareTopics topics;
};

// "hh:nn:ss" (or "hh:nn") as a span; nothing when it is no time.
std::optional<std::chrono::milliseconds> ParseTimeText(std::string_view text);
std::string TimeSpanText(std::chrono::milliseconds span);

// Reads the settings. TimeOut is bounded to 1..5 minutes and TimeOutTunel to 7..60; both are
// written back when either was missing or bounded. An empty [ActiveMQ] Identificador becomes
// "AtualizadorFirmware" and Identificador, IP and Porta are written back. `warnings` gets a line
// for each value that was not taken as written.
FirmwareSettings ReadFirmwareSettings(platform::IniFile& ini, std::vector<std::string>* warnings);
// What the window writes back when it closes.
void WriteLimits(platform::IniFile& ini, int max_attempts, int max_simultaneous);

enum class PasswordCheck { kAccepted, kWrong, kNotSet };
PasswordCheck CheckSendPassword(const FirmwareSettings& settings, std::string_view attempt);
// Stores the hash of `password` as the send password.
bool StoreSendPassword(platform::IniFile& ini, std::string_view password);

}  // namespace quorvel::firmware
