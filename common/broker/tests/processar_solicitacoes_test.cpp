/*
 * Checks request tasks, run directly on the test's thread, and the thread pool that carries such
 * work. Idle pool threads wait on a fake clock, so AwaitWaiters(n) shows that n of them have gone
 * idle, and they end for lack of work only when a test moves the time. Several tests hand out
 * tasks that wait for each other, which can all proceed only if enough threads run at once. The
 * limits of 10 s are in real time and keep a failing test from hanging.
 */
#include "common/broker/processar_solicitacoes.h"

#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "common/broker/task_pool.h"
#include "common/broker/tests/broker_fixture.h"
#include "testing/fake_clock.h"

namespace quorvel::common {
namespace {

using namespace std::chrono_literals;

// The sender, topic and identifier are fixed, so the tests can spell out whole log lines; just the
// function name, body and log differ.
TDadosSolicitacao Dados(std::shared_ptr<TQuorvelLogger> log, std::string funcao,
                        std::string mensagem = "{}") {
  TDadosSolicitacao d;
  d.Sender = "Tarnwell";
  d.Identificador = "12/17 14:07:09.500 0003";
  d.TopicoOrigem = "Tarnwell";
  d.Funcao = std::move(funcao);
  d.Mensagem = std::move(mensagem);
  d.Log = std::move(log);
  return d;
}

// Tasks that each wait until `total` of them have started.
struct Meeting {
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;

  std::function<void()> Task(int total) {
    return [this, total] {
      std::unique_lock lock(m);
      ++arrived;
      cv.notify_all();
      // The task holds its thread while it waits, so `total` tasks can meet within the limit only
      // on that many threads at once.
      cv.wait_for(lock, 10s, [&] { return arrived == total; });
    };
  }
  bool AllArrived(int total) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 10s, [&] { return arrived == total; });
  }
};

// The handler fails through JSonToObject, which throws std::invalid_argument when the body is
// valid JSON but not an object, such as "[1]".
class ThrowingTask : public TProcessarSolicitacoes {
 public:
  using TProcessarSolicitacoes::TProcessarSolicitacoes;

 protected:
  void ProcessarRespostaComando() override {
    InformarLog("handler ran");
    JSonToObject();  // the body is a JSON array
  }
};

TEST(RequestTask, FunctionNameAndBodyReading) {
  test::LogCapture capture;
  auto log = capture.NewLogger();
  TProcessarSolicitacoes task(Dados(log, "novosalarmes", R"({"Lista":[1,2]})"));
  // The name is compared without regard to case but as a whole: leaving off the final "s" is no
  // match.
  EXPECT_TRUE(task.FuncaoAtual("NovosAlarmes"));
  EXPECT_FALSE(task.FuncaoAtual("NovosAlarme"));
  auto json = task.JSonToObject();
  ASSERT_TRUE(json);
  EXPECT_EQ((*json)["Lista"][1], 2);
  // An empty or malformed body gives null, while well-formed JSON that is not an object throws. A
  // caller has to be ready for both.
  EXPECT_EQ(TProcessarSolicitacoes(Dados(log, "F", "")).JSonToObject(), nullptr);
  EXPECT_EQ(TProcessarSolicitacoes(Dados(log, "F", "{broken")).JSonToObject(), nullptr);
  EXPECT_THROW(TProcessarSolicitacoes(Dados(log, "F", "[1]")).JSonToObject(),
               std::invalid_argument);
  // Nothing has been logged through the task yet, so UltimoLog is empty, and the text is the body
  // as it was received.
  EXPECT_EQ(task.getUltimoLog(),
            R"(TopicoOrigem[Tarnwell] Funcao[novosalarmes] UltimoLog[] - Texto [{"Lista":[1,2]}])");
}

