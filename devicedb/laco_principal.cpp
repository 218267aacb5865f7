/*
 * Runs queued tasks and timer handlers one at a time on a single thread. Post and the Timer
 * setters change shared state under mutex_ and wake the thread through cv_. Rodar picks work under
 * the same mutex but releases it while the work runs, so handlers may post tasks or change timers.
 * Tasks posted before Iniciar wait in the queue.
 */
#include "devicedb/laco_principal.h"

#include <future>

namespace quorvel::devicedb {

void Timer::SetEnabled(bool enabled) {
  {
    std::lock_guard lock(laco_.mutex_);
    if (enabled == enabled_) return;
    enabled_ = enabled;
    if (enabled) due_ = laco_.clock_.SteadyNow() + interval_;
    // The wait in Rodar tests this flag; a bare notification would leave it asleep until the old
    // due time.
    laco_.mudou_ = true;
  }
  laco_.cv_.notify_all();
}

bool Timer::Enabled() const {
  std::lock_guard lock(laco_.mutex_);
  return enabled_;
}

void Timer::SetInterval(platform::Milliseconds interval) {
  {
    std::lock_guard lock(laco_.mutex_);
    interval_ = interval;
    due_ = laco_.clock_.SteadyNow() + interval_;
    laco_.mudou_ = true;
  }
  laco_.cv_.notify_all();
}

platform::Milliseconds Timer::Interval() const {
  std::lock_guard lock(laco_.mutex_);
  return interval_;
}

LacoPrincipal::LacoPrincipal(platform::Clock& clock) : clock_(clock) {}

LacoPrincipal::~LacoPrincipal() { Parar(); }

Timer& LacoPrincipal::CriarTimer(platform::Milliseconds interval, std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  // std::list keeps its elements in place, so references handed out earlier stay valid as timers
  // are added.
  timers_.push_back(Timer(*this, interval, std::move(handler)));
  return timers_.back();
}

void LacoPrincipal::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_all();
}

void LacoPrincipal::Encaminhar(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (thread_.joinable() && !parar_) {
      tasks_.push_back(std::move(task));
      // An emptied task marks that it was queued; otherwise it runs below on the calling thread,
      // outside the lock.
      task = nullptr;
    }
  }
  if (!task) {
    cv_.notify_all();
    return;
  }
  Proteger(task);
}

void LacoPrincipal::Executar(const std::function<void()>& task) {
  bool rodando;
  {
    std::lock_guard lock(mutex_);
    rodando = thread_.joinable() && !parar_;
  }
  // Waiting from the loop thread would never end, since that same thread would have to run the
  // task.
  if (!rodando || NoLaco()) {
    Proteger(task);
    return;
  }
  auto feito = std::make_shared<std::promise<void>>();
  auto futuro = feito->get_future();
  Post([&task, feito] {
    struct Fim {
      std::shared_ptr<std::promise<void>> p;
      // Setting the promise in the destructor releases the caller even when the task throws; the
      // exception goes to Proteger on the loop, not to the caller.
      ~Fim() { p->set_value(); }
    } fim{feito};
    task();
  });
  futuro.wait();
}

void LacoPrincipal::Iniciar() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) return;
  parar_ = false;
  // Rodar first takes mutex_, held here, so no task runs before thread_id_ is stored and NoLaco
  // can recognise the loop.
  thread_ = std::jthread([this](std::stop_token stop) { Rodar(stop); });
  thread_id_ = thread_.get_id();
}

void LacoPrincipal::Parar() {
  {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) return;
    parar_ = true;
  }
  cv_.notify_all();
  // A thread cannot join itself. After a Parar from the loop, thread_ stays joinable and Iniciar
  // does nothing until a Parar from another thread joins it.
  if (NoLaco()) return;
  thread_.join();
  std::lock_guard lock(mutex_);
  thread_ = std::jthread();
  thread_id_ = {};
}

void LacoPrincipal::Proteger(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    if (erro_) erro_(&e);
  } catch (...) {
    if (erro_) erro_(nullptr);
  }
}

void LacoPrincipal::Rodar(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!parar_ && !stop.stop_requested()) {
    if (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      Proteger(task);
      lock.lock();
      continue;
    }
    const platform::SteadyTime agora = clock_.SteadyNow();
    Timer* vencido = nullptr;
    platform::SteadyTime proximo = agora + std::chrono::hours(1);
    for (Timer& t : timers_) {
      if (!t.enabled_) continue;
      if (t.due_ <= agora) {
        vencido = &t;
        break;
      }
      if (t.due_ < proximo) proximo = t.due_;
    }
    if (vencido != nullptr) {
      // Counted from now, so missed periods are not made up: with interval 1000, due at 5000 and
      // seen at 5300, it next fires at 6300. Rearming before the handler runs lets a SetInterval
      // inside the handler have the last word.
      vencido->due_ = agora + vencido->interval_;
      auto handler = vencido->handler_;
      lock.unlock();
      Proteger(handler);
      lock.lock();
      continue;
    }
    mudou_ = false;
    clock_.WaitFor(cv_, lock, std::chrono::duration_cast<platform::Milliseconds>(proximo - agora),
                   [this] { return parar_ || mudou_ || !tasks_.empty(); });
  }
  // Tasks still queued (a worker's end reported during shutdown) run before the loop ends.
  while (!tasks_.empty()) {
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    Proteger(task);
    lock.lock();
  }
}

}  // namespace quorvel::devicedb
