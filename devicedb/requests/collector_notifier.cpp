#include "devicedb/requests/collector_notifier.h"

#include "common/db/funcoes_comuns_db.h"
#include "devicedb/requests/notifications.h"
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
constexpr const char* kSqlBloco =
    "SELECT GEN_ID(GEN_TABELAS_BUFFER_PROCESSOS, COALESCE(:QUANTIDADE, 0)) AS CODIGO FROM RDB$DATABASE";

}  // namespace

void NotificadorColetor::DefinirConexaoBuffer(std::unique_ptr<fb::Transaction> transacao) {
  std::lock_guard lock(mutex_);
  conexao_buffer_ = std::move(transacao);
}

bool NotificadorColetor::TemConexaoBuffer() {
  std::lock_guard lock(mutex_);
  return conexao_buffer_ != nullptr;
}

void NotificadorColetor::LiberarConexaoBuffer() {
  std::lock_guard lock(mutex_);
  common::ReverterTransacao(conexao_buffer_.get());
  conexao_buffer_.reset();
}

void NotificadorColetor::NotificarEventosColetor(ListaNotificacaoColetor& eventos) {
  std::lock_guard lock(mutex_);
  std::exception_ptr erro_preparo;
  if (conexao_buffer_ && eventos.GetCount() > 0) {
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
        bloco.ParamByName("QUANTIDADE").SetInteger(eventos.GetCount());
        bloco.Open();
        const int64_t ultimo = bloco.FieldByName("CODIGO").AsInt64();
        bloco.Close();
        int64_t proximo = ultimo - eventos.GetCount() + 1;
        t.CommitRetaining();
        for (int i = 0; i < eventos.GetCount(); ++i) {
          TNotificacaoColetor& e = eventos[i];
          inserir->Close();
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
        if (t.InTransaction()) t.Commit();
      } catch (const std::exception& e) {
        common::ReverterTransacao(&t);
        log_.AdicionarErroCritico(e, "NotificarEventosColetor", true);
      }
      try {
        inserir->Close();
      } catch (...) {
        // The statement goes with the call either way.
      }
    }
  }
  SolicitarInformacao(broker_, "", kServidorProcessos, "NotificarEventosColetor", eventos);
  if (erro_preparo) std::rethrow_exception(erro_preparo);
}

}  // namespace quorvel::devicedb
