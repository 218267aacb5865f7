/*
 * Turns each broker message into a call on the device control module or on the terminal handlers.
 * ProcessarRespostaComando looks the function name up in one static table, and the chosen method
 * reads its fields from the JSON body and passes them on. Results of remote queries and vehicle
 * look-ups go to their waiter by the GUID in the body. The terminal messages are handled in
 * TProcessarSolicitacoesTeclado, which works with a null terminal too and then only logs them.
 */
#include "keyboard/requests/dispatcher.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/broker/latin1.h"
#include "common/broker/request_body.h"
#include "contracts/json/translator.h"
#include "common/log/quorvel_logger.h"
#include "keyboard/timezone/gmt_table.h"

namespace quorvel::keyboard {

// dm is kept by reference, so it must outlive every task made with it.
TProcessarSolicitacoesPeriferico::TProcessarSolicitacoesPeriferico(
    common::TDadosSolicitacao request, TDMControleDispositivo& dm)
    : TProcessarSolicitacoes(std::move(request)), dm_(dm) {}

const common::RequestTable<TProcessarSolicitacoesPeriferico>&
TProcessarSolicitacoesPeriferico::Requests() {
  using Task = TProcessarSolicitacoesPeriferico;
  // Built once, on the first call, and shared by all tasks; the rows therefore hold no task state
  // and get the task as their argument. Two names may share a method, as Escrever does, if their
  // bodies carry the same fields.
  static const common::RequestTable<Task> table{
      {"Acumular", [](Task& t) { t.Acumular(); }},
      {"Processar", [](Task& t) { t.Processar(); }},
      {"getListaHorarioGMT", &Task::HorarioGMT},
      {"PedirListaHorarioGMT", [](Task& t) { t.dm_.ForcarRecargaGMT(); }},
      {"InformarPacotesEnviados", [](Task& t) { t.InformarPacotesEnviados(); }},
      {"Solicitar", &Task::Solicitar},
      {"Escrever", &Task::Escrever},
      {"EscreverRegiaoDispositivo", &Task::Escrever},
      {"ReceberComandos", &Task::ReceberComandos},
      {"getDadosMensagem", &Task::DadosMensagem},
      {"TestarConexao", [](Task& t) { t.dm_.TestarConexao(); }},
      {"ListaIgnorados", &Task::ListaIgnorados},
      {"GerarQrysEnvioMacros", &Task::ResultadoConsultas},
      {"IdentificarDispositivoMacro", [](Task& t) { t.IdentificarDispositivoMacro(); }},
      {"BuscaVeiculoMacro", [](Task& t) { t.BuscaVeiculoMacro(); }},
      // Its waiter takes it in the broker reader; no handler of this server asks for it, so
      // one that reaches here is late.
      {"ChecarCRCMacro",
       [](Task& t) {
         t.Log().Adicionar(fmt::format("ChecarCRCMacro sem espera: {}", t.Mensagem()), false,
                           common::TLogLevel::stWarning);
       }},
  };
  return table;
}

// A new message needs only a row in Requests(). A name without one ends here as a warning.
void TProcessarSolicitacoesPeriferico::ProcessarRespostaComando() {
  if (!Requests().Dispatch(*this))
    Log().Adicionar(fmt::format("WARNING Função não identificada: [{}]", Funcao()), false,
                    common::TLogLevel::stWarning);
}

void TProcessarSolicitacoesPeriferico::HorarioGMT() {
  const auto body = common::RequestBody::Of(*this);
  const auto* record = body.MessageRecord();
  // An answer without a record is handed on as an empty TGMT instead of being dropped, so the
  // control module still hears that an answer came.
  dm_.ProcessarRespostaHorarioVerao(record ? LerTGMT(*record) : TGMT{});
}

void TProcessarSolicitacoesPeriferico::Solicitar() {
  const auto body = common::RequestBody::Of(*this);
  const auto tree = JSonToObject();
  bool week_number_rollover = false;
  if (tree) {
    const auto it = tree->find("WeekNumberRollover");
    // Only a real JSON boolean counts: true sets the flag, while "true" or 1 leaves it false. The
    // kind is tested first because get<bool> throws on any other.
    if (it != tree->end() && it->is_boolean()) week_number_rollover = it->get<bool>();
  }
  dm_.ProcessarSolicitar(static_cast<int>(body.Integer("CodigoComando")), body.Text("NumeroSerie"),
                         week_number_rollover, static_cast<int>(body.Integer("TimeOut")),
                         static_cast<int>(body.Integer("Resultado")), Sender());
}

void TProcessarSolicitacoesPeriferico::Escrever() {
  const auto body = common::RequestBody::Of(*this);
  dm_.ProcessarEscrever(static_cast<int>(body.Integer("CodigoComando")), body.Text("NumeroSerie"),
                        static_cast<int>(body.Integer("Resultado")));
}

void TProcessarSolicitacoesPeriferico::ReceberComandos() {
  // LerListaComandos throws on a member of the wrong kind, and the catch below keeps that inside
  // this task.
  try {
    const auto body = common::RequestBody::Of(*this);
    const auto* list = body.Array("Comandos");
    if (!list) {
      Log().Adicionar(
          fmt::format("ReceberComandos sem a lista Comandos de [{}]: {}", Sender(), Mensagem()),
          true, common::TLogLevel::stError);
      return;
    }
    // The whole list is read before the control module sees any of it, so one bad member among ten
    // commands means none of the ten is taken. An empty list is still passed on; only a missing
    // one is an error.
    dm_.ProcessarComandoACT_MQ(LerListaComandos(*list), true);
  } catch (const std::exception& e) {
    Log().AdicionarErroCritico(e, "TProcessarSolicitacoesPeriferico.ReceberComandos", true);
  }
}

void TProcessarSolicitacoesPeriferico::DadosMensagem() {
  // The answer for a text command "10" whose text is kept in the database.
  const auto body = common::RequestBody::Of(*this);
  const auto* record = body.MessageRecord();
  const auto dados =
      record ? contracts::JsonToObjeto<contracts::Tarnwell_Intf::TDadosMensagem>(*record) : nullptr;
  // Covers both a body without the record and a record that could not be converted.
  if (!dados) {
    Log().Adicionar(fmt::format("getDadosMensagem sem o registro Mensagem: {}", Mensagem()), false,
                    common::TLogLevel::stWarning);
    return;
  }
  dm_.EntregarDadosMensagem(*dados);
}

void TProcessarSolicitacoesPeriferico::ListaIgnorados() {
  const auto body = common::RequestBody::Of(*this);
  std::vector<std::string> serials;
  // Items without a text serial are skipped: {"NumeroSerie":"A1"}, {"NumeroSerie":7} and "x" give
  // just A1. With no array at all, the update below still runs, with an empty list.
  if (const auto* list = body.MessageArray())
    for (const auto& item : *list)
      if (item.is_object() && item.contains("NumeroSerie") && item["NumeroSerie"].is_string())
        serials.push_back(item["NumeroSerie"].get<std::string>());
  dm_.AtualizarListaIgnorados(serials);
}

void TProcessarSolicitacoesPeriferico::ResultadoConsultas() {
  const auto body = common::RequestBody::Of(*this);
  // The GUID picks the waiter; the results are read from the full message text, not from the
  // parsed body.
  dm_.EntregarConsultas(body.Guid(), LerResultadoQuery(Mensagem()));
}

TProcessarSolicitacoesTeclado::TProcessarSolicitacoesTeclado(common::TDadosSolicitacao request,
                                                             TDMControleDispositivo& dm,
                                                             TerminalKeyboard* terminal)
    : TProcessarSolicitacoesPeriferico(std::move(request), dm), terminal_(terminal) {}

common::ClasseProcessarSolicitacoes TProcessarSolicitacoesTeclado::Classe(
    TDMControleDispositivo& dm, TerminalKeyboard* terminal) {
  // The returned factory holds dm by reference and terminal as a plain pointer, so both must
  // outlive the factory and the tasks it makes, one per request.
  return [&dm, terminal](common::TDadosSolicitacao request) {
    return std::make_shared<TProcessarSolicitacoesTeclado>(std::move(request), dm, terminal);
  };
}

void TProcessarSolicitacoesTeclado::Processar() {
  if (!terminal_) return NaoInterpretada();
  const auto body = common::RequestBody::Of(*this);
  std::string message;
  // The text carries one character per byte: U+00E9 becomes the single byte E9, while U+20AC has
  // no byte and fails. The whole message is then refused, since leaving a character out would
  // shift all the bytes after it.
  if (!common::TextToBytes(body.Text("Mensagem"), message)) {
    Log().Adicionar(fmt::format("Processar de [{}] com caracteres fora da faixa de um byte: {}",
                                body.Text("NumeroSerieAVL"), Mensagem()),
                    false, common::TLogLevel::stError);
    return;
  }
  // The handler is a temporary, made anew for each message, so anything that must last from one
  // packet to the next has to live behind Services().
  TdmTunelMQ(terminal_->Services())
      .Processar(body.Text("IDThread"), body.Text("NumeroSerieAVL"), message,
                 body.Text("TunelOrigem"));
}

void TProcessarSolicitacoesTeclado::Acumular() {
  if (!terminal_) return NaoInterpretada();
  const auto body = common::RequestBody::Of(*this);
  std::string message;
  if (!common::TextToBytes(body.Text("Mensagem"), message)) {
    Log().Adicionar(fmt::format("Acumular de [{}] com caracteres fora da faixa de um byte: {}",
                                body.Text("NumeroSerie"), Mensagem()),
                    false, common::TLogLevel::stError);
    return;
  }
  // Only Mensagem is converted to bytes; Informacao goes on as the text it came as. The serial is
  // read from NumeroSerie here, but from NumeroSerieAVL in Processar.
  TdmTunelMQ(terminal_->Services())
      .Acumular(body.Text("NumeroSerie"), static_cast<int>(body.Integer("Periferico")),
                static_cast<int>(body.Integer("CodigoComando")), message,
                body.Text("Informacao"), body.Text("TunelOrigem"));
}

void TProcessarSolicitacoesTeclado::InformarPacotesEnviados() {
  // With a terminal present the message is accepted and nothing is done; without one it is logged.
  if (!terminal_) return NaoInterpretada();
}

void TProcessarSolicitacoesTeclado::IdentificarDispositivoMacro() {
  const auto body = common::RequestBody::Of(*this);
  const auto* record = body.Record("Veiculo");
  if (!terminal_ || !record) {
    Log().Adicionar(fmt::format("IdentificarDispositivoMacro sem espera: {}", Mensagem()), false,
                    common::TLogLevel::stWarning);
    return;
  }
  const auto vehicle =
      contracts::JsonToObjeto<contracts::Tarnwell_Intf::TVeiculoBaixaHistorico>(*record);
  // Entregar is reached only with a converted record, and its false result means that no waiter
  // took the GUID. Both cases end in the same warning.
  if (!vehicle || !terminal_->Veiculos().Entregar(body.Guid(), *vehicle))
    Log().Adicionar(fmt::format("IdentificarDispositivoMacro sem espera para o GUID {}: {}",
                                body.Guid(), Mensagem()),
                    false, common::TLogLevel::stWarning);
}

// The common end of terminal messages when there is no terminal; the full message goes into the
// log line, as nothing else keeps it here.
void TProcessarSolicitacoesTeclado::NaoInterpretada() {
  const auto body = common::RequestBody::Of(*this);
  Log().Adicionar(fmt::format("Mensagem de terminal não interpretada: {} de [{}] origem {}: {}",
                              Funcao(), body.Text("NumeroSerie"), Sender(), Mensagem()),
                  false, common::TLogLevel::stWarning);
}

void TProcessarSolicitacoesTeclado::BuscaVeiculoMacro() {
  const auto body = common::RequestBody::Of(*this);
  const auto* record = body.Record("Result");
  // A null terminal or a missing record also makes vehicle null, so the test below can use
  // terminal_ without checking it again.
  const auto vehicle =
      terminal_ && record
          ? contracts::JsonToObjeto<contracts::Tarnwell_Intf::TMacros_Veiculo>(*record)
          : nullptr;
  if (!vehicle || !terminal_->VeiculosMacro().Entregar(body.Guid(), *vehicle))
    Log().Adicionar(fmt::format("BuscaVeiculoMacro sem espera para o GUID {}: {}", body.Guid(),
                                Mensagem()),
                    false, common::TLogLevel::stWarning);
}

}  // namespace quorvel::keyboard
