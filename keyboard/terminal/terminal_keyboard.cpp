/*
 * Connects the terminal-message handlers to the rest of the server. The constructor fills
 * services_ with small functions that forward to the device control module, the vehicle registry
 * and the broker, so handlers reach them all through one object. The macro tree request is carried
 * out here: it identifies the vehicle, runs the named queries, builds the tree command and sends
 * it.
 */
#include "keyboard/terminal/terminal_keyboard.h"

#include <fmt/format.h>

#include <stdexcept>

#include "common/manager/message_body.h"
#include "keyboard/settings.h"
#include "keyboard/terminal/macro_tree.h"

namespace quorvel::keyboard {

// The functions stored in services_ refer to this object, dm and broker, so the latter two must
// outlive it, and it must stay where it was built: a copy would still call into the original.
TerminalKeyboard::TerminalKeyboard(platform::Clock& clock, common::BrokerLink& broker,
                                   common::TQuorvelLogger& log, TDMControleDispositivo& dm,
                                   const StavrikSettings& settings)
    : broker_(broker),
      log_(log),
      dm_(dm),
      veiculos_(clock),
      veiculos_macro_(clock),
      services_(clock, broker, log) {
  services_.enviar_arvore_macros = [this](const std::string& serial, const std::string& tunel) {
    EnviarArvoreMacros(serial, tunel);
  };
  // This flag, the next one and the passenger host and port are copied once; a later change to the
  // settings does not reach them, unlike the time-out below.
  services_.envio_automatico = settings.EnvioAutomatico;
  services_.calibracao_manual = settings.CalibracaoManual;
  services_.passenger.host = settings.HostRuroVuri;
  services_.passenger.port = settings.PortaRuroVuri;
  services_.fuso = [&dm](const std::string& serial, int64_t latitude, int64_t longitude,
                         platform::TDateTime gmt, int origem) {
    return dm.RetornaFusoServidor(serial, latitude, longitude, gmt, origem);
  };
  // Read at every use: a change of "TimeOut TWL" on the console reaches the next wait.
  services_.time_out_db = [&dm] { return dm.TimeOutDB(); };
  // The registry supplies the GUID, and the callback puts it into the request so that the answer
  // can be matched to it. The time-out is read anew for each call.
  services_.identificar_veiculo = [this, &broker, &dm](const std::string& serial) {
    return veiculos_.Identificar(
        [&](const std::string& guid) {
          // Names and values pair up by position, so both lists must keep the same length and
          // order.
          broker.EnviarMensagemServidores(
              "", "Tarnwell", "IdentificarDispositivoMacro",
              common::ArraysToString(
                  {"NumeroSerie", "IdentificadorDispositivo", "GUID", "IdentificadorTecnologia"},
                  {serial, "00", guid, "10"}, {}, {}, false));
        },
        dm.TimeOutDB());
  };
  services_.comando_baixa = [&dm](const std::string& serial) {
    return dm.ExisteComandoBaixa(serial);
  };
  services_.acumular_macros = [&dm](const std::shared_ptr<TThreadProcessador>& thread, int sq,
                                    const std::string& dados, const std::string& serial,
                                    int total, int atual) {
    dm.AcumularBaixaMacros(thread, sq, dados, serial, total, atual);
  };
  services_.existe_comando = [&dm](int codigo, const std::string& serial) {
    return dm.ExisteComando(codigo, serial);
  };
  services_.acumular = [&dm](int codigo, const std::shared_ptr<TThreadProcessador>& thread,
                             int atual, int total, const std::string& dados,
                             const std::string& serial) {
    dm.AcumularBaixaHistorico(codigo, thread, atual, total, dados, serial);
  };
  services_.cancela_acumular = [&dm](int codigo) { dm.CancelaAcumular(codigo); };
  services_.esta_replicado = [&dm](const std::string& serial) { return dm.EstaReplicado(serial); };
  services_.criar_comando = [&dm](int codigo, const std::string& serial,
                                  const std::string& identificador,
                                  const std::string& dispositivo, const std::string& tunel) {
    // Only these five fields are set; the others go to ProcessarComando with their defaults.
    TComandoDispositivo c;
    c.Codigo = codigo;
    c.NumeroSerie = serial;
    c.IdentificadorComando = identificador;
    c.IdentificadorDispositivo = dispositivo;
    c.TunelOrigem = tunel;
    dm.ProcessarComando({c}, false);
  };
}

// A std::exception from any step ends here in the log and is not passed on to the handler that
// made the request.
void TerminalKeyboard::EnviarArvoreMacros(const std::string& serial, const std::string& tunel) {
  // Keeps alive the query list that lista refers to and the rows read from it, so it has to last
  // until the command is built.
  std::unique_ptr<TDMProcessarSolicitacoesPeriferico> consultas;
  try {
    const auto vehicle = veiculos_macro_.Identificar(
        [&](const std::string& guid) {
          broker_.EnviarMensagemServidores(
              "", "Tarnwell", "BuscaVeiculoMacro",
              common::ArraysToString({"GUID", "NumeroSerie"}, {guid, serial}, {}, {}, false));
        },
        dm_.TimeOutDB());
    // An unidentified vehicle counts as an error and goes to the catch below.
    if (!vehicle) throw std::runtime_error(fmt::format("TDMTunelMQ.IdentificarVeiculo [{}]", serial));
    // A known vehicle without a device code is only worth a warning, as the command would have no
    // device to go to.
    if (vehicle->CodigoDispositivo <= 0) {
      log_.Adicionar(fmt::format("EnviarArvoreMacros [{}]: veículo sem dispositivo", serial), false,
                     common::TLogLevel::stWarning);
      return;
    }
    // The handler's tree version and CRC are never set by a message: both go as 0.
    consultas = dm_.CriarAguardaConsultas();
    auto& lista = consultas->PrepararConsultas();
    for (const char* name : {"ConQryMacros2_EnviarArvore", "ConQryMacros2_EnviarVisibilidade",
                             "ConQryMacros2_EnviarVisibilidadeRegras"})
      lista.AdicionarConsulta(name, {"VERSAO", "CRC"}, {"0", "0"});
    // The rows of this query become the command's parameters. They are fetched below by the same
    // name, so the two strings must match.
    lista.AdicionarConsulta("ConQryMacros2_EnviarComando", {"CODIGOTIPODISPOSITIVO"}, {"11"});
    // Has to run before the rows are looked up; until then the queries are only collected in the
    // list.
    consultas->ExecutarConsultas("TDMTunelMQ.ProcessarPeriodico.MontarComando.Qrys", true);
    const auto command =
        ComandoArvoreMacros(lista.ConsultaPorNome("ConQryMacros2_EnviarComando"),
                            {vehicle->CodigoDispositivo, vehicle->CodigoVeiculo, vehicle->NumeroSerie},
                            tunel, [this](const std::string& line) {
                              log_.Adicionar(line, false, common::TLogLevel::stDebug);
                            });
    // command keeps the ownership; the raw pointer is needed only while the message body is built.
    broker_.EnviarMensagemServidores(
        "", "Tarnwell", "EnviarComandoAtualizarArvoreMacro",
        common::ArraysToString({}, {}, {"Mensagem"}, {command.get()}, false));
  } catch (const std::exception& e) {
    log_.AdicionarErroCritico(e, fmt::format("TDMTunelMQ.EnviarArvoreMacros[{}]", serial), false);
  }
}

}  // namespace quorvel::keyboard
