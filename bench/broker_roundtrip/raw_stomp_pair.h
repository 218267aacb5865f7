#pragma once
// The baseline: a minimal STOMP producer and consumer over plain sockets, with no queue, no
// threads per message and no logging. The producer asks the broker for receipts as the broker
// writer does, and a round ends once every message has arrived and every receipt is in.
#include <chrono>
#include <string>
#include <vector>

namespace quorvel::bench {

struct RoundTripResult {
  double seconds = 0;
  std::vector<double> latencies_ms;
  size_t received = 0;
};

RoundTripResult RunRawPair(const std::string& host, int port, const std::string& topic,
                           size_t messages, size_t body_size);

}  // namespace quorvel::bench
