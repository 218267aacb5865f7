/*
 * Drives one MainLoop timer as a chain of single shots: Tick switches it off and runs the pass,
 * then Rearm picks the next interval and switches it on again. A pending pass leaves it off until
 * Finish forwards Rearm to the loop. Stopping is checked both before the pass and before switching
 * on.
 */
#include "platform/loop/supervisor_timer.h"

namespace quorvel::platform {

SupervisorTimer::SupervisorTimer(MainLoop& loop, SupervisorTicks ticks, Pass pass,
                                 std::function<bool()> stopping)
    : loop_(loop),
      ticks_(ticks),
      pass_(std::move(pass)),
      stopping_(std::move(stopping)),
      timer_(loop.CreateTimer(ticks.first, [this] { Tick(); })) {}

bool SupervisorTimer::Stopping() const { return stopped_ || (stopping_ && stopping_()); }

void SupervisorTimer::Start() {
  stopped_ = false;
  timer_.SetInterval(ticks_.first);
  timer_.SetEnabled(true);
}

void SupervisorTimer::Stop() {
  stopped_ = true;
  timer_.SetEnabled(false);
}

void SupervisorTimer::Tick() {
  if (Stopping()) return;
  timer_.SetEnabled(false);
  bool good = false;
  try {
    const Outcome outcome = pass_();
    if (outcome == Outcome::kPending) return;
    good = outcome == Outcome::kGood;
  } catch (...) {
    // The pass logs its own faults; an escaped one still counts as a failed pass.
    Rearm(false);
    // Re-armed first, because the exception now leaves Tick for its caller, which is the loop's
    // Guarded on a timer tick.
    throw;
  }
  Rearm(good);
}

void SupervisorTimer::Finish(bool good) {
  loop_.Forward([this, good] { Rearm(good); });
}

void SupervisorTimer::Rearm(bool good) {
  timer_.SetInterval(good ? ticks_.regular : ticks_.retry);
  if (!Stopping()) timer_.SetEnabled(true);
}

}  // namespace quorvel::platform