TEST(RequestTask, StatusShowsTheLastFrameLineAlsoWhenItWasNotWritten) {
  for (const TLogLevel level : {TLogLevel::stDebug, TLogLevel::stError}) {
    test::LogCapture capture;
    auto log = capture.NewLogger();
    log->SetLogLevel(level);
    TProcessarSolicitacoes task(Dados(log, "Desconhecida"));
    task.Rodar();
    const std::string status = task.getUltimoLog();
    // The last line is kept for the status even when the level stops it from being written. The
    // text is empty although the body was "{}", so a finished task no longer shows its body.
    EXPECT_NE(status.find(" - [12/17 14:07:09.500 0003] Finalizado Thread [Terminate=True]] - "
                          "Texto []"),
              std::string::npos)
        << status;
    EXPECT_EQ(capture.Contains("Finalizado Thread"), level == TLogLevel::stDebug);
  }
}

TEST(RequestTask, UnknownFunctionGivesOneWarningAndFinishes) {
  test::LogCapture capture;
  TProcessarSolicitacoes task(Dados(capture.NewLogger(), "Desconhecida", R"({"Senha":"x1"})"));
  task.Rodar();
  EXPECT_TRUE(task.Finalizado());
  EXPECT_TRUE(task.Interrompido());
  // The body is quoted in the warning with the value of "Senha" masked; the check after this one
  // makes sure the value appears in no other line either.
  EXPECT_EQ(capture.Count("[12/17 14:07:09.500 0003] WARNING Função [Desconhecida] vinda de "
                          "[Tarnwell] no Tópico [Tarnwell] não foi identificada! Mensagem "
                          "[{\"Senha\":\"***\"}]"),
            1u);
  EXPECT_FALSE(capture.Contains("x1"));
}

TEST(RequestTask, HandlerFailureIsLoggedBetweenFixedLines) {
  test::LogCapture capture;
  ThrowingTask task(Dados(capture.NewLogger(), "Lista", "[1]"));
  // The handler's exception does not leave Rodar: it becomes a log line, and the task still counts
  // as finished.
  task.Rodar();
  EXPECT_TRUE(task.Finalizado());
  std::vector<std::string> order;
  // Marks are collected in the order the lines were written, and a repeated one would be listed
  // again, so the comparison checks both order and number. Matching respects case, which keeps
  // "POS TERMINATE" apart from "Pós Terminate".
  for (const auto& line : capture.Lines())
    for (const char* mark : {"IN ProcessarRespostaComando", "POS TERMINATE", "Erro em ([12/17",
                             "Antes Terminate", "Pós Terminate", "Finalizado Thread"})
      if (line.find(mark) != std::string::npos) order.push_back(mark);
  EXPECT_EQ(order, (std::vector<std::string>{"IN ProcessarRespostaComando", "POS TERMINATE",
                                             "Erro em ([12/17", "Antes Terminate",
                                             "Pós Terminate", "Finalizado Thread"}));
  // The prefix carries the name of the derived class, not of the base class that runs it.
  EXPECT_TRUE(capture.Contains("[12/17 14:07:09.500 0003] [ThrowingTask.Execute]Processando "
                               "Função[Lista] Sender[Tarnwell] TopicoOrigem[Tarnwell]"));
}

TEST(TaskPool, TasksWaitingForEachOtherDoNotDeadlockAndIdleThreadsEnd) {
  testing::FakeClock clock;
  std::atomic<size_t> queued_warnings{0};
  GrowableTaskPool pool(64, 1000ms, clock, [&](size_t) { ++queued_warnings; });
  // Each task waits for the next one: a small fixed pool would hang here.
  constexpr int kTasks = 20;
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  for (int i = 0; i < kTasks; ++i)
    pool.Executar([&] {
      std::unique_lock lock(m);
      ++arrived;
      cv.notify_all();
      cv.wait_for(lock, 10s, [&] { return arrived == kTasks; });
    });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return arrived == kTasks; }));
  }
  // Twenty tasks stay below the cap of 64, so each got a thread and none had to queue.
  EXPECT_EQ(queued_warnings, 0u);
  ASSERT_TRUE(clock.AwaitWaiters(kTasks));
  EXPECT_EQ(pool.Threads(), static_cast<size_t>(kTasks));
  // Idle threads are reused, not multiplied.
  for (int i = 0; i < 5; ++i) pool.Executar([] {});
  EXPECT_LE(pool.Threads(), static_cast<size_t>(kTasks));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // One step may not be enough: a thread still busy with a task starts its idle time later, so the
  // clock is moved by just over 1000 ms until no thread is left.
  while (pool.Threads() > 0 && std::chrono::steady_clock::now() < deadline) {
    clock.Advance(1001ms);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(pool.Threads(), 0u);
  pool.RecolherOciosas();
}

