#pragma once
// The broker settings of a program's ini file, section "ActiveMQ".
#include <string_view>

#include "common/broker/broker_options.h"
#include "common/broker/stomp_envelope.h"

namespace quorvel::platform {
class IniFile;
}

namespace quorvel::common {

inline constexpr std::string_view kSecaoActiveMQ = "ActiveMQ";

// Identificador (default chosen by the program), IP ("127.0.0.1") and Porta (61613); the program
// fixes Aplicacao and TempoEspera.
TConfigServidoresStomp LerConfigServidoresStomp(const platform::IniFile& ini,
                                                std::string_view identificador_padrao,
                                                std::string_view aplicacao, int tempo_espera);

// Optional login (Usuario, Senha; none by default) and the transport bounds
// (TamanhoMaximoMensagem, TamanhoMaximoFila, MaximoThreadsProcessamento). Nothing is written back.
BrokerOptions LerOpcoesBroker(const platform::IniFile& ini);

}  // namespace quorvel::common
