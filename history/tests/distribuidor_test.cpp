// The distributor's pool: serials mapped to workers up to the maximum, then in turn; ending
// workers replaced and their work handed back; stopping with workers that report their end.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "history/distributor/distribuidor.h"
#include "history/tests/history_test_support.h"
#include "platform/process/program_path.h"
#include "testing/fake_clock.h"
#include "testing/services.h"

namespace quorvel::history {
namespace {

class FakeWorker : public HistoryWorker {
 public:
  FakeWorker(uint16_t number, WorkerReports reports) : number_(number), reports_(std::move(reports)) {}
  ~FakeWorker() override { Join(); }

  uint16_t Number() const override { return number_; }
  bool Ending() const override { return ending_; }
  bool TakeBatch(const contracts::Tarnwell_Intf::THistoricoRastreamento& batch) override {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    batches_.push_back(batch.NumeroSerie + "#" + std::to_string(batch.IDPacotes));
    return true;
  }
  bool TakeRequest(const TSolicitacaoBaixa& request) override {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    requests_.push_back(request.NumeroSerie);
    return true;
  }
  void ReloadVehicles() override {}
  void SetLogLevel(common::TLogLevel) override {}
  void Stop() override { End(); }
  void Join() override {
    if (thread_.joinable()) thread_.join();
  }
  int InWork() const override { return 0; }
  int Waiting() const override { return 0; }

  // Told to end: like the real worker, it ends on its own thread, hands back what it still
  // had and reports its end.
  void End() {
    if (ending_.exchange(true)) return;
    thread_ = std::thread([this] {
      std::vector<contracts::Tarnwell_Intf::THistoricoRastreamento> back;
      {
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (const auto& b : batches_) {
          const auto hash = b.find('#');
          back.push_back(test::Batch(b.substr(0, hash), std::stoi(b.substr(hash + 1))));
        }
        batches_.clear();
      }
      reports_.hand_back(std::move(back), {});
      reports_.ended();
    });
  }
  // Told to end but still running its last pass.
  void MarkEnding() { ending_ = true; }
  std::vector<std::string> Batches() {
    std::lock_guard lock(mutex_);
    return batches_;
  }

 private:
  uint16_t number_;
  WorkerReports reports_;
  std::atomic<bool> ending_{false};
  std::mutex mutex_;
  bool closed_ = false;
  std::vector<std::string> batches_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

class DistribuidorTest : public ::testing::Test {
 protected:
  DistribuidorTest()
      : distributor_(clock_, 10,
                     [this](uint16_t number, WorkerReports reports) {
                       auto w = std::make_shared<FakeWorker>(number, std::move(reports));
                       std::lock_guard lock(mutex_);
                       workers_[number] = w;
                       return w;
                     },
                     log_) {
    platform::SetProgramFileForTests(folder_.path() / "pellith");
    log_.SetDiretorio("Logs");
  }

  void Send(const std::string& serial, int packet = 1) {
    distributor_.ProcessarHistorico(test::Batch(serial, packet));
  }
  std::shared_ptr<FakeWorker> Worker(uint16_t number) {
    std::lock_guard lock(mutex_);
    return workers_.at(number);
  }
  // Until the ended workers' notices are in and handed-back items are queued again.
  void SettleEnded() {
    for (auto& [n, w] : workers_) w->Join();
  }

  testing::TempFolder folder_{"qv_distributor"};
  testing::FakeClock clock_;
  common::TQuorvelLogger log_;
  std::mutex mutex_;
  std::map<uint16_t, std::shared_ptr<FakeWorker>> workers_;
  TDistribuidorHistoricoVeiculos distributor_;
};

TEST_F(DistribuidorTest, TenWorkersThenInTurnAndASerialKeepsItsWorker) {
  for (int i = 0; i < 10; ++i) Send("S" + std::to_string(i));
  distributor_.Pass();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(distributor_.MappedWorker("S" + std::to_string(i)), i);

  struct Step {
    std::string serial;
    int worker;
  };
  const Step steps[] = {
      {"S10", 0}, {"S11", 1}, {"S3", 3}, {"S12", 2}, {"S10", 0},
  };
  for (const auto& s : steps) {
    Send(s.serial, 2);
    distributor_.Pass();
    EXPECT_EQ(distributor_.MappedWorker(s.serial), s.worker) << s.serial;
  }
  for (int i = 13; i < 21; ++i) Send("S" + std::to_string(i));  // rotation 3..9, then wraps to 0
  distributor_.Pass();
  EXPECT_EQ(distributor_.MappedWorker("S19"), 9);
  EXPECT_EQ(distributor_.MappedWorker("S20"), 0);
  EXPECT_EQ(Worker(0)->Batches(), (std::vector<std::string>{"S0#1", "S10#2", "S10#2", "S20#1"}));
  EXPECT_EQ(distributor_.TotalThreadsCriadas(), 10);
  EXPECT_EQ(distributor_.Resumo(), "Históricos[10]...........: 000 [X]; 000 [W]");
}

TEST_F(DistribuidorTest, AnEndingWorkersWorkGoesToANewWorkerInOrder) {
  Send("A", 1);
  Send("B", 1);
  distributor_.Pass();
  Worker(0)->End();  // A's worker ends with A#1 not yet stored
  SettleEnded();
  Send("A", 2);
  distributor_.Pass();
  // A#1 came back ahead of A#2 and both went to a new worker, numbered on.
  EXPECT_EQ(distributor_.MappedWorker("A"), 2);
  EXPECT_EQ(Worker(2)->Batches(), (std::vector<std::string>{"A#1", "A#2"}));
  EXPECT_EQ(distributor_.LiveWorkers(), (std::vector<uint16_t>{1, 2}));
}

TEST_F(DistribuidorTest, WhenEveryWorkerIsEndingOneMoreIsCreated) {
  for (int i = 0; i < 10; ++i) Send("S" + std::to_string(i));
  distributor_.Pass();
  // Told to end, their notices not yet in: they are still in the pool.
  for (int i = 0; i < 10; ++i) Worker(i)->MarkEnding();
  Send("S99");
  distributor_.Pass();
  EXPECT_EQ(distributor_.MappedWorker("S99"), 10);
  EXPECT_EQ(distributor_.TotalThreadsCriadas(), 11);
}

TEST_F(DistribuidorTest, StoppingWithBusyWorkersEndsAndJoinsThemAll) {
  distributor_.Start();
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 15; ++i) Send("S" + std::to_string(i), round);
    clock_.Advance(std::chrono::milliseconds(TDistribuidorHistoricoVeiculos::kPassMs));
  }
  distributor_.Finalizar();
  EXPECT_TRUE(distributor_.LiveWorkers().empty());
  EXPECT_EQ(distributor_.Queued(), 0u);
}

}  // namespace
}  // namespace quorvel::history
