/*
 * Numbers and stores a batch of collector events in one database transaction, then announces the
 * batch to the process server. The keys are written back into the caller's list during storing, so
 * storing has to come before the announcement. The buffer transaction is set, tested, released and
 * used under one mutex, so it cannot vanish in the middle of a batch. With no buffer transaction
 * or an empty list the database step is skipped and the announcement is still sent.
 */
#include "devicedb/requests/collector_notifier.h"

#include "common/db/funcoes_comuns_db.h"
#include "devicedb/requests/notifications.h"
#include "platform/firebird/query.h"

namespace quorvel::devicedb {

namespace fb = platform::firebird;

namespace {

constexpr const char* kSqlInsert =
    "INSERT INTO TABELAS_BUFFER_PROCESSOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, DATAHORA, "
    "LATITUDE, LONGITUDE, CODIGOFUNCAO, CODIGOCAMPO, CODIGOVALORVALIDO, TEMPOSLA, MATRICULA, "
    "SETOR, "
    "CODIGOTR, VALOR, CODIGO_OS, TIPO_FUNCAO, CODIGO_DISPOSITIVO_MOBILE) VALUES (:CODIGO, "
    ":CODIGOVEICULO, :CODIGODISPOSITIVO, :DATAHORA, :LATITUDE, :LONGITUDE, :CODIGOFUNCAO, "
    ":CODIGOCAMPO, :CODIGOVALORVALIDO, :TEMPOSLA, :MATRICULA, :SETOR, :CODIGOTR, :VALOR, "
    ":CODIGO_OS, "
    ":TIPO_FUNCAO, :CODIGO_DISPOSITIVO_MOBILE)";
// RDB$DATABASE holds one row, so GEN_ID runs once per query. It moves the generator on by the
// batch size and returns the new value, which is the last key of the block.
constexpr const char* kSqlKeyBlock =
    "SELECT GEN_ID(GEN_TABELAS_BUFFER_PROCESSOS, COALESCE(:QUANTIDADE, 0)) AS CODIGO FROM "
    "RDB$DATABASE";

}  // namespace

void CollectorNotifier::SetBufferConnection(std::unique_ptr<fb::Transaction> transaction) {
  std::lock_guard lock(mutex_);
  buffer_connection_ = std::move(transaction);
}

bool CollectorNotifier::HasBufferConnection() {
  std::lock_guard lock(mutex_);
  return buffer_connection_ != nullptr;
}

void CollectorNotifier::ReleaseBufferConnection() {
  std::lock_guard lock(mutex_);
  // ReverterTransacao runs while the object still exists. After the reset, later batches skip
  // storing but are still announced.
  common::ReverterTransacao(buffer_connection_.get());
  buffer_connection_.reset();
}

void CollectorNotifier::NotificarEventosColetor(ListaNotificacaoColetor& events) {
  std::lock_guard lock(mutex_);
  std::exception_ptr prepare_error;
  if (buffer_connection_ && events.GetCount() > 0) {
    std::lock_guard database(database_mutex_);
    std::unique_ptr<fb::Query> insert;
    try {
      insert = std::make_unique<fb::Query>(nullptr, buffer_connection_.get(), kSqlInsert);
    } catch (...) {
      // Kept rather than thrown here, so that the announcement goes out first; the caller gets the
      // exception at the end.
      prepare_error = std::current_exception();
    }
    if (insert) {
      fb::Transaction& t = *buffer_connection_;
      try {
        if (!t.InTransaction()) t.Start();
        fb::DataSet block(nullptr, &t, kSqlKeyBlock);
        block.ParamByName("QUANTIDADE").SetInteger(events.GetCount());
        block.Open();
        const int64_t last = block.FieldByName("CODIGO").AsInt64();
        block.Close();
        // With the generator at 100 and 3 events, GEN_ID gives 103, so the keys run from 103 - 3 +
        // 1 = 101 to 103.
        int64_t next = last - events.GetCount() + 1;
        // Firebird generators do not roll back, so a batch that fails after this leaves a gap in
        // the keys, not duplicates.
        t.CommitRetaining();
        for (int i = 0; i < events.GetCount(); ++i) {
          TNotificacaoColetor& e = events[i];
          insert->Close();
          e.Codigo = static_cast<int32_t>(next++);
          insert->ParamByName("CODIGO").SetInteger(e.Codigo);
          insert->ParamByName("CODIGOVEICULO").SetInteger(e.CodigoVeiculo);
          insert->ParamByName("CODIGODISPOSITIVO").SetInteger(e.CodigoDispositivo);
          insert->ParamByName("DATAHORA").SetDateTime(e.DataHora);
          insert->ParamByName("LATITUDE").SetInteger(e.Latitude);
          insert->ParamByName("LONGITUDE").SetInteger(e.Longitude);
          insert->ParamByName("CODIGOFUNCAO").SetInteger(e.CodigoFuncao);
          insert->ParamByName("CODIGOCAMPO").SetInteger(e.CodigoCampo);
          insert->ParamByName("CODIGOVALORVALIDO").SetInteger(e.CodigoValorValido);
          insert->ParamByName("TEMPOSLA").SetDateTime(e.TempoSLA);
          insert->ParamByName("MATRICULA").SetString(e.Matricula);
          insert->ParamByName("SETOR").SetString(e.Setor);
          insert->ParamByName("CODIGOTR").SetInteger(e.CodigoTR);
          insert->ParamByName("VALOR").SetString(e.Valor);
          insert->ParamByName("CODIGO_OS").SetString(e.CodigoOS);
          insert->ParamByName("TIPO_FUNCAO").SetInteger(e.TipoFuncao);
          insert->ParamByName("CODIGO_DISPOSITIVO_MOBILE").SetInteger(e.CodigoMobile);
          insert->ExecQuery();
        }
        // One commit covers the batch: a failure at an earlier insert leaves none of its rows
        // stored.
        if (t.InTransaction()) t.Commit();
      } catch (const std::exception& e) {
        common::ReverterTransacao(&t);
        log_.AdicionarErroCritico(e, "NotificarEventosColetor", true);
      }
      try {
        insert->Close();
      } catch (...) {
        // The statement goes with the call either way.
      }
    }
  }
  SolicitarInformacao(broker_, "", kProcessServer, "NotificarEventosColetor", events);
  if (prepare_error) std::rethrow_exception(prepare_error);
}

}  // namespace quorvel::devicedb
