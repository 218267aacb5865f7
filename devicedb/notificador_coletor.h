#pragma once
// Collector events for the process server: stored in TABELAS_BUFFER_PROCESSOS with one block of
// keys per call, then announced as "NotificarEventosColetor" with the keys they got. The
// announcement goes out even when storing failed (the failure is logged); calls never overlap.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/log/quorvel_logger.h"
#include "devicedb/broker_manager.h"
#include "platform/clock/date_time.h"
#include "platform/firebird/transaction.h"

namespace quorvel::devicedb {

struct TNotificacaoColetor {
  int32_t Codigo = 0;
  int32_t CodigoVeiculo = 0;
  int32_t CodigoDispositivo = 0;
  int32_t CodigoFuncao = 0;
  int32_t CodigoCampo = 0;
  int32_t CodigoValorValido = 0;
  int32_t CodigoTR = 0;
  int32_t TipoFuncao = 0;
  int32_t CodigoMobile = 0;
  int32_t Latitude = 0;
  int32_t Longitude = 0;
  platform::TDateTime DataHora;
  platform::TDateTime DataHoraAgendamento;
  platform::TDateTime DataHoraGMT;
  platform::TDateTime TempoSLA;
  std::string Matricula;
  std::string Setor;
  std::string Valor;
  std::string CodigoOS;
  std::string SerieMobile;
  int32_t Status = 0;  // ordinal of StatusNotificacao
};

// The list as the message body carries it under "Mensagem" (dates as day numbers).
std::string ListaNotificacaoColetorJson(const std::vector<TNotificacaoColetor>& eventos);

class NotificadorColetor {
 public:
  // `banco_mutex` guards the main connection the buffer transaction runs on.
  NotificadorColetor(IBrokerManager& broker, common::TQuorvelLogger& log, std::mutex& banco_mutex)
      : broker_(broker), log_(log), banco_mutex_(banco_mutex) {}

  // The shared "ConexaoBuffer" transaction, made when the first macro worker is created.
  void DefinirConexaoBuffer(std::unique_ptr<platform::firebird::Transaction> transacao);
  bool TemConexaoBuffer();
  void LiberarConexaoBuffer();

  void NotificarEventosColetor(std::vector<TNotificacaoColetor>& eventos);

 private:
  IBrokerManager& broker_;
  common::TQuorvelLogger& log_;
  std::mutex& banco_mutex_;
  std::mutex mutex_;
  std::unique_ptr<platform::firebird::Transaction> conexao_buffer_;
};

}  // namespace quorvel::devicedb
