#pragma once
// The broker communication manager behind this server's IBrokerManager: the reader under the own
// topic, the writer under the own name, both logging to the main data module's broker loggers.
#include <memory>
#include <mutex>
#include <stop_token>

#include "common/broker/broker_options.h"
#include "common/manager/communication_manager.h"
#include "devicedb/broker_manager.h"
#include "platform/clock/clock.h"

namespace quorvel::devicedb {

class GerenteComunicacaoBroker final : public IBrokerManager {
 public:
  explicit GerenteComunicacaoBroker(platform::Clock& clock, common::BrokerOptions opcoes = {});
  ~GerenteComunicacaoBroker() override;

  // The loggers must outlive the manager: the program calls Encerrar before they go.
  void IniciarGerenciamentoComunicacao(const TConfigServidoresStomp& config,
                                       common::TQuorvelLogger& log_leitor,
                                       common::TQuorvelLogger& log_escritor) override;
  bool GerenciamentoIniciado() const override;
  void TerminarGerenciamentoComunicacao() override;
  void InterromperInicio() override;
  bool EscritorExiste() const override;
  void EnviarMensagemServidores(const std::string& destinatario, const std::string& topico,
                                const std::string& funcao, const std::string& corpo) override;
  std::optional<EstatisticasLeitor> Leitor() const override { return std::nullopt; }
  std::string ResumoDoLeitor() const override;

  // Stops and joins every broker thread; afterwards nothing is sent or read.
  void Encerrar();

 private:
  common::CommunicationManager* Gerente() const;

  mutable std::mutex mutex_;
  std::unique_ptr<common::CommunicationManager> gerente_;
  std::stop_source parar_inicio_;
};

}  // namespace quorvel::devicedb
