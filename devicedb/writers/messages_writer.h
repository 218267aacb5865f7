#pragma once
// The message history writer: every message exchanged with a driver terminal is stored in
// MENSAGENS with the vehicle, trip plan and driver of its terminal and the operator who sent it,
// and reported to "DBClient" through the batching sender once its row is committed. A message
// of a terminal linked to no vehicle is logged and dropped; one that fails to store is logged
// and dropped without disturbing the others of the pass. When the database connection is lost,
// the pass's messages go back to the head of the queue and the writer looks again every second.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "contracts/generated/ServidorDataBase_Intf.h"
#include "devicedb/requests/dispatcher.h"
#include "devicedb/workers/processar.h"

namespace quorvel::devicedb {

class TProcessarMensagens : public TProcessar, public RequestItemQueue {
 public:
  using TMensagem = contracts::ServidorDataBase_Intf::TMensagem;
  // Hands a committed message to the batching sender; false when the sender is not running.
  using MessageSink = std::function<bool(const TMensagem&)>;

  struct TMensagemHistorico {
    std::string NumeroSerie;
    std::string Tecnologia;
    int64_t CodigoUsuario = 0;
    std::string Origem;
    std::string Mensagem;
    std::string ResultadoComando;
  };

  TProcessarMensagens(WorkerEnvironment environment, MessageSink sink);
  ~TProcessarMensagens() override;

  void AddRequestItem(RequestItem item) override;
  void AdicionarMensagemHistorico(TMensagemHistorico item);

  int Passes() const { return passes_.load(); }

 protected:
  void Processar() override;
  void FreeResources() override;

 private:
  // Stores one message; false when its terminal is linked to no vehicle.
  bool Store(const TMensagemHistorico& item, TMensagem& record);
  void Step(const std::string& text);

  MessageSink sink_;
  std::vector<TMensagemHistorico> input_;  // under SecaoCritica
  std::unique_ptr<platform::firebird::Transaction> transaction_;
  std::unique_ptr<platform::firebird::Query> insert_;
  std::string step_;
  std::atomic<int> passes_{0};
};

}  // namespace quorvel::devicedb
