// A small program put together from the shared pieces alone (runner, main loop, start-up timer,
// worker supervisor, settings table, request table, broker kit), run by RunProgram on a fake
// clock: the start-up ticks, a worker made anew after it ended, the ordered stop, and a stop that
// a request handler which never returns does not hold.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/broker/broker_settings.h"
#include "common/broker/leitor_stomp.h"
#include "common/broker/processar_solicitacoes.h"
#include "common/broker/request_body.h"
#include "common/broker/request_table.h"
#include "common/broker/task_pool.h"
#include "common/config/settings_table.h"
#include "common/frame/program_runner.h"
#include "common/manager/broker_kit.h"
#include "common/worker/worker_supervisor.h"
#include "common/worker/worker_thread.h"
#include "platform/ini/ini_file.h"
#include "platform/loop/supervisor_timer.h"
#include "platform/process/program_path.h"
#include "testing/broker/recording_broker.h"
#include "testing/fake_clock.h"
#include "testing/services.h"
#include "testing/stomp/fake_stomp_server.h"
#include "testing/wait.h"

namespace quorvel::common {
namespace {

using namespace std::chrono_literals;
using platform::Milliseconds;
using Outcome = platform::SupervisorTimer::Outcome;

// In the order first, regular, retry. The three differ, so the times in the journal show which one
// was used: 1000, then 3000 after a failed pass, then 8000 after a good one.
constexpr platform::SupervisorTicks kTicks{1000ms, 5000ms, 2000ms};

// Where a "Hold" request waits, whatever stop it is asked for, until the test opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  bool inside = false;
  // Sets `inside` before waiting, so a test that sees it knows the handler has got this far. The
  // wait gives up the mutex, which lets Inside and Open take it meanwhile.
  void Hold() {
    std::unique_lock lock(mutex);
    inside = true;
    cv.wait(lock, [this] { return open; });
    inside = false;
  }
  // The gate is not closed again, so a later Hold passes straight through and calling Open twice
  // does no harm.
  void Open() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    cv.notify_all();
  }
  bool Inside() {
    std::lock_guard lock(mutex);
    return inside;
  }
};

class SampleProgram;

// What the program did, in order, from whichever thread did it.
struct Journal {
  // Guards the events and the program pointer, which are written while the runner's thread is at
  // work and read from the test's thread.
  std::mutex mutex;
  std::vector<std::string> events;
  SampleProgram* program = nullptr;
  std::function<void()> request_stop;
  testing::RecordingBroker* broker = nullptr;  // null: the program runs its own broker kit
  Gate gate;
  // Counted up and down without the mutex, hence atomic.
  std::atomic<int> tasks_alive{0};

