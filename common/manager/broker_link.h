#pragma once
// What senders need of a program's broker: hand over one message, whether the manager runs,
// whether a main writer exists, and the reader's statistics. The communication manager
// implements it; tests use testing::RecordingBroker.
#include <cstdint>
#include <optional>
#include <string>

#include "common/broker/send_outcome.h"

namespace quorvel::common {

struct ReaderStatistics {
  uint32_t QtdePacotesLidos = 0;             // messages read in the last minute
  uint32_t TempoDiferencaLeituraPacote = 0;  // ms between creation and reading of the last one
};

class BrokerLink {
 public:
  virtual ~BrokerLink() = default;
  // One finished message to the main writer and every replica; `Destinatario` empty: no
  // receiver header. The reply topic is the program's own. Throws when it cannot be handed over.
  virtual void EnviarMensagemServidores(const std::string& Destinatario, const std::string& Topico,
                                        const std::string& Funcao, const std::string& Mensagem) = 0;
  // The same, telling `on_outcome` (on another thread, later) what became of the main writer's
  // copy. Where this is not overridden the message counts as sent once handed over.
  virtual void SendWithOutcome(const std::string& Destinatario, const std::string& Topico,
                               const std::string& Funcao, const std::string& Mensagem,
                               SendOutcomeCallback on_outcome) {
    EnviarMensagemServidores(Destinatario, Topico, Funcao, Mensagem);
    if (on_outcome) on_outcome(SendOutcome::Sent);
  }
  // A sender found the broker down: what waits for it is kept on disk from now on.
  virtual void KeepUnconfirmedOnDisk() {}
  // Reader running and main writer connected.
  virtual bool GerenciamentoIniciado() = 0;
  virtual bool HasWriter() const = 0;
  // None while no reader exists.
  virtual std::optional<ReaderStatistics> Statistics() const = 0;
};

}  // namespace quorvel::common
