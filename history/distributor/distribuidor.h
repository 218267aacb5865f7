#pragma once
// The history distributor: request handlers append history batches and download requests to its
// input list and return at once; its thread moves the list out every 150 ms and hands each item
// to the worker that serves the item's device serial, so one device's batches are stored in
// order by one thread while up to the maximum number of workers run side by side.
//
// A serial stays with its worker while that worker lives. A worker that is ending no longer
// gets work: its serial is mapped to another worker at once, and what it still had comes back to
// the front of the input list. Ended workers are joined by the distributor's thread; a worker's
// end notice takes only a short lock that no join is waited under, so stopping cannot deadlock.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/log/quorvel_logger.h"
#include "history/distributor/history_worker.h"
#include "platform/clock/clock.h"

namespace quorvel::history {

class TDistribuidorHistoricoVeiculos {
 public:
  using THistoricoRastreamento = contracts::Tarnwell_Intf::THistoricoRastreamento;
  using Item = std::variant<THistoricoRastreamento, TSolicitacaoBaixa>;

  static constexpr int kWorkerIntervalMs = 333;
  static constexpr int kPassMs = 150;

  // `main_log` may be null. The thread starts with Start (tests may run passes by hand instead).
  TDistribuidorHistoricoVeiculos(platform::Clock& clock, uint8_t maximum,
                                 HistoryWorkerFactory factory, common::TQuorvelLogger& log,
                                 common::TQuorvelLogger* main_log = nullptr);
  ~TDistribuidorHistoricoVeiculos();

  void Start();

  // Producers (request handlers): append and return.
  void ProcessarHistorico(const THistoricoRastreamento& batch);
  // Queues a download request; `code` gives the command code answered (-1 on failure).
  int32_t InserirBaixaHistorico(const TSolicitacaoBaixa& request,
                                const std::function<int32_t()>& code);

  void AtualizarListaVeiculos();
  void AjustarNivelLog(common::TLogLevel level);
  // "Históricos[NN].........: 000 [X]; 000 [W]"
  std::string Resumo();
  // Waits (up to `timeout`) until every queued item has been handed over and every worker has
  // stored what it was given; false when time ran out first.
  bool Drain(platform::Milliseconds timeout);
  // Stops every worker and the thread, and joins them all. Items still queued are logged.
  void Finalizar();

  // One pass of the thread: moves the input list out and distributes it.
  void Pass();

  // Inspection for tests and the console.
  std::size_t Queued();
  std::vector<uint16_t> LiveWorkers();
  // The worker number a serial is mapped to, or -1.
  int MappedWorker(const std::string& serial);
  uint16_t TotalThreadsCriadas() const { return total_created_; }

 private:
  struct Entry {
    std::shared_ptr<HistoryWorker> worker;
  };
  std::shared_ptr<HistoryWorker> getThread(const std::string& serial);
  std::shared_ptr<HistoryWorker> CreateWorker();
  void HandBack(std::vector<THistoricoRastreamento> batches, std::vector<TSolicitacaoBaixa> requests);
  void ThreadFinalizada(uint16_t number);
  void JoinEnded();
  void Distribute(std::deque<Item>& items);
  void Run(std::stop_token stop);

  platform::Clock& clock_;
  uint8_t maximum_;
  HistoryWorkerFactory factory_;
  common::TQuorvelLogger& log_;
  common::TQuorvelLogger* main_log_;

  std::mutex lists_mutex_;  // scAcessoListas
  std::deque<Item> input_;
  // Items moved out of the input list and not yet handed to a worker (or put back).
  std::size_t in_hand_ = 0;  // under lists_mutex_

  std::mutex control_mutex_;  // scControleThreads
  std::vector<std::shared_ptr<HistoryWorker>> workers_;
  std::map<std::string, std::shared_ptr<HistoryWorker>> by_serial_;
  uint8_t rotation_ = 0;
  uint16_t total_created_ = 0;
  bool finishing_ = false;

  std::mutex ended_mutex_;  // end notices, joined by the distributor's thread
  std::vector<std::shared_ptr<HistoryWorker>> ended_;

  std::jthread thread_;
};

}  // namespace quorvel::history
