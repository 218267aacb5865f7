/*
 * Keeps many deadlines in one map ordered by time and serves them with a single asio timer, set
 * for the earliest deadline or for the poll limit if that is shorter. A ClockTimer adds its wait
 * to the queue and remembers the key, with which it can take the handler back. Due and cancelled
 * handlers alike are posted to the executor, so none runs inside the call that releases it.
 */
#include "tunnel/clock_timer.h"

#include <asio/error.hpp>
#include <asio/post.hpp>

#include <algorithm>

namespace quorvel::tunnel {

namespace {

void PostResult(const asio::any_io_executor& executor, ClockTimerQueue::Handler handler,
                asio::error_code ec) {
  asio::post(executor, [handler = std::move(handler), ec] { handler(ec); });
}

}  // namespace

ClockTimerQueue::ClockTimerQueue(const asio::any_io_executor& executor, platform::Clock& clock,
                                 platform::Milliseconds poll)
    : executor_(executor),
      clock_(clock),
      poll_(std::max(poll, platform::Milliseconds(1))),
      wake_(executor) {}

ClockTimerQueue::~ClockTimerQueue() {
  // A handler may own the last reference to a connection whose timers come back here while
  // they are destroyed: they must find an empty queue, not one being torn down.
  auto entries = std::move(entries_);
  entries_.clear();
  entries.clear();
}

ClockTimerQueue::Key ClockTimerQueue::Add(platform::SteadyTime deadline, Handler handler) {
  // The counter keeps keys unique: two waits with the same deadline both stay in the map and come
  // due in the order they were added.
  const Key key{deadline, ++next_id_};
  entries_.emplace(key, std::move(handler));
  Schedule();
  return key;
}

ClockTimerQueue::Handler ClockTimerQueue::Take(const Key& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return {};
  Handler handler = std::move(it->second);
  entries_.erase(it);
  return handler;
}

void ClockTimerQueue::CancelAll() {
  auto entries = std::move(entries_);
  entries_.clear();
  for (auto& [key, handler] : entries)
    PostResult(executor_, std::move(handler), asio::error::operation_aborted);
  wake_.cancel();
  wake_at_.reset();
}

void ClockTimerQueue::Schedule() {
  if (entries_.empty()) return;  // a wake that finds nothing due only ends
  // Rounded up so the wake does not come just before the deadline: 1.2 ms left waits 2 ms. With a
  // poll of 50 ms, 200 ms left waits 50 and is measured again; an overdue deadline gives 0.
  const auto left =
      std::chrono::ceil<platform::Milliseconds>(entries_.begin()->first.first - clock_.SteadyNow());
  const auto wait = std::clamp(left, platform::Milliseconds(0), poll_);
  const auto at = std::chrono::steady_clock::now() + wait;
  if (wake_at_ && *wake_at_ <= at) return;
  wake_at_ = at;
  wake_.expires_at(at);
  wake_.async_wait([this](const asio::error_code& ec) { OnWake(ec); });
}

void ClockTimerQueue::OnWake(const asio::error_code& ec) {
  if (ec == asio::error::operation_aborted) return;  // armed again, or the loop is ending
  // Must be cleared before Schedule below, which would otherwise take this past wake for one still
  // to come and arm nothing.
  wake_at_.reset();
  const auto now = clock_.SteadyNow();
  while (!entries_.empty() && entries_.begin()->first.first <= now) {
    auto node = entries_.extract(entries_.begin());
    PostResult(executor_, std::move(node.mapped()), {});
  }
  Schedule();
}

void ClockTimer::ExpiresAfter(platform::Milliseconds duration) {
  Cancel();
  deadline_ = queue_.Clock().SteadyNow() + duration;
}

void ClockTimer::AsyncWait(ClockTimerQueue::Handler handler) {
  Cancel();
  pending_ = queue_.Add(deadline_, std::move(handler));
}

void ClockTimer::Cancel() {
  if (!pending_) return;
  // Empty when the wait came due and its handler is already posted; it then gets no second call
  // with operation_aborted.
  auto handler = queue_.Take(*pending_);
  pending_.reset();
  if (handler) PostResult(queue_.Executor(), std::move(handler), asio::error::operation_aborted);
}

void ClockTimer::Discard() {
  if (!pending_) return;
  queue_.Take(*pending_);
  pending_.reset();
}

}  // namespace quorvel::tunnel
