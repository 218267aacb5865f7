#pragma once
// The id every message leaves with, in the header "quorvel-id": "<instance>-<sequence>", where
// the instance is drawn at random when the process starts and the sequence counts the messages
// it queues. The id stays with the message through resends and the spool, so that a receiver
// can tell a message sent again (the broker took it but its receipt was lost) from a new one.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace quorvel::common {

inline constexpr std::string_view kHeaderMessageId = "quorvel-id";

// This process's instance: 16 hex digits, the same for the whole run.
const std::string& ProcessInstanceId();
// A new id of this process; thread-safe.
std::string NextMessageId();

// The ids a reader has taken: the last `per_sender` of each sending instance, for the last
// `max_senders` instances heard from. An id not of the form "<instance>-<number>" counts as an
// instance of its own. Shared by the readers a program makes one after another,
// so that a reader made after a broker outage still knows what came before it.
class SeenMessageIds {
 public:
  explicit SeenMessageIds(size_t per_sender, size_t max_senders = 64);
  // True the first time an id is offered; false when it is among those kept.
  bool FirstTime(std::string_view id);

 private:
  struct Sender {
    std::deque<uint64_t> order;  // oldest first
    std::unordered_set<uint64_t> ids;
    unsigned long long last_used = 0;
  };

  std::mutex mutex_;
  size_t per_sender_;
  size_t max_senders_;
  unsigned long long uses_ = 0;
  // Looked up by a view of the id, without a copy.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, Sender, Hash, std::equal_to<>> senders_;
};

}  // namespace quorvel::common
