#pragma once
// The road to the broker the tunnel's broker side takes: whether the broker manager runs, and
// sending one message (to the main writer and every replica).
#include <string>

namespace quorvel::common {
class CommunicationManager;
}

namespace quorvel::tunnel {

class BrokerGateway {
 public:
  virtual ~BrokerGateway() = default;
  virtual bool Iniciado() = 0;
  // Throws when the message cannot be handed over.
  virtual void Enviar(const std::string& receiver, const std::string& topico,
                      const std::string& funcao, const std::string& corpo) = 0;
};

class ManagerGateway final : public BrokerGateway {
 public:
  explicit ManagerGateway(common::CommunicationManager& manager) : manager_(manager) {}
  bool Iniciado() override;
  void Enviar(const std::string& receiver, const std::string& topico, const std::string& funcao,
              const std::string& corpo) override;

 private:
  common::CommunicationManager& manager_;
};

}  // namespace quorvel::tunnel