TEST(TaskPool, StreamsHandedToIdleThreadsAllRunWithoutTheClockMoving) {
  testing::FakeClock clock;
  std::mutex m;  // used by tasks until the pool has joined them
  std::condition_variable cv;
  int arrived = 0;
  GrowableTaskPool pool(8, 1000ms, clock);
  // Eight threads, then idle.
  std::atomic<bool> release{false};
  // Each task holds its thread until the release, so eight calls need eight threads, which is also
  // the cap.
  for (int i = 0; i < 8; ++i)
    pool.Executar([&] {
      while (!release) std::this_thread::sleep_for(1ms);
    });
  release = true;
  ASSERT_TRUE(clock.AwaitWaiters(8));
  // Tasks from two threads at once, some quick enough to be taken by a thread woken for another.
  constexpr int kTasks = 2000;
  std::atomic<int> done{0};
  std::thread other([&] {
    for (int i = 0; i < kTasks / 2; ++i) pool.Executar([&] { ++done; });
  });
  for (int i = 0; i < kTasks / 2; ++i) pool.Executar([&] { ++done; });
  other.join();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The clock stands still, so no idle thread wakes by running out of time. A missed wake-up could
  // leave a task in the queue, and `done` would then stay below 2000.
  while (done < kTasks && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(done, kTasks);
  EXPECT_EQ(pool.Threads(), 8u);
  // Tasks that wait for each other reach every idle thread, not only the first one woken.
  for (int i = 0; i < 8; ++i)
    pool.Executar([&] {
      std::unique_lock lock(m);
      ++arrived;
      cv.notify_all();
      cv.wait_for(lock, 10s, [&] { return arrived == 8; });
    });
  {
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return arrived == 8; }));
  }
  EXPECT_EQ(pool.Threads(), 8u);
}

TEST(TaskPool, QueuesPastTheCapWithAWarning) {
  testing::FakeClock clock;
  std::vector<size_t> warnings;
  GrowableTaskPool pool(2, 1000ms, clock, [&](size_t n) { warnings.push_back(n); });
  std::atomic<bool> release{false};
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i)
    pool.Executar([&] {
      while (!release) std::this_thread::sleep_for(1ms);
      ++done;
    });
  EXPECT_EQ(pool.Threads(), 2u);
  // The first two tasks take the two threads allowed. The third and fourth queue, and the callback
  // gets the length of the queue after each: 1, then 2.
  EXPECT_EQ(warnings, (std::vector<size_t>{1, 2}));
  release = true;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (done < 4 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(done, 4);
}

