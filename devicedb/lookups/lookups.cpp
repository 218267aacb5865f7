/*
 * Answers three questions from the database: how a device command ended, which serial numbers a
 * device type has, and which vehicle and operation belong to a serial. The first two share
 * status_mutex_ and download_transaction_; the third has its own transaction and keeps its finds
 * in vehicle_macros_ behind macros_semaphore_. Each lookup takes its own lock first and
 * database_mutex_ second, an order that must be kept to avoid deadlock. Transactions and queries
 * are created on first use and then reused.
 */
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
constexpr const char* kSqlSerialNumbers =
    "SELECT DISTINCT D.NUMERO_SERIE FROM DISPOSITIVOS D "
    "JOIN TIPOS_DISPOSITIVOS TD ON D.CODIGOTIPODISPOSITIVO = TD.CODIGO "
    "WHERE D.APAGADO = 'F' AND TD.IDENTIFICADOR = :IDENTIFICADOR AND D.NUMERO_SERIE STARTING WITH "
    "'A00'";
// D1 is the device found by the serial and D a device tied to it through VD.CODIGOAVLS, so the
// device code and identifier are D's. The joins are inner: one missing link, such as a vehicle
// without a control group, yields no row. When several devices match, FIRST 1 with the ORDER BY
// takes the lowest D.CODIGO.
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

// Accepts null because a failure can come before the query exists. Swallowing errors keeps a
// failing Close in a catch block from skipping the rollback after it.
void CloseQuery(fb::Query* q) {
  if (q == nullptr) return;
  try {
    q->Close();
  } catch (...) {
    // Closing a cursor of a lost connection changes nothing.
  }
}

}  // namespace

MainLookups::MainLookups(fb::Database& database, std::mutex& database_mutex,
                         common::TQuorvelLogger& log, platform::Clock& clock)
    : database_(database),
      database_mutex_(database_mutex),
      log_(log),
      macros_semaphore_("ListaMacrosVeiculo", common::TQuorvelSemaphore::kSemLimite, clock) {}

MainLookups::~MainLookups() {
  // Queries go first: they were built with raw pointers to these transactions and must not outlive
  // them.
  status_query_.reset();
  serial_numbers_query_.reset();
  macro_query_.reset();
  common::ReverterTransacao(download_transaction_.get());
  common::ReverterTransacao(macro_transaction_.get());
}

void MainLookups::EnsureTransaction(std::unique_ptr<fb::Transaction>& transaction,
                                    const std::string& name) {
  // The first caller's name sticks, so the shared download transaction is named by whichever of
  // its two lookups runs first.
  if (!transaction) transaction = common::CriarConexao(name, &database_);
}

// Returns 0 if a row has a STATUS other than X or F; otherwise the last row decides, 1 when its
// RESULTADO is empty and 2 when it is filled. Rows (F, empty), (X, text) give 2, and the reverse
// order gives 1. No rows, or an error before the first one, leaves the starting value 2.
int MainLookups::StatusComandoBaixa(int code, int device_code, const std::string& command_type) {
  std::lock_guard lock(status_mutex_);
  std::lock_guard database(database_mutex_);
  int result = 2;
  std::string step;
  try {
    // step names the stage about to run, so the log line in the catch block tells which one
    // failed.
    step = "Criar nova conexão";
    EnsureTransaction(download_transaction_, "StatusComandoBaixa");
    step = "IniciarTransacao";
    if (!download_transaction_->InTransaction()) download_transaction_->Start();
    step = "Criar qryGetStatusComandoFirmware";
    if (!status_query_)
      status_query_ =
          std::make_unique<fb::DataSet>(nullptr, download_transaction_.get(), kSqlStatus);
    step = "Parametrizar";
    status_query_->ParamByName("CODIGO").SetInteger(code);
    status_query_->ParamByName("AVLS").SetInteger(device_code);
    status_query_->ParamByName("TIPO_COMANDO").SetString(command_type);
    step = "Abrir";
    status_query_->Open();
    step = "Verificar Resultado";
    for (; !status_query_->Eof(); status_query_->Next()) {
      const std::string status = status_query_->FieldByName("STATUS").AsString();
      if (status != "X" && status != "F") {
        result = 0;
        break;
      }
      result = status_query_->FieldByName("RESULTADO").AsString().empty() ? 1 : 2;
    }
    status_query_->Close();
    // Ends the transaction but keeps the object; the next call sees InTransaction false and starts
    // it again.
    download_transaction_->Commit();
  } catch (const std::exception& e) {
    log_.AdicionarErroCritico(e, "StatusComandoBaixa.TdmPrincipal.StatusComandoBaixa." + step,
                              true);
    CloseQuery(status_query_.get());
    common::ReverterTransacao(download_transaction_.get());
  }
  CloseQuery(status_query_.get());
  return result;
}

