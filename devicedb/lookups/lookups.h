#pragma once
// The main data module's look-ups for request threads: the status of a download command, the
// serial numbers of the active devices of one type, and the terminal vehicle of a tracking unit
// (cached per serial; a serial without a row is looked up again next time). Each runs on the
// calling thread on a transaction of its own that lives as long as the server, and returns its
// partial or default result after logging a failure.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/log/quorvel_logger.h"
#include "contracts/generated/Tarnwell_Intf.h"
#include "common/sync/quorvel_semaphore.h"
#include "platform/clock/clock.h"
#include "platform/firebird/database.h"
#include "platform/firebird/query.h"
#include "platform/firebird/transaction.h"

namespace quorvel::devicedb {

using contracts::Tarnwell_Intf::TMacros_Veiculo;

class MainLookups {
 public:
  // `database_mutex` guards the main connection against the supervisor's reconnects.
  MainLookups(platform::firebird::Database& database, std::mutex& database_mutex,
              common::TQuorvelLogger& log, platform::Clock& clock = platform::RealClock());
  ~MainLookups();

  // 0: a command of that kind from that code on is still open; otherwise the last row (in code
  // order) decides: 1 without a result, 2 with one; no row gives 2.
  int StatusComandoBaixa(int code, int device_code, const std::string& command_type);
  std::vector<std::string> ListaNumeroSerieAVL(const std::string& identifier);
  TMacros_Veiculo BuscaVeiculoMacro(const std::string& serial);

  // Empties the macro-vehicle cache.
  void ClearVehicleMacros();
  std::size_t VehicleMacroCount();

 private:
  void EnsureTransaction(std::unique_ptr<platform::firebird::Transaction>& transaction,
                         const std::string& name);

  platform::firebird::Database& database_;
  std::mutex& database_mutex_;
  common::TQuorvelLogger& log_;

  std::mutex status_mutex_;  // download-status lock, also taken by ListaNumeroSerieAVL
  std::unique_ptr<platform::firebird::Transaction> download_transaction_;
  std::unique_ptr<platform::firebird::DataSet> status_query_;
  std::unique_ptr<platform::firebird::DataSet> serial_numbers_query_;

  common::TQuorvelSemaphore macros_semaphore_;
  std::vector<TMacros_Veiculo> vehicle_macros_;
  std::unique_ptr<platform::firebird::Transaction> macro_transaction_;
  std::unique_ptr<platform::firebird::DataSet> macro_query_;
};

}  // namespace quorvel::devicedb
