#pragma once
// Collector events for the process server: stored in TABELAS_BUFFER_PROCESSOS with one block of
// keys per call, then announced as "NotificarEventosColetor" with the keys they got. The
// announcement goes out even when storing failed (the failure is logged); calls never overlap.
#include <memory>
#include <mutex>
#include <string>

#include "common/log/quorvel_logger.h"
#include "contracts/generated/TipoGeoReferenciamento_Intf.h"
#include "common/manager/broker_link.h"
#include "platform/firebird/transaction.h"

namespace quorvel::devicedb {

using contracts::TipoGeoReferenciamento_Intf::ListaNotificacaoColetor;
using contracts::TipoGeoReferenciamento_Intf::TNotificacaoColetor;

class CollectorNotifier {
 public:
  // `database_mutex` guards the main connection the buffer transaction runs on.
  CollectorNotifier(common::BrokerLink& broker, common::TQuorvelLogger& log,
                    std::mutex& database_mutex)
      : broker_(broker), log_(log), database_mutex_(database_mutex) {}

  // The shared "ConexaoBuffer" transaction, made when the first macro worker is created.
  void SetBufferConnection(std::unique_ptr<platform::firebird::Transaction> transaction);
  bool HasBufferConnection();
  void ReleaseBufferConnection();

  void NotificarEventosColetor(ListaNotificacaoColetor& events);

 private:
  common::BrokerLink& broker_;
  common::TQuorvelLogger& log_;
  std::mutex& database_mutex_;
  std::mutex mutex_;
  std::unique_ptr<platform::firebird::Transaction> buffer_connection_;
};

}  // namespace quorvel::devicedb
