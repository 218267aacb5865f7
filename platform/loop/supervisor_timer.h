#pragma once
// The start-up and keep-alive timer of a program: the first pass comes `first` after Start,
// then a pass every `regular` while passes succeed and every `retry` after one failed. The timer
// is off while a pass runs, so passes never overlap. A pass that hands slow work (a broker start
// that waits out its hold-off) to a thread of its own answers kPending and that thread calls
// Finish: the loop is never held, and the next tick is counted from the end of the work.
#include <atomic>
#include <functional>

#include "platform/loop/main_loop.h"

namespace quorvel::platform {

struct SupervisorTicks {
  Milliseconds first;
  Milliseconds regular;
  Milliseconds retry;
};

class SupervisorTimer {
 public:
  enum class Outcome { kGood, kFailed, kPending };
  using Pass = std::function<Outcome()>;

  // `stopping` (optional) is asked before a pass and before re-arming: while it holds no pass
  // runs and the timer stays off.
  SupervisorTimer(MainLoop& loop, SupervisorTicks ticks, Pass pass,
                  std::function<bool()> stopping = {});
  ~SupervisorTimer() { Stop(); }
  SupervisorTimer(const SupervisorTimer&) = delete;
  SupervisorTimer& operator=(const SupervisorTimer&) = delete;

  // Arms the timer for its first tick.
  void Start();
  // Disarms it; a pending pass that finishes later does not re-arm it.
  void Stop();
  // One pass now, as the timer runs it (on the loop).
  void Tick();
  // Ends a pending pass; any thread.
  void Finish(bool good);

  Timer& timer() { return timer_; }
  const SupervisorTicks& ticks() const { return ticks_; }

 private:
  void Rearm(bool good);
  bool Stopping() const;

  MainLoop& loop_;
  SupervisorTicks ticks_;
  Pass pass_;
  std::function<bool()> stopping_;
  std::atomic<bool> stopped_{false};
  Timer& timer_;
};

}  // namespace quorvel::platform
