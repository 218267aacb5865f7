#pragma once
// The broker settings of a program's ini file, section "ActiveMQ".
#include <string_view>

#include "common/broker/broker_options.h"
#include "common/broker/stomp_envelope.h"
#include "common/log/log_level.h"

namespace quorvel::platform {
class IniFile;
}

namespace quorvel::common {

inline constexpr std::string_view kActiveMQSection = "ActiveMQ";

// Identificador (default chosen by the program), IP ("127.0.0.1") and Porta (61613); the program
// fixes Aplicacao and TempoEspera.
TConfigServidoresStomp ReadBrokerConnection(const platform::IniFile& ini,
                                                std::string_view default_identifier,
                                                std::string_view application, int wait_ms);

// Optional login (Usuario, Senha; none by default) and the transport bounds
// (TamanhoMaximoMensagem, TamanhoMaximoFila, MaximoThreadsProcessamento, TamanhoMaximoSpoolMB,
// DuplicateWindow, TempoMaximoTarefa and TempoEsquecerTarefa: the reaper's bounds in seconds),
// and the spool file "<program>.spool" beside the ini file. Nothing is written back.
BrokerOptions ReadBrokerOptions(const platform::IniFile& ini);

// Everything a program's broker kit takes from the section, read in one go.
struct BrokerSettings {
  TConfigServidoresStomp connection;
  BrokerOptions options;
  TLogLevel log_level = TLogLevel::stDebug;
};
// The connection and options above, and the broker loggers' level under `level_key` ("stDebug"
// when missing).
BrokerSettings ReadBrokerSettings(const platform::IniFile& ini, std::string_view default_identifier,
                                  std::string_view application, int wait_ms,
                                  std::string_view level_key);

}  // namespace quorvel::common
