#pragma once
// The history server's command worker: history-download ("BHR") requests queued by the history
// workers are built on its own thread, one pass per signal, from the device technology's
// command definition, held back per device by the download throttle, and handed to the
// batching sender to "DBClient". Finished downloads reported by "NotificarFinalizacaoBHR"
// release the throttle of their device.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "contracts/generated/Tarnwell_Intf.h"
#include "contracts/generated/TipoGeoReferenciamento_Intf.h"
#include "devicedb/commands/command_data.h"
#include "devicedb/workers/processar.h"
#include "history/commands/download_throttle.h"

namespace quorvel::history {

class TProcessarEnvioComandos : public devicedb::TProcessar {
 public:
  using TEnvioComandos = contracts::Tarnwell_Intf::TEnvioComandos;
  using TComandoDispositivo = contracts::TipoGeoReferenciamento_Intf::TComandoDispositivo;
  // Where a built command goes; false when it could not be handed over.
  using CommandSink = std::function<bool(const TComandoDispositivo&)>;

  // Without `data` the worker reads the database on its own connection.
  TProcessarEnvioComandos(devicedb::WorkerEnvironment environment, CommandSink sink,
                          std::unique_ptr<devicedb::CommandData> data = nullptr);
  ~TProcessarEnvioComandos() override;

  // Queues a request (a blank technology becomes "10") and wakes the worker.
  void ProcessarComando(const TEnvioComandos& request);
  void NotificarFinalizacaoBHR(const std::string& serial, int32_t code);
  // The next command code, on the worker's data; -1 (logged) on failure.
  int32_t getCodigoComandoDispositivo();
  void AjustarNivelLog(common::TLogLevel level) { Log().SetLogLevel(level); }

  int Passes() const { return passes_.load(); }

 protected:
  void Processar() override;
  void FreeResources() override;

 private:
  void BaixaHistorico(const TEnvioComandos& request);
  devicedb::CommandData& Data();

  CommandSink sink_;
  std::unique_ptr<platform::firebird::Transaction> transaction_;
  std::unique_ptr<devicedb::CommandData> data_;
  std::map<std::string, TComandoDispositivo> templates_;  // worker's thread only
  DownloadThrottle throttle_;                             // worker's thread only

  static constexpr std::size_t kMaxQueued = 100000;
  std::vector<TEnvioComandos> requests_;  // under SecaoCritica
  std::mutex finished_mutex_;             // scFinalizacoes
  std::vector<std::pair<std::string, int32_t>> finished_;
  std::atomic<int> passes_{0};
};

}  // namespace quorvel::history
