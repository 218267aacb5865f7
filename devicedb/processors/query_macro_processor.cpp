/*
 * Answers macro queries by running the SQL scripts stored for their fields. AddRequestItem turns a
 * dispatched item into a query and queues it; the worker drains the queue in Processar, after
 * reloading the vehicle cache if that was asked for. For each query Consultar finds the vehicle,
 * ResponderCampos fills the answer field by field, and Answer hands it to the asker or sends it as
 * a device command. The queue has its own lock, while the transaction and the mobile codes are
 * used by the worker's steps without one. One transaction covers the scripts and the answer of a
 * query.
 */
#include "devicedb/processors/query_macro_processor.h"
#include "devicedb/processors/processor_text.h"
#include "devicedb/processors/macro_script_runner.h"

#include <fmt/format.h>

#include <cctype>
#include <utility>

#include "common/broker/latin1.h"
#include "common/db/funcoes_comuns_db.h"
#include "devicedb/processors/macro_processor.h"

namespace quorvel::devicedb {

namespace {

using common::TLogLevel;
using contracts::Mobile_Intf::TMobile;
using contracts::Mobile_Intf::TMobileCampos;
using contracts::Tarnwell_Intf::TConsultaMacrosMobile;

constexpr const char* kClass = "TProcessarMacrosConsulta";

// The status and the script are outer-joined, so a function that has neither still returns its
// row. ResponderCampos needs just that, since it tests only whether a row exists.
const char* const kSqlFunction =
    "SELECT MA.CODIGO, OSS.CODIGO AS STATUS, MC.SCRIPT_SQL FROM MACROS M"
    " JOIN MACROS_ARVORE MA ON MA.CODIGO_MACRO = M.CODIGO AND MA.APAGADO = 'F'"
    " LEFT JOIN OPERACOES_STATUS_SETORES OSS ON OSS.CODIGO = MA.STATUS"
    "  AND OSS.NOTIFICAR_STATUS = 'T'"
    " LEFT JOIN MACROS_CONSULTA MC ON MC.CODIGO_MACRO_ARVORE = MA.CODIGO"
    " WHERE M.VERSAO = :VERSAO AND M.CRC = :CRC AND MA.POSICAO = :POSICAO AND MA.TIPO = 'F'";

// MACROS_CONSULTA is inner-joined, so a field without a query script returns no row, exactly like
// an unknown field. The data type is outer-joined and cannot drop a field.
const char* const kSqlFieldScript =
    "SELECT MA.CODIGO AS CODIGO_CAMPO, TVCT.DESCRICAO AS TIPO_DADO, MC.SCRIPT_SQL FROM MACROS M"
    " JOIN MACROS_ARVORE MA ON MA.CODIGO_MACRO = M.CODIGO"
    " LEFT JOIN TAB_VERT_CAMPOS TVC ON TVC.CODIGO = MA.CAMPO_TABELA"
    " LEFT JOIN TAB_VERT_CAMPOS_TIPOS TVCT ON TVCT.CODIGO = TVC.CODIGO_CAMPO_TIPO"
    " JOIN MACROS_CONSULTA MC ON MC.CODIGO_MACRO_ARVORE = MA.CODIGO"
    " WHERE M.VERSAO = :VERSAO AND M.CRC = :CRC AND MA.POSICAO = :POSICAO AND MA.TIPO = 'C'"
    " AND MA.APAGADO = 'F'";

}  // namespace

// The base class is initialised before the members, so it gets its copy of the services before
// they are moved into query_services_.
TProcessarMacrosConsulta::TProcessarMacrosConsulta(WorkerEnvironment environment,
                                                   QueryMacroServices services)
    : DeviceDataProcessor(std::move(environment), kClass, services),
      query_services_(std::move(services)) {}

TProcessarMacrosConsulta::~TProcessarMacrosConsulta() {
  // The worker has to be ended and joined here, while this class's members and overrides still
  // exist. Left to a base destructor, the thread could run on a partly destroyed object.
  Finalizar();
  Join();
}

void TProcessarMacrosConsulta::InicializarVariaveis() {
  DeviceDataProcessor::InicializarVariaveis();
  SetParametrosConexao(transaction_);
  // Makes the first pass fill the vehicle cache before it looks up any serial.
  reload_.Request();
}

void TProcessarMacrosConsulta::FreeResources() {
  // Work still open is rolled back before the transaction object is released.
  common::ReverterTransacao(transaction_.get());
  transaction_.reset();
}

// --- Inputs --------------------------------------------------------------------------------------

void TProcessarMacrosConsulta::AddRequestItem(RequestItem item) {
  if (item.operation == "ConsultaMacros") {
    TDadosMacros query;
    const contracts::ComplexBase* mobile = item.Record("ListaDados");
    // The second name is tried only when the first record is absent, not when it has the wrong
    // type. The dynamic_cast below gives null for a missing record as well as for another type, so
    // both are logged and discarded in one place.
    if (!mobile) mobile = item.Record("Cabecalho");
    if (auto* found = dynamic_cast<const TMobile*>(mobile)) {
      query.GetListaDados() = *found;
    } else {
      Log().AdicionarFmt(false, TLogLevel::stWarning, "[{}] {} sem consulta descartado",
                         item.serial, item.function);
      return;
    }
    query.Dispositivo = item.Text("Dispositivo");
    query.Tecnologia = item.Text("Tecnologia");
    query.TunelOrigem = item.Text("TunelOrigem");
    query.TipoBaixa = false;
    // The asker is optional. Without it the GUID stays empty, and Answer then builds a command for
    // the device instead of calling the answer service.
    if (auto* asker = dynamic_cast<const TConsultaMacrosMobile*>(item.Record("Solicitante")))
      query.GetConsultaMobile() = *asker;
    ConsultaMacros(std::move(query));
  } else if (item.operation == "ZerarPacoteMobile") {
    ZerarPacoteMobile(item.Text("NumeroSerie"), item.Text("Tecnologia"));
  } else {
    Log().AdicionarFmt(false, TLogLevel::stError, "[{}] {}: operação {} ({}) descartada",
                       item.serial, ClassName(), item.operation, item.function);
  }
}

void TProcessarMacrosConsulta::ConsultaMacros(TDadosMacros query) {
  queries_.Add(std::move(query));
  // Signalled after the append, so a worker woken by it finds the query in the list.
  Sinalizar();
}

void TProcessarMacrosConsulta::ZerarPacoteMobile(const std::string& NumeroSerie,
                                                 const std::string& Tecnologia) {
  // Mobile terminals keep no packet counter here: nothing is reset.
  LogDebug("ZerarPacoteMobile [{}] Tecnologia {}", NumeroSerie, Tecnologia);
}

// --- The cache -----------------------------------------------------------------------------------

void TProcessarMacrosConsulta::CarregarVeiculos() {
  const std::string prefix = fmt::format("{}.CarregarVeiculos [{}]", kClass, Nome());
  // The new content is collected in locals and published only after the commit, so a failed read
  // leaves the previous vehicles and mobile codes in use.
  std::vector<TVeiculoBaixaHistorico> records;
  std::map<std::string, int32_t> mobiles;
  try {
    LogDebug("{} Iniciar Transação", prefix);
    AbrirTransacao(*transaction_);
    LogDebug("{} CreateAndOpenDataSet", prefix);
    for (MacroVehicle& vehicle : LerVeiculosMacros(*transaction_)) {
      LogDebug("{} Identificar Veiculo e Dispositivo [{:04d} - {:04d}] - [{}]", prefix,
               vehicle.CodigoVeiculo, vehicle.CodigoDispositivo, vehicle.NumeroSerie);
      // Only the TVeiculoBaixaHistorico part of the record is moved into the cache. The log call
      // above must stay first, because it still reads the serial.
      records.push_back(std::move(static_cast<TVeiculoBaixaHistorico&>(vehicle)));
    }
    LogDebug("{} CarregarMobile", prefix);
    mobiles = LerMobilesMacros(*transaction_);
    LogDebug("{} Commit", prefix);
    if (transaction_->InTransaction()) transaction_->Commit();
  } catch (...) {
    // Rolls back so that the next attempt can open the transaction again; Processar catches the
    // exception, logs it and asks for another reload.
    common::ReverterTransacao(transaction_.get());
    throw;
  }
  LogDebug("{} Limpar Lista de Identificação de veículos", prefix);
  // Replace takes the cache's lock for the swap. The mobile codes have no lock and must be touched
  // from the worker's thread only.
  vehicles_.Replace(std::move(records));
  mobile_codes_ = std::move(mobiles);
}

// --- The work step -------------------------------------------------------------------------------

void TProcessarMacrosConsulta::Processar() {
  std::string serial = "00";
  LogDebug("{}.Processar[{}].Iniciar Processar", kClass, serial);
  if (reload_.Take()) {
    try {
      CarregarVeiculos();
    } catch (const std::exception& e) {
      // Take has already cleared the request, so it is set again for the next pass. Returning
      // before the drain keeps the waiting queries in their list until a reload succeeds.
      reload_.Request();
      LogFailure(e, "CarregarVeiculos");
      CountPass();
      return;
    }
  }
  LogDebug("{}.Processar[{}].Criar Lista Interna", kClass, serial);
  std::vector<TDadosMacros> queries = queries_.Drain();
  LogDebug("{}.Processar[{}].Popular Lista Interna: {}", kClass, serial, queries.size());
  // A query that fails is lost alone: the next ones are still answered.
  for (TDadosMacros& query : queries) {
    // Consultar and the methods below it overwrite this text as they advance, so the handler can
    // name the step that failed.
    std::string step = "Abrir qry";
    try {
      Consultar(query, step);
    } catch (const std::exception& e) {
      // A failed query also forces a fresh cache in the next pass. The rollback comes before the
      // next query, which opens the same transaction object again; the failed query itself is not
      // put back.
      reload_.Request();
      common::ReverterTransacao(transaction_.get());
      LogFailure(e, fmt::format("Processar[{}].{}", query.GetListaDados().NumeroSerieAVL, step));
      Log().AdicionarFmt(false, TLogLevel::stError,
                         "[{}] Consulta de macro não respondida: função {}, pacote {}, GUID [{}]",
                         query.GetListaDados().NumeroSerieAVL, query.GetListaDados().IDFuncao,
                         query.GetListaDados().IDPacote, query.GetConsultaMobile().GUID);
    }
  }
  CountPass();
}

void TProcessarMacrosConsulta::Consultar(TDadosMacros& query, std::string& step) {
  TMobile& mobile = query.GetListaDados();
  const std::string& guid = query.GetConsultaMobile().GUID;
  const std::string prefix = fmt::format("{}.Processar[{}].", kClass, mobile.NumeroSerieAVL);
  TRetornoConsulta answer;
  step = "BuscarVeiculo";
  LogDebug("{}BuscarVeiculo", prefix);
  // The serial must match the cached text exactly, case included. The copy keeps its values
  // independent of the cache.
  const auto vehicle = vehicles_.CopyOf(mobile.NumeroSerieAVL);
  if (!vehicle) {
    Log().AdicionarFmt(false, TLogLevel::stWarning, "{}Veiculo não identificado", prefix);
    // No transaction is open yet, so there is nothing to undo; the query ends without an answer.
    return;
  }
  LogDebug("{}codigoVeiculo: {} - CodigoDispositivo : {} - GUID[{}]", prefix,
           vehicle->CodigoVeiculo, vehicle->CodigoDispositivo, guid);
  // The codes are keyed by serial. When there is none, the mobile code that came with the query
  // stays as it was.
  if (auto found = mobile_codes_.find(vehicle->NumeroSerie); found != mobile_codes_.end())
    mobile.CodigoDispositivo_Mobile = found->second;
  AbrirTransacao(*transaction_);
  // The result is not tested: for an unknown function, or when no field has a script, the answer
  // still goes out with whatever was filled in, possibly nothing.
  ResponderCampos(mobile, *vehicle, answer, step);
  step = "Envio Macros Consulta";
  LogDebug("{}Envio Macros Consulta: {} -> {}", prefix, query.Dispositivo, guid);
  // Sent before the commit, so an exception while answering rolls the transaction back and is
  // logged under this step.
  Answer(query, *vehicle, answer);
  step = "Comitando Transação";
  LogDebug("{}Comitando Transação", prefix);
  if (transaction_->InTransaction()) transaction_->Commit();
}

bool TProcessarMacrosConsulta::ResponderCampos(const TMobile& mobile,
                                               const TVeiculoBaixaHistorico& vehicle,
                                               TRetornoConsulta& answer, std::string& step) {
  const std::string prefix = fmt::format("{}.Processar[{}].", kClass, mobile.NumeroSerieAVL);
  step = "Macros.BuscaFuncao";
  LogDebug("{}*Macros.BuscaFuncao - Versão ={} CRC = {} Funcao = {}", prefix, mobile.VersaoArvore,
           mobile.CRC, mobile.IDFuncao);
  std::unique_ptr<fb::DataSet> function;
  SetParametrosConsulta(function, *transaction_, kSqlFunction);
  function->ParamByName("VERSAO").SetString(mobile.VersaoArvore);
  function->ParamByName("CRC").SetInteger(mobile.CRC);
  function->ParamByName("POSICAO").SetString(mobile.IDFuncao);
  function->Open();
  const bool exists = !function->Eof();
  function->Close();
  LogDebug("{}Macros.BuscaFuncao {}Encontrou", prefix, exists ? "" : "Não ");
  if (!exists) return false;

  step = "Instanciando QRYCampos";
  std::unique_ptr<fb::DataSet> field;
  // One statement is prepared for the whole field list and gets new parameters in each round.
  SetParametrosConsulta(field, *transaction_, kSqlFieldScript);
  const auto& fields = mobile.ListaCampos.Get();
  for (int i = 0; i < fields.Count(); ++i) {
    const TMobileCampos& campo = fields[i];
    step = "Procurando campo = " + campo.IdCampo;
    LogDebug("{}Procurando campo = {}", prefix, campo.IdCampo);
    // A field that is not found leaves the loop body with the data set still open, so it is closed
    // here before the parameters change.
    field->Close();
    field->ParamByName("VERSAO").SetString(mobile.VersaoArvore);
    field->ParamByName("CRC").SetInteger(mobile.CRC);
    field->ParamByName("POSICAO").SetString(campo.IdCampo);
    field->Open();
    if (field->Eof()) {
      LogDebug("{}Campo Não Encontrado = {} Valor = {}", prefix, campo.IdCampo, campo.ValorCampo);
      continue;
    }
    // The text is copied out before the close, because the field belongs to the current row.
    const std::string script = TextOrEmpty(field->FieldByName("SCRIPT_SQL"));
    field->Close();
    LogDebug("{}Campo Encontrado", prefix);
    if (script.empty()) continue;
    // Captures by reference, which holds because the function is used only within this round.
    // Values that a script asks for by name are resolved inside the query's own transaction.
    const FieldValueOf value_of = [&](const std::string& name) {
      return MacroFieldValue(*transaction_, mobile, name);
    };
    const RenderedQuery rendered =
        RenderQueryScript(script, value_of, vehicle.Identificador_Veiculo);
    // Warnings do not stop the field: they are logged and the rendered statement is run as it is.
    for (const std::string& warning : rendered.warnings)
      Log().AdicionarFmt(false, TLogLevel::stWarning, "{}Campo {}: {}", prefix, campo.IdCampo,
                         warning);
    LogDebug("{}SELECT = {}", prefix, rendered.sql);
    step = "SELECT campo " + campo.IdCampo;
    const std::vector<ResultRow> rows = RunScript(rendered.sql, rendered.retorno);
    if (rows.empty()) {
      LogDebug("{}Retorno Não Encontrado = {}", prefix, campo.IdCampo);
    } else {
      LogDebug("{}Adicionando Campo = {}", prefix, campo.IdCampo);
    }
    // Called for an empty result too, so the case without rows is also settled there and not
    // skipped here.
    ApplyQueryResult(campo.IdCampo, rendered.retorno, rows, answer);
    if (!rows.empty()) LogDebug("{}Adicionando Retorno = {}", prefix, answer.Retorno);
  }
  return true;
}

std::vector<ResultRow> TProcessarMacrosConsulta::RunScript(const std::string& sql,
                                                           const QueryReturn& retorno) {
  // A script without a declared return cannot be mapped to an answer. The exception ends the whole
  // query, not just this field.
  if (!retorno.present) throw std::runtime_error("Script de consulta sem RETORNO(");
  const std::vector<ResultColumn> columns = ReturnColumns(retorno);
  std::unique_ptr<fb::DataSet> select;
  SetParametrosConsulta(select, *transaction_, sql);
  select->Open();
  // Result columns by name; a name that comes again is its next column of that name.
  std::vector<int> index;
  for (const ResultColumn& column : columns) {
    // seen counts only columns whose name matches. If the script declares A twice and the result
    // has A, B, A, occurrence 0 stops at index 0; occurrence 1 passes index 0, raising seen to 1,
    // and stops at index 2.
    int seen = 0, found = -1;
    for (int i = 0; i < select->FieldCount() && found < 0; ++i)
      if (Upper(select->Fields(i).Name()) == column.name && seen++ == column.occurrence) found = i;
    // Checked before any row is read, so a missing column fails even when the result is empty.
    if (found < 0)
      throw std::runtime_error(fmt::format("Coluna {} não encontrada no resultado",
                                           column.name.empty() ? "(sem nome)" : column.name));
    index.push_back(found);
  }
  std::vector<ResultRow> rows;
  for (; !select->Eof(); select->Next()) {
    ResultRow row;
    // Values follow the declared order, not the order of the SELECT. NULL is kept as an absent
    // value, distinct from an empty text.
    for (int i : index) {
      fb::Field value = select->Fields(i);
      if (value.IsNull())
        row.emplace_back(std::nullopt);
      else
        row.emplace_back(value.AsString());
    }
    rows.push_back(std::move(row));
  }
  select->Close();
  return rows;
}

void TProcessarMacrosConsulta::Answer(const TDadosMacros& query,
                                      const TVeiculoBaixaHistorico& vehicle,
                                      const TRetornoConsulta& answer) {
  const TMobile& mobile = query.ListaDados.Get();
  const TConsultaMacrosMobile& asker = query.ConsultaMobile.Get();
  // A GUID marks an asker that is served through the answer service; such a query never becomes a
  // device command.
  if (!asker.GUID.empty()) {
    if (query_services_.answer) query_services_.answer(asker, answer);
    return;
  }
  const TerminalAnswer binary = BinaryAnswerOf(mobile.IDPacote, answer);
  // A refusal is logged and returns normally, so Consultar still commits.
  if (binary.refused) {
    Log().AdicionarFmt(false, TLogLevel::stError,
                       "[{}] Resposta de consulta não enviada: {} (função {}, campo {}, pacote {})",
                       mobile.NumeroSerieAVL, binary.reason, mobile.IDFuncao, answer.Campo,
                       mobile.IDPacote);
    return;
  }
  TEnvioComandos command =
      VehicleCommand(vehicle, query.TunelOrigem, "MCS", "Envio Macros Consulta");
  // The assignments from here on come after VehicleCommand on purpose: they replace whatever it
  // put in these fields.
  command.IdentificadorTecnologia = "10";
  command.IdentificadorDispositivo = query.Dispositivo;
  // Bytes travel in text one code point each, as every device byte string does.
  command.VersaoFW = common::BytesToText(binary.bytes);
  command.NumeroSerie = mobile.NumeroSerieAVL;
  command.Ultima_DataHora = vehicle.DataHoraBaixaHistorico;
  // Unlike the download and CRC requests, this command does not carry the vehicle's stored packet
  // number.
  command.UltimoSerial = 0;
  // The result can be ignored because SendCommand logs a command that was not accepted.
  SendCommand(command);
}

}  // namespace quorvel::devicedb
