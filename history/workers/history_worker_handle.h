/*
 * Adapts a TProcessarHistorico to the pool's HistoryWorker interface. The constructor turns the
 * distributor's reports into callbacks and creates the worker with them; after that, calls are
 * forwarded to worker_. Batches and requests go in through TakeBatch and TakeRequest, and
 * leftovers come back through hand_back.
 */
#pragma once
// A TProcessarHistorico as one worker of the distributor's pool.
#include <memory>
#include <utility>

#include "history/distributor/history_worker.h"
#include "history/workers/processar_historico.h"

namespace quorvel::history {

class HistoryWorkerHandle final : public HistoryWorker {
 public:
  // Starts the worker with the distributor's reports wired in.
  HistoryWorkerHandle(devicedb::WorkerEnvironment environment, uint16_t number,
                      HistoryServices services, WorkerReports reports, int interval_ms) {
    // Moved into a local and captured by copy, because the callback outlives this constructor and
    // a reference to `reports` would dangle.
    auto ended = std::move(reports.ended);
    environment.thread_ended = [ended](devicedb::TProcessar&) {
      if (ended) ended();
    };
    auto hand_back = std::move(reports.hand_back);
    worker_ = devicedb::TProcessar::Create<TProcessarHistorico>(
        std::move(environment), interval_ms, number, std::move(services),
        [hand_back](TProcessarHistorico&, std::vector<TProcessarHistorico::THistoricoRastreamento> b,
                    std::vector<TSolicitacaoBaixa> r) {
          if (hand_back) hand_back(std::move(b), std::move(r));
        });
  }

  uint16_t Number() const override { return worker_->NumeroThread(); }
  bool Ending() const override { return worker_->getTerminated(); }
  // False means the worker did not take the batch, for instance because it has already closed its
  // queues, so the caller still has to place it.
  bool TakeBatch(const contracts::Tarnwell_Intf::THistoricoRastreamento& batch) override {
    return worker_->ProcessarHistorico(batch);
  }
  bool TakeRequest(const TSolicitacaoBaixa& request) override {
    return worker_->InserirBaixaHistorico(request);
  }
  void ReloadVehicles() override { worker_->AtualizarVeiculos(); }
  void SetLogLevel(common::TLogLevel level) override { worker_->AjustarNivelLog(level); }
  void Stop() override { worker_->Finalizar(); }
  void Join() override { worker_->Join(); }
  // Read without the worker's lock, so InWork and Waiting together are no exact snapshot.
  int InWork() const override { return worker_->TotalExecutando.load(); }
  int Waiting() const override { return worker_->TotalEspera.load(); }

  TProcessarHistorico& Worker() { return *worker_; }

 private:
  std::shared_ptr<TProcessarHistorico> worker_;
};

}  // namespace quorvel::history
