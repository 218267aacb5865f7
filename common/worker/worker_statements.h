#pragma once
// The statement work both worker bases give their subclasses, on the worker's own connection:
// a transaction made once, statements and data sets made once and reused, parameters bound by
// name, and clean-up that logs instead of raising. Failures while preparing are logged as
// critical errors with the step reached, empty the caller's variable and are raised again.
// Made for one call at a time from the worker's current database and logger (either may be null).
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/firebird/database.h"
#include "platform/firebird/query.h"
#include "platform/firebird/transaction.h"
#include "platform/firebird/value.h"

namespace quorvel::common {

class TQuorvelLogger;

class WorkerStatements {
 public:
  // What reusing an open data set does besides closing it.
  enum class Reuse { Close, CloseAndClearParameters };

  WorkerStatements(platform::firebird::Database* database, TQuorvelLogger* log)
      : database_(database), log_(log) {}

  // An empty variable receives make(); a filled one is kept and the mistake is logged.
  void CreateTransactionOnce(std::unique_ptr<platform::firebird::Transaction>& transaction,
                             const std::function<std::unique_ptr<platform::firebird::Transaction>()>& make) const;
  static void StartTransaction(platform::firebird::Transaction* transaction);

  // A statement: made on the first call; an open one is closed and its parameters cleared.
  void PrepareStatement(std::unique_ptr<platform::firebird::Query>& statement,
                        platform::firebird::Transaction& transaction, const std::string& sql) const;
  // A data set of either kind: made on the first call; an open one is closed (and, by `reuse`,
  // its parameters cleared).
  void PrepareSelect(std::unique_ptr<platform::firebird::DataSet>& select,
                     platform::firebird::Transaction& transaction, const std::string& sql,
                     Reuse reuse) const;
  void PrepareSelect(std::unique_ptr<platform::firebird::ExtendedDataSet>& select,
                     platform::firebird::Transaction& transaction, const std::string& sql,
                     Reuse reuse) const;
  // PrepareSelect, then every parameter of the statement bound by name from the pairs (any
  // order), then opened.
  void OpenSelect(std::unique_ptr<platform::firebird::DataSet>& select,
                  platform::firebird::Transaction& transaction, const std::string& sql,
                  const std::vector<std::string>& names,
                  const std::vector<platform::firebird::Value>& values, Reuse reuse) const;

  // Close when open and clear the parameters; true when that worked (a failure is logged).
  bool ClearSelect(platform::firebird::DataSet* select) const;
  bool ClearStatement(platform::firebird::Query* statement) const;
  static void ClearParameters(platform::firebird::Query* statement);

 private:
  template <class T>
  void PrepareDataSet(std::unique_ptr<T>& select, platform::firebird::Transaction& transaction,
                      const std::string& sql, Reuse reuse) const;
  void Critical(const std::exception& e, const std::string& where) const;

  platform::firebird::Database* database_;
  TQuorvelLogger* log_;
};

}  // namespace quorvel::common
