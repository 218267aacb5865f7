#include "devicedb/lookups/lookups.h"

#include <fmt/format.h>

#include "common/db/funcoes_comuns_db.h"

namespace quorvel::devicedb {

namespace fb = platform::firebird;

namespace {

// "The last row decides": the rows are taken in code order.
constexpr const char* kSqlStatus =
    "SELECT STATUS, RESULTADO FROM COMANDOS_DISPOSITIVOS WHERE CODIGO >= :CODIGO "
    "AND CODIGODISPOSITIVO = :AVLS AND RESPOSTACOMANDO = :TIPO_COMANDO ORDER BY CODIGO";
constexpr const char* kSqlNumerosSerie =
    "SELECT DISTINCT D.NUMERO_SERIE FROM DISPOSITIVOS D "
    "JOIN TIPOS_DISPOSITIVOS TD ON D.CODIGOTIPODISPOSITIVO = TD.CODIGO "
    "WHERE D.APAGADO = 'F' AND TD.IDENTIFICADOR = :IDENTIFICADOR AND D.NUMERO_SERIE STARTING WITH 'A00'";
constexpr const char* kSqlMacro =
    "SELECT FIRST 1 D1.NUMERO_SERIE AS NUMERO_SERIE_AVL, D.NUMERO_SERIE AS NUMERO_SERIE_MOBILE, "
    "D.CODIGO AS CODIGO_DISPOSITIVO, VD.CODIGOVEICULO, TD.IDENTIFICADOR AS IDENTIFICADOR_DISPOSITIVO, "
    "T.IDENTIFICADOR AS IDENTIFICADOR_TECNOLOGIA, OT.CODIGOOPERACOES AS CODIGO_OPERACAO "
    "FROM DISPOSITIVOS D "
    "JOIN VEICULOS_DISPOSITIVOS VD ON VD.CODIGODISPOSITIVO = D.CODIGO AND VD.REMOVIDO = 'F' "
    "JOIN DISPOSITIVOS D1 ON D1.CODIGO = VD.CODIGOAVLS AND D1.APAGADO = 'F' "
    "JOIN TIPOS_DISPOSITIVOS TD ON TD.CODIGO = D.CODIGOTIPODISPOSITIVO "
    "JOIN TECNOLOGIAS T ON T.CODIGO = TD.CODIGOTECNOLOGIA "
    "JOIN GRUPOSCONTROLE_VEICULOS GCV ON GCV.CODIGOVEICULO = VD.CODIGOVEICULO "
    "JOIN OPERACOES_TECNOLOGIA OT ON OT.CODIGO = GCV.CODIGOOPERACOES "
    "WHERE D.APAGADO = 'F' AND D1.NUMERO_SERIE = :NUMERO_SERIE ORDER BY D.CODIGO";

void Fechar(fb::Query* q) {
  if (q == nullptr) return;
  try {
    q->Close();
  } catch (...) {
    // Closing a cursor of a lost connection changes nothing.
  }
}

}  // namespace

ConsultasPrincipal::ConsultasPrincipal(fb::Database& banco, std::mutex& banco_mutex,
                                       common::TQuorvelLogger& log,
                                       platform::Clock& clock)
    : banco_(banco),
      banco_mutex_(banco_mutex),
      log_(log),
      semaforo_macros_("ListaMacrosVeiculo", common::TQuorvelSemaphore::kSemLimite, clock) {}

ConsultasPrincipal::~ConsultasPrincipal() {
  qry_status_.reset();
  qry_numeros_serie_.reset();
  qry_macro_.reset();
  common::ReverterTransacao(transacao_baixa_.get());
  common::ReverterTransacao(transacao_macro_.get());
}

void ConsultasPrincipal::GarantirTransacao(std::unique_ptr<fb::Transaction>& transacao,
                                           const std::string& nome) {
  if (!transacao) transacao = common::CriarConexao(nome, &banco_);
}

int ConsultasPrincipal::StatusComandoBaixa(int codigo, int codigo_dispositivo,
                                           const std::string& tipo_comando) {
  std::lock_guard lock(status_mutex_);
  std::lock_guard banco(banco_mutex_);
  int resultado = 2;
  std::string passo;
  try {
    passo = "Criar nova conexão";
    GarantirTransacao(transacao_baixa_, "StatusComandoBaixa");
    passo = "IniciarTransacao";
    if (!transacao_baixa_->InTransaction()) transacao_baixa_->Start();
    passo = "Criar qryGetStatusComandoFirmware";
    if (!qry_status_) qry_status_ = std::make_unique<fb::DataSet>(nullptr, transacao_baixa_.get(), kSqlStatus);
    passo = "Parametrizar";
    qry_status_->ParamByName("CODIGO").SetInteger(codigo);
    qry_status_->ParamByName("AVLS").SetInteger(codigo_dispositivo);
    qry_status_->ParamByName("TIPO_COMANDO").SetString(tipo_comando);
    passo = "Abrir";
    qry_status_->Open();
    passo = "Verificar Resultado";
    for (; !qry_status_->Eof(); qry_status_->Next()) {
      const std::string status = qry_status_->FieldByName("STATUS").AsString();
      if (status != "X" && status != "F") {
        resultado = 0;
        break;
      }
      resultado = qry_status_->FieldByName("RESULTADO").AsString().empty() ? 1 : 2;
    }
    qry_status_->Close();
    transacao_baixa_->Commit();
  } catch (const std::exception& e) {
    log_.AdicionarErroCritico(e, "StatusComandoBaixa.TdmPrincipal.StatusComandoBaixa." + passo, true);
    Fechar(qry_status_.get());
    common::ReverterTransacao(transacao_baixa_.get());
  }
  Fechar(qry_status_.get());
  return resultado;
}

std::vector<std::string> ConsultasPrincipal::ListaNumeroSerieAVL(const std::string& identificador) {
  std::lock_guard lock(status_mutex_);
  std::lock_guard banco(banco_mutex_);
  std::vector<std::string> lista;
  auto passo = [this](const char* nome) {
    log_.Adicionar(std::string("ListaNumeroSerieAVL.") + nome, false, common::TLogLevel::stDebug);
  };
  try {
    passo("Criar nova conexão");
    GarantirTransacao(transacao_baixa_, "ListaNumeroSerieAVL");
    passo("Iniciar Transação");
    if (!transacao_baixa_->InTransaction()) transacao_baixa_->Start();
    if (!qry_numeros_serie_) {
      passo("Criar DataSet");
      qry_numeros_serie_ = std::make_unique<fb::DataSet>(nullptr, transacao_baixa_.get(), kSqlNumerosSerie);
    } else {
      passo("Limpar Parametros");
      qry_numeros_serie_->ClearParams();
    }
    passo("Parametrizar e Abrir");
    qry_numeros_serie_->ParamByName("IDENTIFICADOR").SetString(identificador);
    qry_numeros_serie_->Open();
    passo("Montar Lista");
    for (; !qry_numeros_serie_->Eof(); qry_numeros_serie_->Next())
      lista.push_back(qry_numeros_serie_->FieldByName("NUMERO_SERIE").AsString());
    qry_numeros_serie_->Close();
    passo("Commit");
    transacao_baixa_->Commit();
  } catch (const std::exception& e) {
    Fechar(qry_numeros_serie_.get());
    common::ReverterTransacao(transacao_baixa_.get());
    log_.AdicionarErroCritico(e, "ListaNumeroSerieAVL", true);
  }
  Fechar(qry_numeros_serie_.get());
  return lista;
}

TMacros_Veiculo ConsultasPrincipal::BuscaVeiculoMacro(const std::string& numero_serie) {
  TMacros_Veiculo resultado;
  common::SemaphoreGuard guarda(semaforo_macros_);
  log_.AdicionarFmt(false, common::TLogLevel::stDebug, "TdmPrincipal.BuscaVeiculoMacro = {}",
                    numero_serie);
  for (const TMacros_Veiculo& item : lista_macros_veiculo_) {
    if (item.NumeroSerie == numero_serie) return item;
  }
  std::lock_guard banco(banco_mutex_);
  try {
    GarantirTransacao(transacao_macro_, "BuscaVeiculoMacro");
    if (!transacao_macro_->InTransaction()) transacao_macro_->Start();
    if (!qry_macro_) qry_macro_ = std::make_unique<fb::DataSet>(nullptr, transacao_macro_.get(), kSqlMacro);
    qry_macro_->ParamByName("NUMERO_SERIE").SetString(numero_serie);
    qry_macro_->Open();
    if (!qry_macro_->Eof()) {
      TMacros_Veiculo item;
      item.NumeroSerie = qry_macro_->FieldByName("NUMERO_SERIE_AVL").AsString();
      item.CodigoDispositivo = qry_macro_->FieldByName("CODIGO_DISPOSITIVO").AsInteger();
      item.CodigoVeiculo = qry_macro_->FieldByName("CODIGOVEICULO").AsInteger();
      item.CodigoOperacao = qry_macro_->FieldByName("CODIGO_OPERACAO").AsInteger();
      item.IdentificadorDispositivo = qry_macro_->FieldByName("IDENTIFICADOR_DISPOSITIVO").AsString();
      lista_macros_veiculo_.push_back(item);
      resultado = item;
    }
    qry_macro_->Close();
    transacao_macro_->Commit();
  } catch (const std::exception& e) {
    log_.AdicionarErroCritico(e, "TdmPrincipal.BuscaVeiculoMacro", true);
    Fechar(qry_macro_.get());
    common::ReverterTransacao(transacao_macro_.get());
  }
  Fechar(qry_macro_.get());
  return resultado;
}

void ConsultasPrincipal::EsvaziarMacrosVeiculo() {
  common::SemaphoreGuard guarda(semaforo_macros_);
  lista_macros_veiculo_.clear();
}

std::size_t ConsultasPrincipal::TamanhoMacrosVeiculo() {
  common::SemaphoreGuard guarda(semaforo_macros_);
  return lista_macros_veiculo_.size();
}

}  // namespace quorvel::devicedb
