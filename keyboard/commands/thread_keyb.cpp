#include "keyboard/commands/thread_keyb.h"

#include <fmt/format.h>

#include <stdexcept>

#include "common/broker/latin1.h"
#include "keyboard/bytes/byte_utils.h"
#include "keyboard/commands/keyboard_commands.h"

namespace quorvel::keyboard {

bool TThreadKEYB::MontarComando() {
  auto refuse = [this](const std::string& why) {
    services_.log.AdicionarErroCritico(
        std::runtime_error(fmt::format("Erro ao converter a pendencia {} » {}", CodigoComando, why)),
        "TThreadKEYB.MontarComando", false);
    mensagem_.clear();
    return false;
  };
  KeyboardCommandInput in;
  in.identificador = IdentificadorComando;
  in.week_number_rollover = week_number_rollover_;
  std::string parametros;
  if (ComandoSemGenerico(IdentificadorComando)) {
    if (!common::TextToBytes(Parametros, parametros))
      return refuse("os parâmetros têm caracteres fora da faixa de um byte");
    in.parametros = parametros;
  } else if (!TThreadProcessador::MontarComando()) {
    return false;
  }
  const std::string generic = mensagem_;
  in.generic = generic;
  std::string informacao;
  if (!common::TextToBytes(InformacaoAdicional, informacao))
    return refuse("InformacaoAdicional tem caracteres fora da faixa de um byte");
  in.informacao_adicional = informacao;
  if (IdentificadorComando == "256")
    services_.log.Adicionar("TThreadKEYB.EnviarCG - Montando CG", false,
                            common::TLogLevel::stDebug);
  KeyboardCommandBytes built = MontarComandoTeclado(in);
  for (const std::string& aviso : built.avisos)
    services_.log.Adicionar(aviso, false, common::TLogLevel::stWarning);
  if (!built.ok) return refuse(built.erro);
  mensagem_ = std::move(built.bytes);
  return true;
}

}  // namespace quorvel::keyboard