TEST(TaskPool, ABatchIsHandedOutAsSeparateCallsWould) {
  testing::FakeClock clock;
  std::vector<size_t> warnings;
  GrowableTaskPool pool(3, 1000ms, clock, [&](size_t n) { warnings.push_back(n); });
  // Five tasks that wait for each other as far as the cap allows: three run, two wait.
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  std::atomic<bool> release{false};
  std::atomic<int> done{0};
  std::vector<GrowableTaskPool::Trabalho> lote;
  for (int i = 0; i < 5; ++i)
    lote.push_back({[&] {
                      {
                        std::unique_lock lock(m);
                        ++arrived;
                        cv.notify_all();
                        // The two queued tasks arrive as numbers 4 and 5, so the condition is "at
                        // least 3"; waiting for exactly 3 would hold them until the time limit.
                        cv.wait_for(lock, 10s, [&] { return arrived >= 3 || release.load(); });
                      }
                      while (!release) std::this_thread::sleep_for(1ms);
                      ++done;
                    },
                    std::make_shared<int>(i)});
  pool.ExecutarLote(lote);
  // The pool empties the batch it is given, which is why the same vector can be filled again
  // below.
  EXPECT_TRUE(lote.empty());
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return arrived == 3; }));
  }
  EXPECT_EQ(pool.Threads(), 3u);
  // With a cap of 3, tasks four and five queue and give the warnings 1 and 2, just as five
  // separate calls would.
  EXPECT_EQ(warnings, (std::vector<size_t>{1, 2}));
  release = true;
  cv.notify_all();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (done < 5 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(done, 5);
  // Idle threads take a later batch whose tasks all wait for each other: none is left queued.
  arrived = 0;
  for (int i = 0; i < 3; ++i)
    lote.push_back({[&] {
                      std::unique_lock lock(m);
                      ++arrived;
                      cv.notify_all();
                      cv.wait_for(lock, 10s, [&] { return arrived == 3; });
                    },
                    nullptr});
  // All three threads have to be idle first, or part of the batch could queue behind a busy one
  // and add a warning.
  ASSERT_TRUE(clock.AwaitWaiters(3));
  pool.ExecutarLote(lote);
  std::unique_lock lock(m);
  EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return arrived == 3; }));
  EXPECT_EQ(warnings.size(), 2u);
}

TEST(TaskPool, WakesTheThreadIdleLastAndMakesNoneWhileOthersSleep) {
  testing::FakeClock clock;
  GrowableTaskPool pool(8, 1000ms, clock);
  // Three threads that go idle one after the other.
  std::atomic<int> released{0};
  std::vector<std::thread::id> ids(3);
  for (int i = 0; i < 3; ++i)
    pool.Executar([&, i] {
      ids[i] = std::this_thread::get_id();
      while (released < i + 1) std::this_thread::sleep_for(1ms);
    });
  // One thread is let go at a time, and the next only after this one waits on the clock, so the
  // idle order is known to be 0, 1, 2.
  for (int i = 0; i < 3; ++i) {
    released = i + 1;
    ASSERT_TRUE(clock.AwaitWaiters(i + 1));
  }
  std::promise<std::thread::id> ran_on;
  pool.Executar([&] { ran_on.set_value(std::this_thread::get_id()); });
  // The thread that went idle last is used first, so those idle longer can reach their time limit.
  EXPECT_EQ(ran_on.get_future().get(), ids[2]);
  // The thread just used must be idle again before the batch comes, so that it meets three
  // sleeping threads.
  ASSERT_TRUE(clock.AwaitWaiters(3));
  // Five tasks that wait for each other, handed to three idle threads: the threads woken make the
  // two more the tasks need.
  Meeting meeting;
  std::vector<GrowableTaskPool::Trabalho> lote;
  for (int i = 0; i < 5; ++i) lote.push_back({meeting.Task(5), nullptr});
  pool.ExecutarLote(lote);
  EXPECT_TRUE(meeting.AllArrived(5));
  // Three woken threads and two new ones make five, below the cap of 8.
  EXPECT_EQ(pool.Threads(), 5u);
}

TEST(TaskPool, HousekeepingWaitsPastTheCapWithoutAWarning) {
  testing::FakeClock clock;
  std::vector<size_t> warnings;
  GrowableTaskPool pool(1, 1000ms, clock, [&](size_t n) { warnings.push_back(n); });
  std::atomic<bool> release{false};
  std::atomic<int> done{0};
  pool.Executar([&] {
    while (!release) std::this_thread::sleep_for(1ms);
    ++done;
  });
  // With false as the second argument the task queues behind the busy thread without calling the
  // warning callback.
  pool.Executar([&] { ++done; }, false);
  EXPECT_TRUE(warnings.empty());
  pool.Executar([&] { ++done; });
  // The silent task still counts in the queue, so the next ordinary one reports 2, not 1.
  EXPECT_EQ(warnings, (std::vector<size_t>{2}));
  release = true;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (done < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(done, 3);
}

}  // namespace
}  // namespace quorvel::common
