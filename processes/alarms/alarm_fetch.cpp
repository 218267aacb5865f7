// The raw alarms into the alarm thread's pending list: the fetch of the new ones through
// PROCESSAR_ALARMES_NOVO (after the paced driver-alarm procedure), and the rebuild of the list from
// every raw row still in VEICULOS_ALARMES_TEMP, for a procedure that hands each raw row out once.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "common/config/common_functions.h"
#include "common/log/quorvel_logger.h"
#include "processes/alarms/alarm_columns.h"
#include "processes/alarms/alarm_storage.h"

namespace quorvel::processes {

namespace {

// The pending raw alarms, with the column names of the procedure's rows. Outer joins, like the
// procedure's: a raw alarm whose configuration is gone still comes back, and the rules refuse it
// and delete its row, instead of leaving it in the table for good.
constexpr const char* kPendingRawAlarms =
    "SELECT VAT.CODIGO AS CODIGOALARMEVEICULO, VAT.CODIGOALARMEEVENTO, VAT.CODIGOVEICULO, "
    "VAT.CODIGOSETORCUMPRIMENTO, DE.DESCRICAO AS DESCRICAOALARME, VAT.CODIGODISPOSITIVO AS "
    "CODIGOAVL, VAT.CODIGOEMPRESA, VAT.CODIGO_OPERACAO AS CODIGOOPERACAO, O.DESCRICAO AS "
    "OPERACAO, TU.NIVEL_ACESSO AS NIVEL_USUARIO, AE.ALARME AS PRIORIDADE, VAT.DATAHORA_ALARME AS "
    "DATAHORA, VAT.DATAHORA_GMT, VAT.DATAHORA_ORIGINAL, VAT.LATITUDE, VAT.LONGITUDE, "
    "VAT.MOTORISTA, VAT.HODOMETRO, VAT.HODOMETRO_SOBRA, VAT.HORIMETRO, VAT.IDENTIFICADOR_DE AS "
    "IDENTIFICADOR_EVENTO, DE.EVENTO_CONCATENADO, VAT.SINCRONIZADOR_EVENTO, V.IDENTIFICADOR, "
    "V.PLACA, AE.DESCRICAO_USUARIO, VAT.ALARME_PANICO, AE.TRATAMENTO_AUTOMATICO, TD.IDENTIFICADOR "
    "AS TIPO_DISPOSITIVO FROM VEICULOS_ALARMES_TEMP VAT "
    "LEFT JOIN ALARMES_EVENTOS AE ON AE.CODIGO = VAT.CODIGOALARMEEVENTO "
    "LEFT JOIN TIPOS_USUARIOS TU ON TU.CODIGO = AE.CODIGOTIPOUSUARIO "
    "LEFT JOIN OPERACOES O ON O.CODIGO = VAT.CODIGO_OPERACAO "
    "LEFT JOIN VEICULOS V ON V.CODIGO = VAT.CODIGOVEICULO "
    "LEFT JOIN DISPOSITIVOS_EVENTOS DE ON DE.CODIGO = AE.CODIGOEVENTO "
    "LEFT JOIN TIPOS_DISPOSITIVOS TD ON DE.CODIGOTIPODISPOSITIVO = TD.CODIGO "
    "ORDER BY VAT.DATAHORA_GMT, VAT.DATAHORA_ALARME, VAT.CODIGO";

// Copies one row into an alarm for both sources, the procedure's rows and kPendingRawAlarms, so a
// column renamed or added here must exist under that name in both. Null integers and times become
// 0, which the outer joins make a normal case: an alarm without its configuration has no priority,
// for example.
void Fill(platform::firebird::Query& q, TAvisoNovosAlarmes& a) {
  a.CodigoAlarmeVeiculo = IntOf(q, "CODIGOALARMEVEICULO");
  a.CodigoAlarmeEvento = IntOf(q, "CODIGOALARMEEVENTO");
  a.CodigoVeiculo = IntOf(q, "CODIGOVEICULO");
  a.CodigoSetorCumprimento = IntOf(q, "CODIGOSETORCUMPRIMENTO");
  a.DescricaoAlarme = q.FieldByName("DESCRICAOALARME").AsString();
  // CODIGOAVL is the device code under another name: the pending query selects CODIGODISPOSITIVO
  // as CODIGOAVL.
  a.CodigoDispositivo = IntOf(q, "CODIGOAVL");
  a.CodigoEmpresa = IntOf(q, "CODIGOEMPRESA");
  a.CodigoOperacao = IntOf(q, "CODIGOOPERACAO");
  a.Operacao = q.FieldByName("OPERACAO").AsString();
  a.NivelAcesso = IntOf(q, "NIVEL_USUARIO");
  a.Prioridade = IntOf(q, "PRIORIDADE");
  a.DataHora = DateOf(q, "DATAHORA");
  a.DataHoraGMT = DateOf(q, "DATAHORA_GMT");
  a.DataHora_Original = DateOf(q, "DATAHORA_ORIGINAL");
  // Taken as the integer in the row, without scaling; AlarmValidation expects degrees, so the
  // value must not be passed to it as it stands.
  a.Latitude = IntOf(q, "LATITUDE");
  a.Longitude = IntOf(q, "LONGITUDE");
  a.Motorista = q.FieldByName("MOTORISTA").AsString();
  a.Hodometro = IntOf(q, "HODOMETRO");
  a.HodometroSobra = IntOf(q, "HODOMETRO_SOBRA");
  a.Horimetro = IntOf(q, "HORIMETRO");
  a.IdentificadorEvento = q.FieldByName("IDENTIFICADOR_EVENTO").AsString();
  a.IdentificadorEventoConcatenado = q.FieldByName("EVENTO_CONCATENADO").AsString();
  a.SincronizadorEvento = IntOf(q, "SINCRONIZADOR_EVENTO");
  a.Identificador = q.FieldByName("IDENTIFICADOR").AsString();
  a.Placa = q.FieldByName("PLACA").AsString();
  a.DescricaoOperador = q.FieldByName("DESCRICAO_USUARIO").AsString();
  // Flags are stored as text: exactly "T" is true, any other text is false.
  a.AlarmePanico = q.FieldByName("ALARME_PANICO").AsString() == "T";
  a.TratamentoAutomatico = q.FieldByName("TRATAMENTO_AUTOMATICO").AsString() == "T";
  a.TipoDispositivo = q.FieldByName("TIPO_DISPOSITIVO").AsString();
}

}  // namespace

// Runs `rows` and appends its alarms to `lista`, then adds their dynamic texts with a second
// query. It neither begins nor ends a transaction: both callers call Begin() first and commit or
// roll back afterwards. `procedure` serves only as the prefix of the progress log.
FirebirdAlarmStore::RawAlarmRead FirebirdAlarmStore::ReadRawAlarms(
    Query& rows, std::deque<TAvisoNovosAlarmes>& lista, const char* procedure) {
  RawAlarmRead read;
  // The list may already hold alarms of earlier fetches; the counts below are for this call alone.
  const std::size_t before = lista.size();
  // Points straight at the list's elements. That holds because appending to a deque does not move
  // its elements; with a vector these pointers would dangle as it grew. If a code comes twice, the
  // first alarm keeps the entry.
  std::unordered_map<int, TAvisoNovosAlarmes*> fetched;
  // Start at the opposite extremes, so that the first alarm sets both bounds.
  int first = std::numeric_limits<int>::max();
  int last = std::numeric_limits<int>::min();
  // A stop request is looked at between rows; the alarms read until then still get their dynamic
  // texts below.
  for (rows.ExecQuery(); !rows.Eof() && !Terminated(); rows.Next()) {
    ++read.rows;
    // A row without an alarm code carries the procedure's total and is no alarm. Two alarms and
    // one such row give rows = 3 and alarms = 2.
    if (rows.FieldByName("CODIGOALARMEVEICULO").IsNull()) {
      read.total = IntOf(rows, "TOTAL_PROCESSADOS");
      continue;
    }
    TAvisoNovosAlarmes& a = lista.emplace_back();
    Fill(rows, a);
    fetched.emplace(a.CodigoAlarmeVeiculo, &a);
    first = std::min(first, a.CodigoAlarmeVeiculo);
    last = std::max(last, a.CodigoAlarmeVeiculo);
    // Logs at each tenth alarm of this call: with 20 in the list beforehand and 25 read, at 10 and
    // at 20.
    if ((lista.size() - before) % 10 == 0)
      log_.Adicionar(fmt::format("{}.Itens Carregados até o momento: {}", procedure,
                                 lista.size() - before));
    log_.Adicionar(fmt::format(
        "Alarme Encontrado: Veículo[{}] TipoDispositivo[{}] CodigoOperacao[{}] Evento[{}] "
        "DataHora[{}] DataHoraGMT[{}] Concatenado[{}] Sincronizador[{}]",
        a.CodigoVeiculo, a.TipoDispositivo, a.CodigoOperacao, a.IdentificadorEvento,
        common::DateTimeToStrSec(a.DataHora), common::DateTimeToStrSec(a.DataHoraGMT),
        a.IdentificadorEventoConcatenado, a.SincronizadorEvento));
  }
  rows.Close();
  // Without alarms the bounds still hold their extreme start values and would make no usable
  // range.
  if (!fetched.empty()) {
    // One query over the range of codes replaces one query per alarm.
    dynamic_info_->ParamByName("PRIMEIRO").SetInteger(first);
    dynamic_info_->ParamByName("ULTIMO").SetInteger(last);
    for (dynamic_info_->ExecQuery(); !dynamic_info_->Eof(); dynamic_info_->Next()) {
      // The range can span codes that were not fetched: for 12, 15 and 19 it runs from 12 to 19,
      // so a text for 14 finds no owner and is passed over.
      auto owner = fetched.find(IntOf(*dynamic_info_, "CODIGO_VEIC_ALARMES_TEMP"));
      if (owner != fetched.end())
        owner->second->GetInformacoes_Dinamicas().Add(
            dynamic_info_->FieldByName("INFORMACAO").AsString());
    }
    dynamic_info_->Close();
  }
  read.alarms = lista.size() - before;
  return read;
}

// Works in two transactions, so that a failed fetch does not undo driver alarms already committed.
// The answer is the total the procedure reported, not the number of alarms appended, and stays 0
// when no total row came.
int FirebirdAlarmStore::ProcessarAlarmesNovos(std::deque<TAvisoNovosAlarmes>& lista) {
  // Names the stage for the error log in the catch block, so it has to be set before the stage it
  // describes.
  std::string step = "Inicio";
  int total = 0;
  log_.InicioProcedimento("ProcessarAlarmesNovos");
  try {
    const auto now = settings_.clock->SteadyNow();
    // Empty before the first run, so the driver procedure runs at once in the first call and
    // afterwards only when its interval has passed.
    if (!next_driver_run_ || now > *next_driver_run_) {
      step = "IniciarTransacaoMotorista";
      Begin();
      log_.Adicionar("Processar Alarmes Motoristas");
      const auto started = settings_.clock->SteadyNow();
      driver_alarms_->ParamByName("TIMEOUT").SetInteger(settings_.driver_days);
      driver_alarms_->ExecQuery();
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
          settings_.clock->SteadyNow() - started);
      log_.Adicionar(fmt::format("Processar Alarmes Motoristas: {} ms", took.count()));
      // Counted from the time taken at the start of the call, so the procedure's own duration is
      // part of the interval. When the procedure throws, this line is not reached and the run
      // stays due.
      next_driver_run_ = now + settings_.driver_interval;
      step = "CommitTransacaoMotorista";
      transaction_->Commit();
    }
    step = "IniciarTransacao";
    Begin();
    log_.Adicionar("qryAlarmesVeiculo.Open");
    const auto started = settings_.clock->SteadyNow();
    step = "Correndo qryAlarmesVeiculo";
    const RawAlarmRead read = ReadRawAlarms(*new_alarms_, lista, "ProcessarAlarmesNovos");
    total = read.total;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        settings_.clock->SteadyNow() - started);
    log_.Adicionar(fmt::format("Total de Registros [{}] - Total carregado pela procedure [{}] em {} ms",
                               read.alarms, read.rows, took.count()));
    step = "Comitando Transação";
    transaction_->Commit();
  } catch (const std::exception& e) {
    log_.AdicionarErroCritico(e, "ProcessarAlarmesNovos." + step, false);
    log_.Adicionar("ProcessarAlarmesNovos.Rollback transaction");
    // Undoes the open transaction only. Alarms appended to `lista` before the failure are still in
    // it when the exception reaches the caller.
    Rollback();
    log_.TerminoProcedimento();
    throw;
  }
  log_.TerminoProcedimento();
  return total;
}

// Replaces the list instead of adding to it: the pending query returns each row still in the
// table, including those the list held already, so appending would double them.
void FirebirdAlarmStore::RecriarListaAlarmeTemp(std::deque<TAvisoNovosAlarmes>& lista) {
  lista.clear();
  log_.InicioProcedimento("RecriarListaAlarmeTemp");
  try {
    Begin();
    // Built after Begin() and local to the try block: when something throws, it is destroyed
    // before the rollback in the handler runs.
    Query pending(database_, transaction_.get(), kPendingRawAlarms);
    log_.Adicionar("Adicionando Alarmes Encontrados");
    // The answer is not needed here, as this query has no total row and the caller gets only the
    // list.
    ReadRawAlarms(pending, lista, "RecriarListaAlarmeTemp");
    transaction_->Commit();
  } catch (...) {
    Rollback();
    // A half-read list would pass for the full one, so a failure leaves it empty and the exception
    // tells the caller why.
    lista.clear();
    log_.TerminoProcedimento();
    throw;
  }
  log_.TerminoProcedimento();
}

}  // namespace quorvel::processes
