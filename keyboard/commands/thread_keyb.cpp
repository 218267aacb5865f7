/*
 * Builds the bytes of a pending keyboard command and handles the terminal's answer to it.
 * MontarComando converts the command's texts to bytes, runs the base class builder where the
 * identifier needs it, and leaves the final bytes in mensagem_. ProcessarResposta later acts on
 * the same identifier and on the text kept in texto_enviado_: it reports message results, or waits
 * for the history packets, decodes them and forwards or logs the records. Context supplies the
 * decoders with the serial number, the time and the log callbacks.
 */
#include "keyboard/commands/thread_keyb.h"

#include <fmt/format.h>

#include <stdexcept>

#include "common/broker/latin1.h"
#include "common/manager/message_body.h"
#include "keyboard/bytes/byte_utils.h"
#include "keyboard/commands/keyboard_commands.h"

namespace quorvel::keyboard {

bool TThreadKEYB::MontarComando() {
  // Logs the reason, empties mensagem_ so that no half-built command stays there, and returns
  // false so a caller can end with "return refuse(...)".
  auto refuse = [this](const std::string& why) {
    // In the device's own log, as every failed build.
    CriarDataModule().Logger().AdicionarErroCritico(
        std::runtime_error(fmt::format("Erro ao converter a pendencia {} » {}", CodigoComando, why)),
        "TThreadKEYB.MontarComando", false);
    mensagem_.clear();
    return false;
  };
  // The input holds string views, not copies. The strings they point to (parametros, generic,
  // informacao, texto) are therefore declared at function level and must live until
  // MontarComandoTeclado has returned.
  KeyboardCommandInput in;
  in.identificador = IdentificadorComando;
  in.week_number_rollover = week_number_rollover_;
  std::string parametros;
  if (ComandoSemGenerico(IdentificadorComando)) {
    if (!common::TextToBytes(Parametros, parametros))
      return refuse("os parâmetros têm caracteres fora da faixa de um byte");
    in.parametros = parametros;
  } else if (!TThreadProcessador::MontarComando()) {
    // The base class has refused the command itself, so nothing is added to the log here.
    return false;
  }
  // A separate copy, so the view does not depend on mensagem_, which refuse clears and the result
  // replaces.
  const std::string generic = mensagem_;
  in.generic = generic;
  std::string informacao;
  if (!common::TextToBytes(InformacaoAdicional, informacao))
    return refuse("InformacaoAdicional tem caracteres fora da faixa de um byte");
  in.informacao_adicional = informacao;
  // Kept for ProcessarResposta, which puts the text in the history entry of command "10".
  texto_enviado_ = InformacaoAdicional;
  std::string texto;
  if (IdentificadorComando == "10" && InformacaoAdicional.empty()) {
    // The text is kept in the database for this command.
    texto_enviado_ = PedirDadosMensagem();
    if (!common::TextToBytes(texto_enviado_, texto))
      return refuse("o texto de getDadosMensagem tem caracteres fora da faixa de um byte");
    in.texto_mensagem = texto;
  }
  if (IdentificadorComando == "256")
    services_.log.Adicionar("TThreadKEYB.EnviarCG - Montando CG", false,
                            common::TLogLevel::stDebug);
  KeyboardCommandBytes built = MontarComandoTeclado(in);
  // Logged before the result is checked, so the warnings of a refused command are seen too.
  for (const std::string& aviso : built.avisos)
    services_.log.Adicionar(aviso, false, common::TLogLevel::stWarning);
  if (!built.ok) return refuse(built.erro);
  mensagem_ = std::move(built.bytes);
  return true;
}

ReaderContext TThreadKEYB::Context() const {
  ReaderContext context;
  context.serial = NumeroSerie;
  // The clock is read once per context, so all records decoded with it share the same "now".
  context.now = platform::TDateTime::FromLocal(services_.clock.Now());
  context.fuso = fuso;
  // The callbacks capture this, so a context must not outlive the thread object. The handlers
  // below pass it as a temporary to one decoder call.
  context.log = [this](const std::string& line) {
    services_.log.Adicionar(line, false, common::TLogLevel::stWarning);
  };
  context.debug = [this](const std::string& line) {
    services_.log.Adicionar(line, false, common::TLogLevel::stDebug);
  };
  return context;
}

void TThreadKEYB::Send(const std::string& funcao, const std::string& body) {
  services_.broker.EnviarMensagemServidores("", "Tarnwell", funcao, body);
}

void TThreadKEYB::ProcessarResposta() {
  try {
    const uint8_t resultado = ResultadoEnvio();
    if (IdentificadorComando == "10") {
      // Result 1 and any value above 4 fall to "F". Command "10" is reported whatever the result,
      // while the other identifiers below are handled just on result 0.
      const char* status = resultado == 0   ? "S"
                           : resultado == 2 ? "E"
                           : resultado == 3 ? "Q"
                           : resultado == 4 ? "D"
                                            : "F";
      Send("AdicionarMensagemHistorico",
           common::ArraysToString({"NumeroSerie", "Tecnologia", "CodigoUsuario", "Origem",
                                   "Mensagem", "ResultadoComando"},
                                  {NumeroSerie, "10", CodigoUsuario, "O",
                                   texto_enviado_.empty() ? InformacaoAdicional : texto_enviado_,
                                   status},
                                  {}, {}, false));
    } else if (resultado == 0 && IdentificadorComando == "280") {
      ProcessarMacros();
    } else if (resultado == 0 && IdentificadorComando == "359") {
      ProcessarBaixaMacros();
    } else if (resultado == 0 && IdentificadorComando == "291") {
      ProcessarCB();
    }
  } catch (const std::exception& e) {
    services_.log.AdicionarErroCritico(e, fmt::format("TThreadKEYB.ProcessarResposta[{}]", NumeroSerie),
                                       false);
  }
  // Placed after the handler so that the base class step still runs when the processing above has
  // failed and been logged.
  TThreadProcessador::ProcessarResposta();
}

void TThreadKEYB::ProcessarMacros() {
  // The wait must come before the join: packets that arrive after MontarBufferHistorico has run
  // are not in joined.
  AguardarPacotes(kEsperaUltimosPacotes);
  std::string joined;
  if (!MontarBufferHistorico(joined)) return;
  contracts::Tarnwell_Intf::ListaFuncoes funcoes;
  LerBlocosBaixaMacros(Context(), joined, funcoes);
  if (funcoes.Count() == 0) return;
  Send("InserirBaixaMacros",
       common::ArraysToString({"NumeroSerie", "IdentificadorDispositivo", "Tecnologia", "TipoBaixa"},
                              {NumeroSerie, "10", "10", true}, {"Macros"}, {&funcoes}, false));
}

void TThreadKEYB::ProcessarBaixaMacros() {
  AguardarPacotes(kEsperaUltimosPacotes);
  std::string joined;
  int tamanho = 0;
  if (!ProcessarPacoteBaixaMacros(joined, tamanho)) return;
  // A successful read with no bytes is an answer in itself and is reported as zero records. A
  // failed read has already returned above without sending anything.
  if (joined.empty()) {
    services_.log.Adicionar(
        fmt::format("ProcessarBaixaMacros [{}] -> InformarBaixasZeradas", NumeroSerie), false,
        common::TLogLevel::stDebug);
    Send("InformarBaixaZerada", common::ArraysToString({"NumeroSerie"}, {NumeroSerie}, {}, {}, false));
    return;
  }
  contracts::Mobile_Intf::ListaMobile lista;
  try {
    // Caught here and not in ProcessarResposta, so the log entry names this step; the return then
    // skips the send below.
    LerRegistrosBaixaMacros(Context(), joined, lista);
  } catch (const std::exception& e) {
    // A record that cannot be read stops the answer: nothing of it is sent.
    services_.log.AdicionarErroCritico(e, "ProcessarBaixaMacros", false);
    return;
  }
  services_.log.Adicionar(fmt::format("ProcessarBaixaMacros [{}] -> InformarListaDadosMacro "
                                      "({:02} apontamentos)",
                                      NumeroSerie, lista.Count()),
                          false, common::TLogLevel::stDebug);
  Send("InformarListaDadosMacro",
       common::ArraysToString({"Dispositivo", "Tecnologia", "TipoBaixa", "TunelOrigem"},
                              {"10", "10", true, TunelOrigem}, {"ListaDados"}, {&lista}, false));
}

void TThreadKEYB::ProcessarCB() {
  AguardarPacotes(kEsperaUltimosPacotes);
  std::string joined;
  if (!MontarBufferHistorico(joined)) return;
  contracts::Mobile_Intf::ListaMobile lista;
  try {
    LerRegistrosCB(Context(), joined, lista);
  } catch (const std::exception& e) {
    // Unlike ProcessarBaixaMacros, a decoding error does not end the method: the raw bytes are
    // logged in hexadecimal, and whatever records lista holds by then are still logged below.
    services_.log.AdicionarErroCritico(
        e, fmt::format("TThreadKEYB.ProcessarCB[{}] - Dados[{}]", NumeroSerie,
                       StringParaHexa(joined)),
        false);
  }
  // No server takes these records: each is logged whole, so that none goes unseen.
  for (int i = 0; i < lista.Count(); ++i)
    services_.log.Adicionar(
        fmt::format("TThreadKEYB.ProcessarCB[{}] - registro CB não repassado: {}", NumeroSerie,
                    common::ArraysToString({}, {}, {"Registro"}, {&lista[i]}, false)),
        false, common::TLogLevel::stWarning);
}

}  // namespace quorvel::keyboard
