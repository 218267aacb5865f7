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

class ConsultasPrincipal {
 public:
  // `banco_mutex` guards the main connection against the supervisor's reconnects.
  ConsultasPrincipal(platform::firebird::Database& banco, std::mutex& banco_mutex,
                     common::TQuorvelLogger& log,
                     platform::Clock& clock = platform::RealClock());
  ~ConsultasPrincipal();

  // 0: a command of that kind from that code on is still open; otherwise the last row (in code
  // order) decides: 1 without a result, 2 with one; no row gives 2.
  int StatusComandoBaixa(int codigo, int codigo_dispositivo, const std::string& tipo_comando);
  std::vector<std::string> ListaNumeroSerieAVL(const std::string& identificador);
  TMacros_Veiculo BuscaVeiculoMacro(const std::string& numero_serie);

  // Empties the macro-vehicle cache.
  void EsvaziarMacrosVeiculo();
  std::size_t TamanhoMacrosVeiculo();

 private:
  void GarantirTransacao(std::unique_ptr<platform::firebird::Transaction>& transacao,
                         const std::string& nome);

  platform::firebird::Database& banco_;
  std::mutex& banco_mutex_;
  common::TQuorvelLogger& log_;

  std::mutex status_mutex_;  // download-status lock, also taken by ListaNumeroSerieAVL
  std::unique_ptr<platform::firebird::Transaction> transacao_baixa_;
  std::unique_ptr<platform::firebird::DataSet> qry_status_;
  std::unique_ptr<platform::firebird::DataSet> qry_numeros_serie_;

  common::TQuorvelSemaphore semaforo_macros_;
  std::vector<TMacros_Veiculo> lista_macros_veiculo_;
  std::unique_ptr<platform::firebird::Transaction> transacao_macro_;
  std::unique_ptr<platform::firebird::DataSet> qry_macro_;
};

}  // namespace quorvel::devicedb