  void Add(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mutex);
    return events;
  }
  bool Has(const std::string& event) {
    std::lock_guard lock(mutex);
    return std::find(events.begin(), events.end(), event) != events.end();
  }
  size_t CountStartingWith(const std::string& prefix) {
    std::lock_guard lock(mutex);
    // rfind with position 0 can match only at the start, so "pass 1000" counts for the prefix
    // "pass ".
    return std::count_if(events.begin(), events.end(),
                         [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
  }
  // Null until the program has been created. The journal does not own it, so use the pointer only
  // while the program is still running.
  SampleProgram* Program() {
    std::lock_guard lock(mutex);
    return program;
  }
};

// --- settings table ---------------------------------------------------------------------------

struct SampleSettings {
  int worker_interval_ms = 1000;
  bool second_worker = true;
};

// Built once, on the first call. The 250 that the first test writes lies within 100 to 60000 and
// reaches the worker unchanged, as "create collector 250" shows.
const SettingsTable<SampleSettings>& SampleSettingsTable() {
  static const SettingsTable<SampleSettings> table{
      Row(SettingKey::Integer("Sample", "WorkerInterval", 1000)
              .Bounds(100, 60000, OutOfRange::kClamp)
              .Written(WriteBack::kWhenMissing),
          &SampleSettings::worker_interval_ms),
      Row(SettingKey::Boolean("Sample", "SecondWorker", true).Written(WriteBack::kWhenMissing),
          &SampleSettings::second_worker),
  };
  return table;
}

// --- request table ----------------------------------------------------------------------------

class SampleRequests final : public TProcessarSolicitacoes {
 public:
  SampleRequests(TDadosSolicitacao request, Journal& journal)
      : TProcessarSolicitacoes(std::move(request)), journal_(journal) {
    // Counted here and taken off in the destructor. Each task holds a reference to the journal, so
    // the fixture waits for zero before it lets the journal go.
    ++journal_.tasks_alive;
  }
  ~SampleRequests() override { --journal_.tasks_alive; }

  // Answers a factory that makes a new task for each request. It captures the journal by
  // reference, so the journal must outlive the factory as well as the tasks.
  static ClasseProcessarSolicitacoes Class(Journal& journal) {
    return [&journal](TDadosSolicitacao request) {
      return std::make_shared<SampleRequests>(std::move(request), journal);
    };
  }

 protected:
  void ProcessarRespostaComando() override {
    // The base class handles whatever the table does not dispatch.
    if (!Table().Dispatch(*this)) TProcessarSolicitacoes::ProcessarRespostaComando();
  }

 private:
  // One table serves all the tasks. The handlers get the task as their argument and so hold
  // nothing of a single request.
  static const RequestTable<SampleRequests>& Table() {
    static const RequestTable<SampleRequests> table{
        {"Echo",
         [](SampleRequests& t) { t.journal_.Add("echo " + RequestBody::Of(t).MessageText()); }},
        {"Hold", [](SampleRequests& t) { t.journal_.gate.Hold(); }},
    };
    return table;
  }

  Journal& journal_;
};

// --- worker table -----------------------------------------------------------------------------

// A standing worker: wakes on its interval until it is asked to stop, or to end on its own.
class SampleWorker final : public SupervisedWorker {
 public:
  SampleWorker(platform::Clock& clock, std::string name, int interval_ms,
               std::function<void()> end_notice, Journal& journal)
      : name_(std::move(name)), journal_(journal), thread_(clock) {
    // The interval is set before the start, so the thread has it from its first wait. The end
    // notice goes to the thread, which is how the supervisor learns that the worker is over.
    thread_.SetInterval(interval_ms);
    thread_.Start(
        [this] {
          while (!thread_.StopRequested() && !end_.load()) thread_.Wait();
        },
        {}, std::move(end_notice));
  }
  // Recorded before the request is passed on, so the journal keeps the order in which the
  // supervisor asks its workers to stop.
  void RequestStop() override {
    journal_.Add("stop " + name_);
    thread_.RequestStop();
  }
  void JoinThread() override { thread_.Join(); }
  std::string Resumo() const override { return name_; }
  // The flag must be set before the signal. The other way round, the thread could wake, find the
  // flag still false and go back to waiting.
  void End() {
    end_ = true;
    thread_.Signal();
  }

 private:
  std::string name_;
  Journal& journal_;
  std::atomic<bool> end_{false};
  // Declared last, so the name, the journal and the end flag exist before the thread does and go
  // after it.
  WorkerThread thread_;
};

std::vector<WorkerRow> SampleWorkerRows(const SampleSettings& settings, platform::Clock& clock,
                                        Journal& journal) {
  auto factory = [&clock, &journal](std::string name) -> WorkerFactory {
    // The name is copied into the factory, which is called again for every worker made anew, long
    // after this function has returned.
    return [&clock, &journal, name](int interval_ms, std::function<void()> end_notice) {
      journal.Add(fmt::format("create {} {}", name, interval_ms));
      return std::make_shared<SampleWorker>(clock, name, interval_ms, std::move(end_notice),
                                            journal);
    };
  };
  // Copied so that the row's condition does not refer back to the settings.
  const bool second = settings.second_worker;
  // The position is the row number used elsewhere: 0 is the collector and 1 the sender, in the
  // stop order {1, 0} as well as in the test's Get(0).
  return {
      {"collector", "SampleWorker", settings.worker_interval_ms, {}, factory("collector")},
      {"sender", "SampleWorker", 0, [second] { return second; }, factory("sender")},
  };
}

// --- the program ------------------------------------------------------------------------------

class SampleProgram final : public Program {
 public:
  // The broker settings are read here because the kit needs them at once, while the worker
  // settings wait for Start. The second timer callback checks supervisor_ for null, as there is
  // none before Start.
  SampleProgram(const ProgramContext& context, Journal& journal)
      : context_(context),
        journal_(journal),
        broker_settings_(ReadBrokerSettings(
            platform::IniFile(context.folder / (context.name + ".dat")), "Sample", "Sample", 300,
            "LogLevel")),
        timer_(
            context.loop, kTicks, [this] { return Pass(); },
            [this] { return supervisor_ && supervisor_->Stopping(); }) {
    // Both pointers lead to the same object, either the test's broker or the program's own kit
    // with its manager. They own nothing; kit_ does.
    if (journal.broker != nullptr) {
      link_ = journal.broker;
      starter_ = journal.broker;
    } else {
      kit_ = std::make_unique<BrokerKit>(context.clock, broker_settings_.options, "Logs",
                                         broker_settings_.log_level);
      link_ = &kit_->Manager();
      starter_ = kit_.get();
    }
  }
  ~SampleProgram() override {
    // The workers go before the broker. The event then tells whether the main loop was still
    // running, and the first test expects that it was not.
    supervisor_.reset();
    kit_.reset();  // the broker threads end before the program's log goes
    journal_.Add(context_.loop.Running() ? "destroyed with the loop running" : "destroyed");
  }

  ScreenLines& Screen() override { return screen_; }
  void Log(const std::string& line) override {
    screen_.Add(line);
    // The prefix keeps log lines apart from the program's own events. The exact list in the first
    // test holds none, so a stray log line would fail it.
    journal_.Add("log " + line);
  }

  // Makes no workers itself: the first pass does, one tick later. The supervisor and started_at_
  // must be set before the timer starts, because Pass uses both.
  void Start() override {
    platform::IniFile ini(context_.folder / (context_.name + ".dat"));
    ReadSettings(ini, SampleSettingsTable(), settings_);
    SupervisorHooks hooks;
    hooks.post = [this](std::function<void()> task) { context_.loop.Post(std::move(task)); };
    // Row 0 gives "ended collector", the line the first test waits for before it moves the clock
    // on.
    hooks.ended = [this](std::size_t row, SupervisedWorker&) {
      journal_.Add("ended " + supervisor_->Rows()[row].reference);
    };
    supervisor_ = std::make_unique<WorkerSupervisor>(
        SampleWorkerRows(settings_, context_.clock, journal_), std::move(hooks));
    started_at_ = context_.clock.SteadyNow();
    timer_.Start();
    journal_.Add("start");
  }

  // The first two steps run on the main loop, where the passes run too, and wait until they are
  // done. The timer stops first, so no later pass can make a worker while the workers are being
  // stopped. The broker is stopped from the calling thread.
  std::vector<ShutdownStep> ShutdownSteps() override {
    return {
        {"Start-up timer", [this] { context_.loop.RunAndWait([this] { StopTimer(); }); }},
        {"Workers", [this] { context_.loop.RunAndWait([this] { supervisor_->StopAll({1, 0}); }); }},
        {"Gerenciamento ActiveMQ",
         [this] {
           starter_->Stop();
           journal_.Add("broker stopped");
         }},
    };
  }

  platform::SupervisorTimer& StartupTimer() { return timer_; }
  WorkerSupervisor& Supervisor() { return *supervisor_; }

 private:
  // One start-up tick: makes the workers that are missing, starts the broker if need be, and
  // answers whether it is up, which picks the next tick. A start still under way answers kFailed
  // and so brings a retry pass, and Starting() keeps that pass from starting a second time.
  Outcome Pass() {
    journal_.Add(fmt::format(
        "pass {}",
        std::chrono::duration_cast<Milliseconds>(context_.clock.SteadyNow() - started_at_).count()));
    std::string last;
    supervisor_->CreateMissing(last);
    if (!link_->GerenciamentoIniciado() && !starter_->Starting()) {
      // Built afresh for each attempt, because Start takes it by move.
      BrokerStartPass pass;
      pass.processing = SampleRequests::Class(journal_);
      pass.connection = broker_settings_.connection;
      pass.report = [this](const std::string& line) { journal_.Add(line); };
      starter_->Start(std::move(pass));
    }
    return link_->GerenciamentoIniciado() ? Outcome::kGood : Outcome::kFailed;
  }
  void StopTimer() {
    timer_.Stop();
    journal_.Add("timer stopped");
  }

  ProgramContext context_;
  Journal& journal_;
  ScreenLines screen_;
  BrokerSettings broker_settings_;
  SampleSettings settings_;
  std::unique_ptr<BrokerKit> kit_;
  BrokerLink* link_ = nullptr;
  BrokerStarter* starter_ = nullptr;
  std::unique_ptr<WorkerSupervisor> supervisor_;
  platform::SteadyTime started_at_{};
  // Declared last and so destroyed first, since its callbacks use the members above.
  platform::SupervisorTimer timer_;
};

// --- the fixture ------------------------------------------------------------------------------

class SampleProgramTest : public ::testing::Test {
 protected:
  SampleProgramTest() {
    platform::SetProgramFileForTests(folder_.path() / "sample");
    options_.service.lock_folder = folder_.path();
    options_.service.clock = &clock_;
    options_.service.environment = [](const char*) -> const char* { return nullptr; };
    options_.out = &out_;
    definition_.title = "Sample";
    definition_.unit.name = "sample";
    definition_.create = [this](const ProgramContext& context) -> std::unique_ptr<Program> {
      auto program = std::make_unique<SampleProgram>(context, journal_);
      // Taken only for publishing the two fields, which the test's thread reads while the program
      // runs.
      std::lock_guard lock(journal_.mutex);
      journal_.program = program.get();
      journal_.request_stop = context.request_stop;
      return program;
    };
  }
  ~SampleProgramTest() override {
    // Whatever an assertion left behind: the held request returns, the program ends, and the
    // tasks that use the clock and the journal are gone before they are.
    journal_.gate.Open();
    if (runner_.joinable()) {
      if (!finished_ && journal_.request_stop) journal_.request_stop();
      // The clock stands still unless it is moved, so a shutdown that waits on it would not end by
      // a plain join.
      AdvanceUntil([this] { return finished_.load(); });
      runner_.join();
    }
    EXPECT_TRUE(testing::WaitUntil([this] { return journal_.tasks_alive == 0; }));
    platform::SetProgramFileForTests({});
  }

  // Call it before Run: the file is written from scratch, always with the interface turned off,
  // and the program reads it as it is created and started.
  void WriteSettings(const std::string& text) {
    std::ofstream(folder_.path() / "sample.dat") << "[Interface]\nUtilizar=False\n" << text;
  }
  void Run() {
    runner_ = std::thread([this] {
      const char* argv[] = {"sample", "--service"};
      // Stored before finished_ is set, so a test that has seen finished_ true may read the plain
      // integer.
      exit_code_ = RunProgram(2, argv, definition_, options_);
      finished_ = true;
    });
  }
  void Stop() {
    std::function<void()> stop;
    {
      std::lock_guard lock(journal_.mutex);
      // Copied under the lock and called after it is released, so the stop may write to the
      // journal without locking it twice.
      stop = journal_.request_stop;
    }
    ASSERT_TRUE(stop);
    stop();
  }
  // Moves the clock in small steps until `ready` holds (or 30 s of real time have passed);
  // answers how far it moved.
  Milliseconds AdvanceUntil(const std::function<bool()>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    Milliseconds advanced{0};
    while (!ready() && std::chrono::steady_clock::now() < deadline) {
      // Each step is 100 ms on the fake clock for at least 10 ms of real time, which gives the
      // other threads a chance to run. Thirty real seconds thus allow at most about 300 simulated
      // ones.
      clock_.Advance(100ms);
      advanced += 100ms;
      std::this_thread::sleep_for(10ms);
    }
    return advanced;
  }
  // The start-up timer is armed again once the pass it ran is over.
  bool Rearmed(size_t passes) {
    return testing::WaitUntil([&] {
      // Both conditions are needed. A pass writes its line as it begins, when the timer is not yet
      // armed again, and moving the clock in between would shift the time of the next pass. The
      // count must match exactly, so an extra pass fails too.
      return journal_.CountStartingWith("pass ") == passes &&
             journal_.Program()->StartupTimer().timer().Enabled();
    });
  }

  quorvel::testing::TempFolder folder_{"qv_sample"};
  quorvel::testing::FakeClock clock_;
  quorvel::testing::RecordingBroker broker_;  // for the tests that give the program one
  std::ostringstream out_;
  RunnerOptions options_;
  ProgramDefinition definition_;
  Journal journal_;
  std::thread runner_;
  std::atomic<bool> finished_{false};
  int exit_code_ = -1;
};

TEST_F(SampleProgramTest, TicksOnTheClockRecreateAnEndedWorkerAndStopInOrder) {
  broker_.start_succeeds = false;
  journal_.broker = &broker_;
  WriteSettings("[Sample]\nWorkerInterval=250\n[ActiveMQ]\nIdentificador=SampleSeven\n");
  Run();
  ASSERT_TRUE(testing::WaitUntil([&] { return journal_.Has("start"); }));

  // First tick; the broker does not come up, so the next pass comes after the retry tick.
  clock_.Advance(kTicks.first);
  ASSERT_TRUE(Rearmed(1));
  // Changed only after the first pass is over, so that pass is sure to have failed.
  broker_.start_succeeds = true;
  clock_.Advance(kTicks.retry);
  ASSERT_TRUE(Rearmed(2));

  // A worker that ends is taken out of its slot on the loop and made anew by the next pass,
  // one regular tick later.
  std::static_pointer_cast<SampleWorker>(journal_.Program()->Supervisor().Get(0))->End();
  // Without this wait the next pass could still find the slot taken and make no new worker.
  ASSERT_TRUE(testing::WaitUntil([&] { return journal_.Has("ended collector"); }));
  clock_.Advance(kTicks.regular);
  ASSERT_TRUE(Rearmed(3));

  Stop();
  ASSERT_TRUE(testing::WaitUntil([&] { return finished_.load(); }));
  EXPECT_EQ(exit_code_, 0);
  // The whole list is compared, so an extra event fails as well. The clock moved 1000, 2000 and
  // 5000 ms, giving passes at 1000, 3000 and 8000. The last pass makes only the collector, as the
  // sender is still in its slot.
  EXPECT_EQ(journal_.Events(),
            (std::vector<std::string>{
                "start",
                "pass 1000", "create collector 250", "create sender 0",
                "Gerenciamento ActiveMQ Falhou",
                "pass 3000", "Gerenciamento ActiveMQ Ok",
                "ended collector",
                "pass 8000", "create collector 250",
                // The steps in order, the workers in the stop order, then the runner's own
                // steps: the main loop has ended before the program goes.
                "timer stopped", "stop sender", "stop collector", "broker stopped",
                "destroyed"}));
  // One failed and one good start; the third pass found the broker up and left it alone.
  ASSERT_EQ(broker_.Starts().size(), 2u);
  EXPECT_EQ(broker_.Starts()[0].IdentificadorDestinatario, "SampleSeven");
  EXPECT_EQ(broker_.Starts()[0].Aplicacao, "Sample");
  EXPECT_EQ(platform::IniFile(folder_.path() / "sample.dat").ReadString("Sample", "SecondWorker", ""),
            "1")
      << "a missing key is written back";
}

// The journal gets no broker here, so the program builds its own kit and talks to the fake server
// over a local port.
TEST_F(SampleProgramTest, AHandlerThatNeverReturnsDoesNotHoldTheStop) {
  testing::FakeStompServer server;
  // Must agree with Usuario and Senha in the settings below.
  server.SetExpectedLogin("svc", "pw-9");
  WriteSettings(fmt::format(
      "[ActiveMQ]\nIdentificador=Sample\nIP=127.0.0.1\nPorta={}\nUsuario=svc\nSenha=pw-9\n",
      server.port()));
  Run();
  // The first pass needs the clock to move. The loop may also give up at its deadline, hence the
  // assertion after it.
  AdvanceUntil([&] { return journal_.Has("Gerenciamento ActiveMQ Ok"); });
  ASSERT_TRUE(journal_.Has("Gerenciamento ActiveMQ Ok"));

  auto deliver = [&](const std::string& function, const std::string& body) {
    // The topic ends in the Identificador from the settings.
    server.Deliver("/topic/quorvel.Sample",
                   {{"Sender", "Tarnwell"},
                    {"Funcao", function},
                    {"TopicoResposta", "Tarnwell"},
                    {"DataHoraEnvio", "17.12.2026 10:00:00.000"}},
                   body);
  };
  deliver("echo", R"({"Mensagem":"hi"})");  // names are looked up without regard to case
  ASSERT_TRUE(testing::WaitUntil([&] { return journal_.Has("echo hi"); }));
  deliver("Hold", "{}");
  // The stop may be asked for only once the handler is inside; earlier, it might end the program
  // before there was anything to hold it.
  ASSERT_TRUE(testing::WaitUntil([&] { return journal_.gate.Inside(); }));

  Stop();
  const Milliseconds advanced = AdvanceUntil([&] { return finished_.load(); });
  // Both states are taken before the gate opens, because afterwards the handler may leave at any
  // moment.
  const bool finished = finished_.load();
  const bool still_inside = journal_.gate.Inside();
  journal_.gate.Open();

  EXPECT_TRUE(finished);
  EXPECT_TRUE(still_inside) << "the stop ends while the handler is still inside";
  // The reader gave the handler its time on the clock, then left it running.
  EXPECT_GE(advanced, TLeitorStomp::kTaskWaitOnDestroy);
  EXPECT_EQ(exit_code_, 0);
  // With the gate open the handler can end. Waiting for the tasks and then for the pool's threads
  // keeps them from running on into another test.
  EXPECT_TRUE(testing::WaitUntil([&] { return journal_.tasks_alive == 0; }));
  EXPECT_TRUE(testing::WaitUntil([] { return GrowableTaskPool::ThreadsLeftRunning() == 0; }));
}

}  // namespace
}  // namespace quorvel::common
