#pragma once
// What the history distributor needs of one worker of its pool. The real one wraps a
// TProcessarHistorico; tests give their own.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/log/log_level.h"
#include "contracts/generated/Tarnwell_Intf.h"
#include "history/workers/download_request.h"

namespace quorvel::history {

class HistoryWorker {
 public:
  virtual ~HistoryWorker() = default;
  virtual uint16_t Number() const = 0;
  // Told to end (it may still be running its last pass).
  virtual bool Ending() const = 0;
  // False once the worker no longer takes work (it has handed its work back).
  virtual bool TakeBatch(const contracts::Tarnwell_Intf::THistoricoRastreamento& batch) = 0;
  virtual bool TakeRequest(const TSolicitacaoBaixa& request) = 0;
  virtual void ReloadVehicles() = 0;
  virtual void SetLogLevel(common::TLogLevel level) = 0;
  virtual void Stop() = 0;
  // Joins the ended thread; never called on the worker's own thread.
  virtual void Join() = 0;
  virtual int InWork() const = 0;
  virtual int Waiting() const = 0;
};

// What a new worker reports to the distributor, from its own thread.
struct WorkerReports {
  // The batches and requests it still had when it ended, oldest first.
  std::function<void(std::vector<contracts::Tarnwell_Intf::THistoricoRastreamento>,
                     std::vector<TSolicitacaoBaixa>)>
      hand_back;
  // Its loop has ended.
  std::function<void()> ended;
};

using HistoryWorkerFactory =
    std::function<std::shared_ptr<HistoryWorker>(uint16_t number, WorkerReports reports)>;

}  // namespace quorvel::history
