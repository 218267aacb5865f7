/*
 * Stores collector events in a buffer table and announces them to the process server as one JSON
 * list. NotificarEventosColetor reserves a block of keys, writes them into the caller's events,
 * inserts the rows in one transaction and then sends the list, so the message shows the new keys.
 * The buffer transaction is handed in from outside; without one, or with no events, storing is
 * skipped and only the message goes out. One mutex covers the whole call as well as setting and
 * releasing the transaction, so it cannot be replaced while in use.
 */
#include "devicedb/notificador_coletor.h"

#include <nlohmann/json.hpp>

#include "devicedb/database_functions.h"
#include "devicedb/notificacoes.h"
#include "platform/firebird/query.h"

namespace quorvel::devicedb {

namespace fb = platform::firebird;

namespace {

constexpr const char* kSqlInserir =
    "INSERT INTO TABELAS_BUFFER_PROCESSOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, DATAHORA, "
    "LATITUDE, LONGITUDE, CODIGOFUNCAO, CODIGOCAMPO, CODIGOVALORVALIDO, TEMPOSLA, MATRICULA, SETOR, "
    "CODIGOTR, VALOR, CODIGO_OS, TIPO_FUNCAO, CODIGO_DISPOSITIVO_MOBILE) VALUES (:CODIGO, "
    ":CODIGOVEICULO, :CODIGODISPOSITIVO, :DATAHORA, :LATITUDE, :LONGITUDE, :CODIGOFUNCAO, "
    ":CODIGOCAMPO, :CODIGOVALORVALIDO, :TEMPOSLA, :MATRICULA, :SETOR, :CODIGOTR, :VALOR, :CODIGO_OS, "
    ":TIPO_FUNCAO, :CODIGO_DISPOSITIVO_MOBILE)";
// GEN_ID raises the generator by the given amount and returns its new value, which is the last key
// of the reserved block.
constexpr const char* kSqlBloco =
    "SELECT GEN_ID(GEN_TABELAS_BUFFER_PROCESSOS, COALESCE(:QUANTIDADE, 0)) AS CODIGO FROM RDB$DATABASE";

}  // namespace

// The ordered JSON type keeps the fields in the order they are assigned here; an empty list gives
// "[]".
std::string ListaNotificacaoColetorJson(const std::vector<TNotificacaoColetor>& eventos) {
  nlohmann::ordered_json lista = nlohmann::ordered_json::array();
  for (const TNotificacaoColetor& e : eventos) {
    nlohmann::ordered_json j;
    j["Codigo"] = e.Codigo;
    j["CodigoVeiculo"] = e.CodigoVeiculo;
    j["CodigoDispositivo"] = e.CodigoDispositivo;
    j["CodigoFuncao"] = e.CodigoFuncao;
    j["CodigoCampo"] = e.CodigoCampo;
    j["CodigoValorValido"] = e.CodigoValorValido;
    j["CodigoTR"] = e.CodigoTR;
    j["TipoFuncao"] = e.TipoFuncao;
    j["CodigoMobile"] = e.CodigoMobile;
    j["Latitude"] = e.Latitude;
    j["Longitude"] = e.Longitude;
    j["DataHora"] = e.DataHora.Value();
    j["DataHoraAgendamento"] = e.DataHoraAgendamento.Value();
    j["DataHoraGMT"] = e.DataHoraGMT.Value();
    j["TempoSLA"] = e.TempoSLA.Value();
    j["Matricula"] = e.Matricula;
    j["Setor"] = e.Setor;
    j["Valor"] = e.Valor;
    j["CodigoOS"] = e.CodigoOS;
    j["SerieMobile"] = e.SerieMobile;
    j["Status"] = e.Status;
    lista.push_back(std::move(j));
  }
  // Writes one compact line. The replace handler puts the Unicode replacement character in place
  // of invalid UTF-8, where the default handler would throw and stop the announcement.
  return lista.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void NotificadorColetor::DefinirConexaoBuffer(std::unique_ptr<fb::Transaction> transacao) {
  std::lock_guard lock(mutex_);
  conexao_buffer_ = std::move(transacao);
}

bool NotificadorColetor::TemConexaoBuffer() {
  std::lock_guard lock(mutex_);
  return conexao_buffer_ != nullptr;
}

// Waits for a running notification through the shared mutex, then rolls back before the
// transaction is destroyed.
void NotificadorColetor::LiberarConexaoBuffer() {
  std::lock_guard lock(mutex_);
  ReverterTransacao(conexao_buffer_.get());
  conexao_buffer_.reset();
}

// Takes the object's mutex first and the connection's mutex second; other code that needs both
// must keep this order to avoid a deadlock.
void NotificadorColetor::NotificarEventosColetor(std::vector<TNotificacaoColetor>& eventos) {
  std::lock_guard lock(mutex_);
  // Holds a failure to create the insert statement until the announcement has gone out. The caller
  // then receives that exception, whereas a standard exception while storing is only logged.
  std::exception_ptr erro_preparo;
  if (conexao_buffer_ && !eventos.empty()) {
    // Held for the database work alone: the block ends before the broker is called, so sending
    // does not block other users of the connection.
    std::lock_guard banco(banco_mutex_);
    std::unique_ptr<fb::Query> inserir;
    try {
      inserir = std::make_unique<fb::Query>(nullptr, conexao_buffer_.get(), kSqlInserir);
    } catch (...) {
      erro_preparo = std::current_exception();
    }
    if (inserir) {
      fb::Transaction& t = *conexao_buffer_;
      try {
        if (!t.InTransaction()) t.Start();
        fb::DataSet bloco(nullptr, &t, kSqlBloco);
        bloco.ParamByName("QUANTIDADE").SetInteger(static_cast<int32_t>(eventos.size()));
        bloco.Open();
        const int64_t ultimo = bloco.FieldByName("CODIGO").AsInt64();
        bloco.Close();
        // Steps back from the last key to the first: with 5 events and a returned value of 105,
        // 105 - 5 + 1 gives 101, and the events get 101 to 105.
        int64_t proximo = ultimo - static_cast<int64_t>(eventos.size()) + 1;
        // Commits the key reservation but keeps the transaction open for the inserts. Generator
        // values are not undone by a rollback, so a failed batch leaves a gap in the keys rather
        // than reusing them.
        t.CommitRetaining();
        for (TNotificacaoColetor& e : eventos) {
          inserir->Close();
          // Written into the caller's event, not a copy, because the JSON below is built from the
          // same list.
          e.Codigo = static_cast<int32_t>(proximo++);
          inserir->ParamByName("CODIGO").SetInteger(e.Codigo);
          inserir->ParamByName("CODIGOVEICULO").SetInteger(e.CodigoVeiculo);
          inserir->ParamByName("CODIGODISPOSITIVO").SetInteger(e.CodigoDispositivo);
          inserir->ParamByName("DATAHORA").SetDateTime(e.DataHora);
          inserir->ParamByName("LATITUDE").SetInteger(e.Latitude);
          inserir->ParamByName("LONGITUDE").SetInteger(e.Longitude);
          inserir->ParamByName("CODIGOFUNCAO").SetInteger(e.CodigoFuncao);
          inserir->ParamByName("CODIGOCAMPO").SetInteger(e.CodigoCampo);
          inserir->ParamByName("CODIGOVALORVALIDO").SetInteger(e.CodigoValorValido);
          inserir->ParamByName("TEMPOSLA").SetDateTime(e.TempoSLA);
          inserir->ParamByName("MATRICULA").SetString(e.Matricula);
          inserir->ParamByName("SETOR").SetString(e.Setor);
          inserir->ParamByName("CODIGOTR").SetInteger(e.CodigoTR);
          inserir->ParamByName("VALOR").SetString(e.Valor);
          inserir->ParamByName("CODIGO_OS").SetString(e.CodigoOS);
          inserir->ParamByName("TIPO_FUNCAO").SetInteger(e.TipoFuncao);
          inserir->ParamByName("CODIGO_DISPOSITIVO_MOBILE").SetInteger(e.CodigoMobile);
          inserir->ExecQuery();
        }
        // One commit for the whole batch: a failure at any insert rolls back the rows before it
        // too.
        if (t.InTransaction()) t.Commit();
      } catch (const std::exception& e) {
        ReverterTransacao(&t);
        log_.AdicionarErroCritico(e, "NotificarEventosColetor", true);
      }
      try {
        inserir->Close();
      } catch (...) {
        // The statement goes with the call either way.
      }
    }
  }
  // Still under the object's mutex, so messages are handed over in the order the batches were
  // stored. An empty list is announced as well.
  SolicitarInformacaoLista(broker_, "", kServidorProcessos, "NotificarEventosColetor",
                           ListaNotificacaoColetorJson(eventos));
  if (erro_preparo) std::rethrow_exception(erro_preparo);
}

}  // namespace quorvel::devicedb
