/*
 * Stores queued driver messages as MENSAGENS rows and reports the stored ones onward. Callers on
 * other threads append to input_ under SecaoCritica and signal; each pass swaps the whole queue
 * out, so database work runs without that lock. One transaction covers the pass: Store looks up
 * the vehicle and runs the insert, and the records collected in stored reach the sink only after
 * the commit. The transaction and the prepared insert are kept between passes and released in
 * FreeResources. step_ holds the current step so that the catch blocks can name where a failure
 * happened.
 */
#include "devicedb/writers/messages_writer.h"

#include <fmt/format.h>

#include <iterator>
#include <utility>

#include "platform/firebird/error.h"

namespace quorvel::devicedb {

namespace fb = platform::firebird;
namespace sd = contracts::ServidorDataBase_Intf;
using common::TLogLevel;

namespace {

// The inner joins make a linked vehicle mandatory, while the plan and partner joins are outer. A
// terminal whose vehicle has no matching plan therefore still gives a row, with NULL plan and
// driver columns that IntegerOrZero turns into 0.
const char* const kDeviceSql =
    "SELECT FIRST 1 D.CODIGO AS DISPOSITIVO, VD.CODIGOVEICULO, P.CODIGO AS CODIGOPLANO, "
    "P.CODIGOMOTORISTA, PAR.DESCRICAO AS NOME_MOTORISTA, V.CODIGOEMPRESA "
    "FROM DISPOSITIVOS D "
    "JOIN TIPOS_DISPOSITIVOS TD ON TD.CODIGO = D.CODIGOTIPODISPOSITIVO AND TD.APAGADO = 'F' "
    "JOIN TECNOLOGIAS T ON T.CODIGO = TD.CODIGOTECNOLOGIA AND T.IDENTIFICADOR = :TECNOLOGIA "
    "AND T.APAGADO = 'F' "
    "JOIN VEICULOS_DISPOSITIVOS VD ON VD.CODIGODISPOSITIVO = D.CODIGO AND VD.REMOVIDO = 'F' "
    "JOIN VEICULOS V ON V.CODIGO = VD.CODIGOVEICULO "
    "LEFT JOIN PLANOS P ON P.CODIGOVEICULO = VD.CODIGOVEICULO AND P.CODIGOPLANOSSTATUS = 2 "
    "LEFT JOIN PARCEIROS PAR ON PAR.CODIGO = P.CODIGOMOTORISTA "
    "WHERE D.NUMERO_SERIE = :NUMERO_SERIE AND D.APAGADO = 'F'";

const char* const kInsertSql =
    "INSERT INTO MENSAGENS (CODIGOVEICULO, CODIGOPLANOVIAGEM, CODIGOMOTORISTA, NOME_MOTORISTA, "
    "CODIGOUSUARIO, NOME_OPERADOR, DATAHORA, ORIGEM, MENSAGEM, RESULTADO) VALUES "
    "(:CODIGOVEICULO, :CODIGOPLANOVIAGEM, :CODIGOMOTORISTA, :NOME_MOTORISTA, :CODIGOUSUARIO, "
    ":NOME_OPERADOR, :DATAHORA, :ORIGEM, :MENSAGEM, :RESULTADO)";

// Used only for the record sent to the sink; the RESULTADO column keeps the text as received. Any
// text other than these three letters, lower case included, gives rpDesconectado.
sd::ResultadoPendencia Outcome(const std::string& text) {
  if (text == "S") return sd::ResultadoPendencia::rpSucesso;
  if (text == "C") return sd::ResultadoPendencia::rpCancelada;
  if (text == "F") return sd::ResultadoPendencia::rpFalha;
  return sd::ResultadoPendencia::rpDesconectado;
}

int32_t IntegerOrZero(const fb::Field& f) { return f.IsNull() ? 0 : f.AsInteger(); }

}  // namespace

TProcessarMensagens::TProcessarMensagens(WorkerEnvironment environment, MessageSink sink)
    : TProcessar(std::move(environment), "TProcessarMensagens"), sink_(std::move(sink)) {}

// The worker must have stopped before the members are destroyed, since its passes use them. What
// is still queued after the join can no longer be stored and is only counted in the log.
TProcessarMensagens::~TProcessarMensagens() {
  Finalizar();
  Join();
  std::lock_guard lock(SecaoCritica);
  if (!input_.empty())
    Log().AdicionarFmt(false, TLogLevel::stError, "{} mensagens descartadas no encerramento",
                       input_.size());
}

void TProcessarMensagens::AddRequestItem(RequestItem item) {
  // The values fill TMensagemHistorico by position, so this order must follow its field order.
  // Most fields are strings, and two of them swapped would still compile.
  AdicionarMensagemHistorico({item.Text("NumeroSerie"), item.Text("Tecnologia"),
                              item.Integer("CodigoUsuario"), item.Text("Origem"),
                              item.Text("Mensagem"), item.Text("ResultadoComando")});
}

void TProcessarMensagens::AdicionarMensagemHistorico(TMensagemHistorico item) {
  // The serial is copied because the log line below needs it after item has been moved into the
  // queue.
  const std::string serial = item.NumeroSerie;
  std::size_t count = 0;
  {
    std::lock_guard lock(SecaoCritica);
    input_.push_back(std::move(item));
    count = input_.size();
    // TotalEspera mirrors the queue length and is updated under the same lock as input_, here and
    // wherever the queue is emptied or refilled.
    TotalEspera = static_cast<int32_t>(count);
  }
  LogDebug("AdicionarMensagemHistorico[{}] = {}", serial, count);
  Sinalizar();
}

// Keeps the text in step_ even when nothing fails: the catch blocks in Processar log it as the
// place of the error.
void TProcessarMensagens::Step(const std::string& text) {
  step_ = "ProcessarMensagemHistorico: " + text;
  Log().Adicionar(step_, false, TLogLevel::stDebug);
}

// Works inside the transaction that Processar opened and leaves the commit to it. A database error
// passes through to the caller, which decides between dropping this message and ending the pass.
bool TProcessarMensagens::Store(const TMensagemHistorico& item, TMensagem& record) {
  record = TMensagem();
  record.Origem = item.Origem;
  record.Mensagem = item.Mensagem;
  Step("CreateAndOpenQry");
  {
    fb::DataSet q(FIBDataBase(), transaction_.get(), kDeviceSql);
    q.ParamByName("TECNOLOGIA").SetString(item.Tecnologia);
    q.ParamByName("NUMERO_SERIE").SetString(item.NumeroSerie);
    q.Open();
    Step(fmt::format("CriandoComplemento Complemento=NS[{}] Tecno[{}] User[{}] Origem[{}] Msg[{}]",
                     item.NumeroSerie, item.Tecnologia, item.CodigoUsuario, item.Origem,
                     item.Mensagem));
    if (!q.Eof()) {
      Step("ParametrizandoVeiculoNovaMensagem");
      record.CodigoVeiculo = IntegerOrZero(q.FieldByName("CODIGOVEICULO"));
      record.CodigoPlanoViagem = IntegerOrZero(q.FieldByName("CODIGOPLANO"));
      record.CodigoMotorista = IntegerOrZero(q.FieldByName("CODIGOMOTORISTA"));
      record.NomeMotorista = q.FieldByName("NOME_MOTORISTA").AsString();
    }
    q.Close();
  }
  Step("VerificandoVeiculo");
  // Returning before the insert leaves no row behind; the caller logs the message as not stored.
  if (record.CodigoVeiculo <= 0) return false;

  Step("ParametrizarComando");
  // The prepared insert is reused for each message, so values of the previous one are cleared
  // first. Every optional column below is also set to NULL explicitly when it has no value.
  insert_->ClearParams();
  insert_->ParamByName("CODIGOVEICULO").SetInteger(record.CodigoVeiculo);
  if (record.CodigoPlanoViagem != 0)
    insert_->ParamByName("CODIGOPLANOVIAGEM").SetInteger(record.CodigoPlanoViagem);
  else
    insert_->ParamByName("CODIGOPLANOVIAGEM").SetNull();
  {
    // The time is read from the database server and kept in the record, so the row and the report
    // to the sink carry the same DATAHORA.
    fb::DataSet now(FIBDataBase(), transaction_.get(),
                    "SELECT CURRENT_TIMESTAMP AS HORA_SERVIDOR FROM RDB$DATABASE");
    now.Open();
    record.DataHora = now.FieldByName("HORA_SERVIDOR").AsDateTime();
    now.Close();
  }
  insert_->ParamByName("DATAHORA").SetDateTime(record.DataHora);
  insert_->ParamByName("ORIGEM").SetString(item.Origem);
  insert_->ParamByName("MENSAGEM").SetString(item.Mensagem);
  insert_->ParamByName("RESULTADO").SetString(item.ResultadoComando);
  if (record.CodigoMotorista != 0) {
    Step("ParametrizarMotorista <> 0");
    insert_->ParamByName("CODIGOMOTORISTA").SetInteger(record.CodigoMotorista);
    insert_->ParamByName("NOME_MOTORISTA").SetString(record.NomeMotorista);
  } else {
    Step("ParametrizarMotorista = 0");
    insert_->ParamByName("CODIGOMOTORISTA").SetNull();
    insert_->ParamByName("NOME_MOTORISTA").SetNull();
  }
  if (item.CodigoUsuario != 0) {
    Step("ParametrizarUser <> 0");
    insert_->ParamByName("CODIGOUSUARIO").SetInt64(item.CodigoUsuario);
    fb::DataSet user(FIBDataBase(), transaction_.get(),
                     "SELECT CODIGO, NOME FROM USUARIOS WHERE CODIGO = :CODIGO");
    user.ParamByName("CODIGO").SetInt64(item.CodigoUsuario);
    user.Open();
    // A user code with no row in USUARIOS does not stop the message: the code is stored as given
    // and the operator name stays as the reset record had it.
    if (!user.Eof()) record.NomeOperador = user.FieldByName("NOME").AsString();
    user.Close();
    insert_->ParamByName("NOME_OPERADOR").SetString(record.NomeOperador);
  } else {
    Step("ParametrizarUser = 0");
    insert_->ParamByName("CODIGOUSUARIO").SetNull();
    insert_->ParamByName("NOME_OPERADOR").SetNull();
  }
  Step("ExecutarComando");
  insert_->ExecQuery();
  Step("MontarResultadoDBClient");
  record.Resultado = Outcome(item.ResultadoComando);
  return true;
}

// Takes the queue, stores each message, commits once and then reports. An empty queue ends the
// pass before the database is touched, yet still counts in passes_.
void TProcessarMensagens::Processar() {
  std::vector<TMensagemHistorico> items;
  {
    std::lock_guard lock(SecaoCritica);
    items.swap(input_);
    TotalEspera = 0;
  }
  if (items.empty()) {
    ++passes_;
    return;
  }
  // Records wait here until their rows are committed.
  std::vector<TMensagem> stored;
  try {
    Step("Abrir Conexão");
    if (!transaction_) SetParametrosConexao(transaction_);
    if (!transaction_->InTransaction()) AbrirTransacao(*transaction_);
    Step("CriarComando");
    if (!insert_) SetParametrosConsulta(insert_, *transaction_, kInsertSql);
    Step("Correr lista");
    // The items are read by const reference and never moved from here, because a lost connection
    // sends the complete list back to the queue.
    for (const auto& item : items) {
      TMensagem record;
      try {
        if (Store(item, record))
          stored.push_back(record);
        else
          Log().AdicionarFmt(false, TLogLevel::stWarning,
                             "Mensagem de {} [{}] sem veículo: não armazenada", item.NumeroSerie,
                             item.Tecnologia);
      } catch (const fb::DatabaseError& e) {
        // A lost connection is no fault of the message: the pass ends and every message waits.
        if (fb::ClassifyError(e) == fb::ErrorKind::LostConnection) throw;
        // A failed statement undoes only itself; the transaction goes on with the others.
        Log().AdicionarErroCritico(e, step_, false);
        if (Environment().main_log != nullptr)
          Environment().main_log->AdicionarErroCritico(e, "TProcessarMensagens." + step_, false);
        Log().AdicionarFmt(false, TLogLevel::stError, "Mensagem de {} descartada: {}",
                           item.NumeroSerie, item.Mensagem);
      }
    }
    Step("Commitar");
    // One commit covers the pass. If it throws, the outer catch clears stored, so no message is
    // reported whose row was not committed.
    if (transaction_->InTransaction()) transaction_->Commit();
  } catch (const std::exception& e) {
    if (Environment().main_log != nullptr)
      Environment().main_log->AdicionarErroCritico(e, "TProcessarMensagens." + step_, false);
    // The rollback can fail too, for example on a dead connection. Its error is logged here so
    // that the handling of the first one below still runs.
    try {
      if (transaction_ && transaction_->InTransaction()) transaction_->Rollback();
    } catch (const std::exception& rollback) {
      Log().AdicionarErroCritico(rollback, "Rollback", false);
    }
    Log().AdicionarErroCritico(e, step_, false);
    stored.clear();
    // Only a lost connection returns the messages to the queue. After any other failure that
    // reaches this point the whole pass is dropped, including messages whose insert had succeeded
    // before the rollback.
    if (fb::ClassifyError(e) == fb::ErrorKind::LostConnection) {
      // Nothing of the pass was committed: it all goes back to the head of the queue, and the
      // writer looks again every second until the connection is back.
      Log().AdicionarFmt(false, TLogLevel::stError, "{} mensagens voltam à fila", items.size());
      {
        std::lock_guard lock(SecaoCritica);
        // Inserting at the head keeps arrival order: with A and B taken and C received meanwhile,
        // the queue becomes A, B, C.
        input_.insert(input_.begin(), std::make_move_iterator(items.begin()),
                      std::make_move_iterator(items.end()));
        TotalEspera = static_cast<int32_t>(input_.size());
      }
      // An interval that is already set is left alone; the one-second retry applies only where
      // there was none.
      if (Intervalo() <= 0) SetIntervalo(1000);
    } else {
      Log().AdicionarFmt(false, TLogLevel::stError, "{} mensagens não armazenadas", items.size());
    }
  }
  Step("EnviarMensagemDBClient");
  for (const auto& record : stored) {
    // The rows are already committed here, so a missing or refusing sink costs only the report,
    // which is logged and not retried.
    if (!sink_ || !sink_(record)) {
      Log().AdicionarFmt(false, TLogLevel::stWarning,
                         "Mensagem do veículo {} armazenada e não informada ao DBClient",
                         record.CodigoVeiculo);
    }
  }
  ++passes_;
}

void TProcessarMensagens::FreeResources() {
  bool queued = false;
  {
    std::lock_guard lock(SecaoCritica);
    queued = !input_.empty();
  }
  // The lock is released before the last pass, because Processar takes it itself.
  if (queued) LastPass();
  {
    std::lock_guard lock(SecaoCritica);
    // Whatever the last pass could not store, such as messages returned by a lost connection, is
    // logged with its text before the queue is cleared.
    for (const auto& item : input_)
      Log().AdicionarFmt(true, TLogLevel::stError, "Mensagem de {} não armazenada: {}",
                         item.NumeroSerie, item.Mensagem);
    input_.clear();
    TotalEspera = 0;
  }
  // The insert was set up on this transaction and is released before it.
  insert_.reset();
  transaction_.reset();
}

}  // namespace quorvel::devicedb
