#pragma once
// The developer's test tools of the console page "Comandos": each queues a pending command for
// one terminal at "Tarnwell" ("InserirPendencia"), or asks for CG blocks ("EnviarListaCGTeclado",
// "MacrosVerificarCRCCG"). An argument holds the fields separated by '|', serial first.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/log/quorvel_logger.h"
#include "common/manager/broker_link.h"
#include "platform/console/console.h"

namespace quorvel::keyboard {

inline constexpr const char* kSerialTeste = "00000003";

// One pending command as "InserirPendencia" queues it: Comando and the Parametros bytes.
struct PendenciaTeste {
  std::string comando;
  std::string parametros;
};
// "Enviar Msg": "p00", CR, the message, CR.
PendenciaTeste PendenciaMensagem(const std::string& mensagem);
// "Enviar Aviso": "p", byte 1, the message's length, the message.
PendenciaTeste PendenciaAviso(const std::string& mensagem);
// "Enviar região": the image of one region ("PRG"), then the command that closes it.
std::vector<PendenciaTeste> PendenciasRegiao(const std::string& imagem, const std::string& regiao,
                                             const std::string& offset);
// "Enviar Comando sem p": "p" and the bytes of the hexadecimal digits.
PendenciaTeste PendenciaSemP(const std::string& hexa);

// The program's broker link; none before the program started.
using BrokerGetter = std::function<common::BrokerLink*()>;

// The console commands; `folder` is the program's folder (the region image is a file in it).
std::vector<platform::ConsoleCommand> ComandosTeste(BrokerGetter broker,
                                                    common::TQuorvelLogger& log,
                                                    std::filesystem::path folder);

}  // namespace quorvel::keyboard
