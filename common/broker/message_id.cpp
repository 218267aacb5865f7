/*
 * Issues ids for outgoing messages and spots ids that arrive again. NextMessageId joins the
 * process's random instance to a rising number; FirstTime splits an id at its last dash and looks
 * the number up in that instance's window. Issuing relies on an atomic counter, while the windows
 * change under mutex_.
 */
#include "common/broker/message_id.h"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <random>

namespace quorvel::common {

const std::string& ProcessInstanceId() {
  static const std::string id = [] {
    std::random_device device;
    const uint64_t value = (static_cast<uint64_t>(device()) << 32) ^ device();
    return fmt::format("{:016x}", value);
  }();
  return id;
}

std::string NextMessageId() {
  static std::atomic<uint64_t> next{1};
  const uint64_t number = next.fetch_add(1, std::memory_order_relaxed);
  const std::string& instance = ProcessInstanceId();
  char digits[24];
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, number);
  (void)error;  // 20 digits at most: always fits
  std::string id;
  id.reserve(instance.size() + 1 + static_cast<size_t>(end - digits));
  id.append(instance).push_back('-');
  id.append(digits, end);
  return id;
}

// Zero limits become 1: otherwise FirstTime would call front() on an empty deque or erase from an
// empty map.
SeenMessageIds::SeenMessageIds(size_t per_sender, size_t max_senders)
    : per_sender_(per_sender == 0 ? 1 : per_sender),
      max_senders_(max_senders == 0 ? 1 : max_senders) {}

// "a1-7" is number 7 of "a1"; "a1-7x" or "hello" is an instance of its own with number 0, so its
// repeat is still caught.
bool SeenMessageIds::FirstTime(std::string_view id) {
  std::string_view instance = id;
  uint64_t number = 0;
  const size_t dash = id.rfind('-');
  if (dash != std::string_view::npos) {
    const char* end = id.data() + id.size();
    const auto [at, error] = std::from_chars(id.data() + dash + 1, end, number);
    if (error == std::errc{} && at == end && dash + 1 < id.size())
      instance = id.substr(0, dash);
    else
      number = 0;
  }
  std::lock_guard lock(mutex_);
  auto it = senders_.find(instance);
  if (it == senders_.end()) {
    // The sender unheard for longest makes room, and its ids then count as new again. Duplicates
    // refresh last_used too.
    if (senders_.size() >= max_senders_) {
      auto oldest = senders_.begin();
      for (auto s = senders_.begin(); s != senders_.end(); ++s)
        if (s->second.last_used < oldest->second.last_used) oldest = s;
      senders_.erase(oldest);
    }
    it = senders_.emplace(std::string(instance), Sender{}).first;
  }
  Sender& sender = it->second;
  sender.last_used = ++uses_;
  // A repeat keeps its place in the window: with per_sender 2, the numbers 1, 2, 1, 3 push out 1.
  if (sender.ids.contains(number)) return false;
  if (sender.order.size() >= per_sender_) {
    // Once the window is full, the oldest id's node takes the new one: no allocation per id.
    auto node = sender.ids.extract(sender.order.front());
    sender.order.pop_front();
    node.value() = number;
    sender.ids.insert(std::move(node));
  } else {
    sender.ids.insert(number);
  }
  sender.order.push_back(number);
  return true;
}

}  // namespace quorvel::common
