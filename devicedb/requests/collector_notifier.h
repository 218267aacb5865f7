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

class NotificadorColetor {
 public:
  // `banco_mutex` guards the main connection the buffer transaction runs on.
  NotificadorColetor(common::BrokerLink& broker, common::TQuorvelLogger& log, std::mutex& banco_mutex)
      : broker_(broker), log_(log), banco_mutex_(banco_mutex) {}

  // The shared "ConexaoBuffer" transaction, made when the first macro worker is created.
  void DefinirConexaoBuffer(std::unique_ptr<platform::firebird::Transaction> transacao);
  bool TemConexaoBuffer();
  void LiberarConexaoBuffer();

  void NotificarEventosColetor(ListaNotificacaoColetor& eventos);

 private:
  common::BrokerLink& broker_;
  common::TQuorvelLogger& log_;
  std::mutex& banco_mutex_;
  std::mutex mutex_;
  std::unique_ptr<platform::firebird::Transaction> conexao_buffer_;
};

}  // namespace quorvel::devicedb
