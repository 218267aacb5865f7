#pragma once
// The server's main thread: its timers and the tasks other threads hand to it (a worker's end,
// console actions) run here one at a time, as the window thread ran them.
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "platform/clock/clock.h"

namespace quorvel::devicedb {

class LacoPrincipal;

// A timer of the main thread: once enabled it fires every interval until disabled. Enabling an
// enabled timer changes nothing; a new interval restarts the count.
class Timer {
 public:
  void SetEnabled(bool enabled);
  bool Enabled() const;
  void SetInterval(platform::Milliseconds interval);
  platform::Milliseconds Interval() const;
  int Tag = 0;

 private:
  friend class LacoPrincipal;
  Timer(LacoPrincipal& laco, platform::Milliseconds interval, std::function<void()> handler)
      : laco_(laco), interval_(interval), handler_(std::move(handler)) {}

  LacoPrincipal& laco_;
  platform::Milliseconds interval_;
  std::function<void()> handler_;
  bool enabled_ = false;
  platform::SteadyTime due_{};
};

class LacoPrincipal {
 public:
  using Erro = std::function<void(const std::exception* e)>;

  explicit LacoPrincipal(platform::Clock& clock);
  ~LacoPrincipal();
  LacoPrincipal(const LacoPrincipal&) = delete;
  LacoPrincipal& operator=(const LacoPrincipal&) = delete;

  // Every handler or task that raises is reported here and the loop goes on.
  void SetErro(Erro erro) { erro_ = std::move(erro); }

  // Disabled at creation. Lives as long as the loop.
  Timer& CriarTimer(platform::Milliseconds interval, std::function<void()> handler);

  void Post(std::function<void()> task);
  // Posts the task while the loop runs; runs it at once otherwise.
  void Encaminhar(std::function<void()> task);
  // Runs `task` on the loop and waits for it (runs it at once when the loop is not running or
  // when called from the loop itself).
  void Executar(const std::function<void()>& task);

  void Iniciar();
  void Parar();
  bool NoLaco() const { return std::this_thread::get_id() == thread_id_; }

 private:
  friend class Timer;
  void Rodar(std::stop_token stop);
  void Proteger(const std::function<void()>& f);

  platform::Clock& clock_;
  Erro erro_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::list<Timer> timers_;
  std::deque<std::function<void()>> tasks_;
  bool mudou_ = false;
  bool parar_ = false;
  std::thread::id thread_id_;
  std::jthread thread_;
};

}  // namespace quorvel::devicedb
