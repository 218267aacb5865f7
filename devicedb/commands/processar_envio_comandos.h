#pragma once
// The command worker: requests for device commands and pending commands by name are queued from
// any thread and built on the worker's own thread, one pass per signal, into device command
// records handed to the batching sender to "DBClient".
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devicedb/commands/command_builder.h"
#include "devicedb/commands/command_data.h"
#include "devicedb/workers/processar.h"

namespace quorvel::devicedb {

class TProcessarCMD;

class TProcessarEnvioComandos : public TProcessar {
 public:
  using TEnvioComandos = CommandBuilder::TEnvioComandos;
  using TComandoDispositivo = CommandBuilder::TComandoDispositivo;
  // The batching sender while it runs, else empty (the command is then built and dropped).
  using SenderLookup = std::function<std::shared_ptr<TProcessarCMD>()>;
  // Where a built command goes instead of a sender (tests).
  using CommandSink = std::function<void(const TComandoDispositivo&)>;

  // Without `data` the worker reads the database on its own connection.
  TProcessarEnvioComandos(WorkerEnvironment environment, SenderLookup sender,
                          std::unique_ptr<CommandData> data = nullptr);
  TProcessarEnvioComandos(WorkerEnvironment environment, CommandSink sink,
                          std::unique_ptr<CommandData> data);
  ~TProcessarEnvioComandos() override;

  // Queues a command request of one kind ("BAL", "BEST", "MC1", "OBM", "MC2", "TDI", "MCS", "BRF",
  // "BMF", "BCP", "CAL", "ECG") and wakes the worker. A blank technology becomes "10".
  void ProcessarComando(const TEnvioComandos& request);
  // Queues a pending command by name and wakes the worker.
  void InserirPendencia(const std::string& NumeroSerie, const std::string& IdentificadorDispositivo,
                        const std::string& Tecnologia, const std::string& Comando,
                        const std::string& Parametros);
  void AjustarNivelLog(common::TLogLevel level) { Log().SetLogLevel(level); }

 protected:
  void Processar() override;
  void FreeResources() override;

 private:
  bool Deliver(const TComandoDispositivo& command);
  CommandBuilder& Builder();

  SenderLookup sender_;
  CommandSink sink_;
  std::unique_ptr<platform::firebird::Transaction> transaction_;
  std::unique_ptr<CommandData> data_;
  std::unique_ptr<CommandBuilder> builder_;

  // Requests waiting for a pass, each queue bounded: past the bound a new one is logged and dropped.
  static constexpr std::size_t kMaxQueued = 100000;
  std::vector<TEnvioComandos> requests_;  // under SecaoCritica
  std::mutex pending_mutex_;
  std::vector<PendingCommand> pending_;
};

}  // namespace quorvel::devicedb
