/*
 * Prepares, binds, opens and clears database statements held in the caller's own variables. An
 * empty variable gets a new object tied to the database and transaction; a filled one is closed if
 * open and given the new SQL. OpenSelect builds on PrepareSelect, and both overloads of that share
 * one template. Preparation failures are logged, empty the variable and go on to the caller, while
 * the two clean-up methods turn them into false.
 */
#include "common/worker/worker_statements.h"

#include <fmt/format.h>

#include "common/log/quorvel_logger.h"
#include "platform/firebird/error.h"

namespace quorvel::common {

namespace fb = platform::firebird;

void WorkerStatements::Critical(const std::exception& e, const std::string& where) const {
  if (log_ != nullptr) log_->AdicionarErroCritico(e, where, true);
}

void WorkerStatements::CreateTransactionOnce(
    std::unique_ptr<fb::Transaction>& transaction,
    const std::function<std::unique_ptr<fb::Transaction>()>& make) const {
  if (!transaction) {
    transaction = make();
    return;
  }
  if (log_ != nullptr)
    log_->Adicionar("TRANSAÇÃO NÃO INICIALIZADA - VERIFICAR", true, TLogLevel::stError);
}

// Null or an already running transaction is left alone, so this can be called before each use.
void WorkerStatements::StartTransaction(fb::Transaction* transaction) {
  if (transaction != nullptr && !transaction->InTransaction()) transaction->Start();
}

void WorkerStatements::PrepareStatement(std::unique_ptr<fb::Query>& statement,
                                        fb::Transaction& transaction, const std::string& sql) const {
  // Set before each operation, so the log entry names the one that failed.
  std::string step;
  try {
    if (!statement) {
      step = "Criar DataSet";
      statement = std::make_unique<fb::Query>();
      step = "Atribuir DataBase";
      statement->SetDatabase(database_);
      step = "Atribuir Transação";
      // Bound only on creation: a reused statement keeps its first transaction, whatever a later
      // call passes.
      statement->SetTransaction(&transaction);
    } else if (statement->IsOpen()) {
      statement->Close();
      ClearParameters(statement.get());
    }
    step = "Atribuir SQL: True";
    statement->SetSql(sql);
  } catch (const std::exception& e) {
    Critical(e, fmt::format("SetParametrosConsulta(TFIBQuery).{} | <{}>", step, sql));
    // Database and transaction are set only for a new object, so emptying the variable makes the
    // next call build a complete one instead of reusing a half-prepared one.
    statement.reset();
    throw;
  }
}

template <class T>
void WorkerStatements::PrepareDataSet(std::unique_ptr<T>& select, fb::Transaction& transaction,
                                      const std::string& sql, Reuse reuse) const {
  std::string step;
  try {
    if (!select) {
      step = "Criar DataSet";
      select = std::make_unique<T>();
      step = "Atribuir DataBase";
      select->SetDatabase(database_);
      step = "Atribuir Transação";
      select->SetTransaction(&transaction);
    } else if (select->Active()) {
      // ClearSelect logs its own failure and returns false, so with this choice a failed close
      // does not reach the catch below and the new SQL is still set. A plain Close raises into it.
      if (reuse == Reuse::CloseAndClearParameters)
        ClearSelect(select.get());
      else
        select->Close();
    }
    step = "Atribuir SQL: True";
    select->SetSelectSql(sql);
  } catch (const std::exception& e) {
    Critical(e, fmt::format("SetParametrosConsulta(TFIBDataSet).{}  <{}>", step, sql));
    select.reset();
    throw;
  }
}

void WorkerStatements::PrepareSelect(std::unique_ptr<fb::DataSet>& select,
                                     fb::Transaction& transaction, const std::string& sql,
                                     Reuse reuse) const {
  PrepareDataSet(select, transaction, sql, reuse);
}

void WorkerStatements::PrepareSelect(std::unique_ptr<fb::ExtendedDataSet>& select,
                                     fb::Transaction& transaction, const std::string& sql,
                                     Reuse reuse) const {
  PrepareDataSet(select, transaction, sql, reuse);
}

void WorkerStatements::OpenSelect(std::unique_ptr<fb::DataSet>& select,
                                  fb::Transaction& transaction, const std::string& sql,
                                  const std::vector<std::string>& names,
                                  const std::vector<fb::Value>& values, Reuse reuse) const {
  std::string step;
  try {
    step = "Criar Consulta";
    // A failure in here is logged twice, first by PrepareDataSet with its detailed step, then
    // below under "Criar Consulta".
    PrepareSelect(select, transaction, sql, reuse);
    step = std::string("Query Criada: ") + (select ? "True" : "False");
    step = "Parametrizar Consulta";
    // The statement's parameter count drives the loop, while each value goes to the name paired
    // with it. For parameters A and B, the pairs (B, 2), (A, 1) bind correctly; with only one
    // pair, the pass for k = 1 raises before anything is opened.
    for (int k = 0; k < select->ParamCount(); ++k) {
      const auto index = static_cast<std::size_t>(k);
      if (index >= names.size() || index >= values.size())
        throw fb::DatabaseError(fmt::format("no value for parameter {}", select->Params(k).Name()));
      // Recorded before binding, so a rejected value appears in the log with its name.
      step = fmt::format("{} = {}", names[index], fb::ValueToText(values[index]));
      select->ParamByName(names[index]).SetValue(values[index]);
    }
    step = "Abrir Query";
    select->Open();
  } catch (const std::exception& e) {
    // Logs the highest index, not the count: three names give 2, none gives -1. The cast comes
    // first because subtracting from an unsigned zero would wrap.
    Critical(e, fmt::format("SetParametrosConsulta(Parametros:{}).{}: {}",
                            static_cast<int>(names.size()) - 1, step, sql));
    select.reset();
    throw;
  }
}

bool WorkerStatements::ClearSelect(fb::DataSet* select) const {
  if (select == nullptr) return true;
  std::string sql;
  try {
    // Read before closing so that the log can quote it; if this read itself fails, the text stays
    // empty.
    sql = select->SelectSql();
    if (select->Active()) select->Close();
    select->ClearParams();
    return true;
  } catch (const std::exception& e) {
    Critical(e, "Erro ao fechar DataSet: " + sql);
    return false;
  }
}

bool WorkerStatements::ClearStatement(fb::Query* statement) const {
  if (statement == nullptr) return true;
  std::string sql;
  try {
    sql = statement->Sql();
    if (statement->IsOpen()) statement->Close();
    // Runs after the close, and inside the try, so a failure to clear is also logged and returned
    // as false.
    ClearParameters(statement);
    return true;
  } catch (const std::exception& e) {
    Critical(e, "Erro ao fechar query: " + sql);
    return false;
  }
}

void WorkerStatements::ClearParameters(fb::Query* statement) {
  if (statement != nullptr) statement->ClearParams();
}

}  // namespace quorvel::common
