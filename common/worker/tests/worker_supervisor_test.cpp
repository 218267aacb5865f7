// The supervisor over a table of rows: creation order and pauses, rows left out or without a
// factory, end notices handled on the owner's thread, recreation, ordered stop, summaries.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "common/worker/worker_supervisor.h"

namespace quorvel::common {
namespace {

using namespace std::chrono_literals;

// A worker without a thread: the test plays its end by calling its notice.
class FakeWorker : public SupervisedWorker {
 public:
  FakeWorker(std::string name, std::function<void()> notice, std::vector<std::string>& events)
      : name_(std::move(name)), notice_(std::move(notice)), events_(events) {}
  void RequestStop() override { events_.push_back("stop " + name_); }
  void JoinThread() override { events_.push_back("join " + name_); }
  std::string Resumo() const override { return name_ + " line"; }
  void End() { notice_(); }

 private:
  std::string name_;
  std::function<void()> notice_;
  std::vector<std::string>& events_;
};

class WorkerSupervisorTest : public ::testing::Test {
 protected:
  // Rows "A".."E"; "C" is not selected and "D" has no factory.
  void Make() {
    std::vector<WorkerRow> rows;
    for (const std::string name : {"A", "B", "C", "D", "E"}) {
      WorkerRow row;
      row.reference = "thr" + name;
      row.class_name = "T" + name;
      row.interval_ms = name == "A" ? 1000 : 0;
      if (name == "C") row.selected = [] { return false; };
      if (name != "D") {
        row.factory = [this, name](int interval, std::function<void()> notice) {
          if (name == failing_) throw std::runtime_error("constructor failed");
          events_.push_back("create " + name + " " + std::to_string(interval));
          auto w = std::make_shared<FakeWorker>(name, std::move(notice), events_);
          made_[name] = w;
          return w;
        };
      }
      rows.push_back(std::move(row));
    }
    SupervisorHooks hooks;
    hooks.post = [this](std::function<void()> task) { posted_.push_back(std::move(task)); };
    hooks.pause = [this](platform::Milliseconds ms) {
      events_.push_back("pause " + std::to_string(ms.count()));
    };
    hooks.ended = [this](std::size_t row, SupervisedWorker&) {
      events_.push_back("ended " + std::to_string(row));
    };
    supervisor_ = std::make_unique<WorkerSupervisor>(std::move(rows), std::move(hooks));
  }
  void RunPosted() {
    auto tasks = std::move(posted_);
    posted_.clear();
    for (auto& t : tasks) t();
  }

  std::string failing_;
  std::vector<std::string> events_;
  std::vector<std::function<void()>> posted_;
  std::map<std::string, std::shared_ptr<FakeWorker>> made_;
  std::unique_ptr<WorkerSupervisor> supervisor_;
};

TEST_F(WorkerSupervisorTest, CreatesTheSelectedMissingWorkersInOrderAndReportsARowWithoutFactoryOnce) {
  Make();
  std::string last;
  supervisor_->CreateMissing(last);
  EXPECT_EQ(events_, (std::vector<std::string>{"pause 100", "create A 1000", "pause 100", "create B 0",
                                               "pause 100", "create E 0"}));
  EXPECT_EQ(last, "Criando thrE");
  EXPECT_FALSE(supervisor_->Get(2));
  EXPECT_FALSE(supervisor_->Get(3));
  EXPECT_EQ(supervisor_->Resumo(), (std::vector<std::string>{"A line", "B line", "E line"}));

  events_.clear();
  last.clear();
  supervisor_->CreateMissing(last);  // nothing missing, nothing reported again
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(last, "");
}

TEST_F(WorkerSupervisorTest, AFailingFactoryStopsThePassAndTheNextPassTriesAgain) {
  Make();
  failing_ = "B";
  std::string last;
  EXPECT_THROW(supervisor_->CreateMissing(last), std::runtime_error);
  EXPECT_EQ(last, "Criando thrB");
  EXPECT_TRUE(supervisor_->Get(0));
  EXPECT_FALSE(supervisor_->Get(4));  // the rest of the pass is skipped
  failing_.clear();
  supervisor_->CreateMissing(last);
  EXPECT_TRUE(supervisor_->Get(1));
  EXPECT_TRUE(supervisor_->Get(4));
}

TEST_F(WorkerSupervisorTest, AnEndedWorkerIsReleasedOnTheOwnersThreadAndMadeAgain) {
  Make();
  std::string last;
  supervisor_->CreateMissing(last);
  auto first = made_["B"];
  events_.clear();
  first->End();  // on the worker's thread: only posted
  EXPECT_EQ(supervisor_->Get(1), first);
  EXPECT_TRUE(events_.empty());
  RunPosted();
  EXPECT_FALSE(supervisor_->Get(1));
  EXPECT_EQ(events_, (std::vector<std::string>{"join B", "ended 1"}));
  EXPECT_FALSE(supervisor_->Release(*first));  // already gone

  supervisor_->CreateMissing(last);
  ASSERT_TRUE(supervisor_->Get(1));
  EXPECT_NE(supervisor_->Get(1), first);
  first->End();  // a stale notice of the old worker leaves the new one alone
  RunPosted();
  EXPECT_EQ(supervisor_->Get(1), made_["B"]);
}

TEST_F(WorkerSupervisorTest, StopAllStopsInTheGivenOrderJoinsEveryWorkerAndCreatesNoMore) {
  Make();
  std::string last;
  supervisor_->CreateMissing(last);
  auto a = made_["A"];
  a->End();  // its notice arrives after the shutdown
  events_.clear();
  supervisor_->StopAll({4, 3, 0});
  EXPECT_EQ(events_, (std::vector<std::string>{"pause 100", "stop E", "pause 100", "pause 100",
                                               "stop A", "stop B", "join E", "join A", "join B"}));
  EXPECT_TRUE(supervisor_->Resumo().empty());
  events_.clear();
  RunPosted();
  supervisor_->CreateMissing(last);
  EXPECT_TRUE(events_.empty());
}

TEST_F(WorkerSupervisorTest, StopInStagesJoinsEachStageBeforeTheNextIsAskedToStop) {
  Make();
  std::string last;
  supervisor_->CreateMissing(last);
  events_.clear();
  supervisor_->StopInStages({{4}, {0}});
  // The worker of no stage (B) ends with the last stage.
  EXPECT_EQ(events_, (std::vector<std::string>{"pause 100", "stop E", "join E", "pause 100",
                                               "stop A", "stop B", "join A", "join B"}));
  EXPECT_TRUE(supervisor_->Resumo().empty());
}

}  // namespace
}  // namespace quorvel::common