// Errors are logged, not thrown, and the rows read before one are still returned. An empty list
// can therefore mean no match or a failure, which only the log tells apart.
std::vector<std::string> MainLookups::ListaNumeroSerieAVL(const std::string& identifier) {
  std::lock_guard lock(status_mutex_);
  std::lock_guard database(database_mutex_);
  std::vector<std::string> list;
  auto step = [this](const char* name) {
    log_.Adicionar(std::string("ListaNumeroSerieAVL.") + name, false, common::TLogLevel::stDebug);
  };
  try {
    step("Criar nova conexão");
    EnsureTransaction(download_transaction_, "ListaNumeroSerieAVL");
    step("Iniciar Transação");
    if (!download_transaction_->InTransaction()) download_transaction_->Start();
    if (!serial_numbers_query_) {
      step("Criar DataSet");
      serial_numbers_query_ =
          std::make_unique<fb::DataSet>(nullptr, download_transaction_.get(), kSqlSerialNumbers);
    } else {
      step("Limpar Parametros");
      // The query survives from an earlier call, so its old parameter values are dropped before
      // the new one is set.
      serial_numbers_query_->ClearParams();
    }
    step("Parametrizar e Abrir");
    serial_numbers_query_->ParamByName("IDENTIFICADOR").SetString(identifier);
    serial_numbers_query_->Open();
    step("Montar Lista");
    for (; !serial_numbers_query_->Eof(); serial_numbers_query_->Next())
      list.push_back(serial_numbers_query_->FieldByName("NUMERO_SERIE").AsString());
    serial_numbers_query_->Close();
    step("Commit");
    download_transaction_->Commit();
  } catch (const std::exception& e) {
    CloseQuery(serial_numbers_query_.get());
    common::ReverterTransacao(download_transaction_.get());
    log_.AdicionarErroCritico(e, "ListaNumeroSerieAVL", true);
  }
  CloseQuery(serial_numbers_query_.get());
  return list;
}

// Searches vehicle_macros_ and goes to the database only on a miss. A found vehicle is kept until
// ClearVehicleMacros, so changes in the tables stay unseen until then. An unknown serial is not
// remembered: it returns a default TMacros_Veiculo and is queried again next time.
TMacros_Veiculo MainLookups::BuscaVeiculoMacro(const std::string& serial) {
  TMacros_Veiculo result;
  common::SemaphoreGuard guard(macros_semaphore_);
  log_.AdicionarFmt(false, common::TLogLevel::stDebug, "TdmPrincipal.BuscaVeiculoMacro = {}",
                    serial);
  for (const TMacros_Veiculo& item : vehicle_macros_) {
    if (item.NumeroSerie == serial) return item;
  }
  // Taken only after the cache search, so a hit does not wait for other database work.
  std::lock_guard database(database_mutex_);
  try {
    EnsureTransaction(macro_transaction_, "BuscaVeiculoMacro");
    if (!macro_transaction_->InTransaction()) macro_transaction_->Start();
    if (!macro_query_)
      macro_query_ = std::make_unique<fb::DataSet>(nullptr, macro_transaction_.get(), kSqlMacro);
    macro_query_->ParamByName("NUMERO_SERIE").SetString(serial);
    macro_query_->Open();
    if (!macro_query_->Eof()) {
      TMacros_Veiculo item;
      item.NumeroSerie = macro_query_->FieldByName("NUMERO_SERIE_AVL").AsString();
      item.CodigoDispositivo = macro_query_->FieldByName("CODIGO_DISPOSITIVO").AsInteger();
      item.CodigoVeiculo = macro_query_->FieldByName("CODIGOVEICULO").AsInteger();
      item.CodigoOperacao = macro_query_->FieldByName("CODIGO_OPERACAO").AsInteger();
      item.IdentificadorDispositivo =
          macro_query_->FieldByName("IDENTIFICADOR_DISPOSITIVO").AsString();
      vehicle_macros_.push_back(item);
      result = item;
    }
    macro_query_->Close();
    macro_transaction_->Commit();
  } catch (const std::exception& e) {
    log_.AdicionarErroCritico(e, "TdmPrincipal.BuscaVeiculoMacro", true);
    CloseQuery(macro_query_.get());
    common::ReverterTransacao(macro_transaction_.get());
  }
  CloseQuery(macro_query_.get());
  return result;
}

// Makes the next lookup of each serial read the tables again; the guard keeps to the rule that
// vehicle_macros_ is touched only under macros_semaphore_.
void MainLookups::ClearVehicleMacros() {
  common::SemaphoreGuard guard(macros_semaphore_);
  vehicle_macros_.clear();
}

std::size_t MainLookups::VehicleMacroCount() {
  common::SemaphoreGuard guard(macros_semaphore_);
  return vehicle_macros_.size();
}

}  // namespace quorvel::devicedb
