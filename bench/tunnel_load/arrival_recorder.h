#pragma once
// A subscriber on the real broker that notes, for every message carrying its marker, the time
// from sending (a steady-clock reading in nanoseconds written after the marker) to arrival.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock/clock.h"
#include "testing/peers/scripted_peer.h"

namespace quorvel::tunnel::bench {

// "<marker><sequence>:<steady nanoseconds>:"
std::string TimedText(const std::string& marker, std::size_t sequence, platform::Clock& clock);

struct Arrivals {
  std::vector<int64_t> latencies_ns;  // of each message the first time it arrived
  int64_t last_arrival_ns = 0;
  std::size_t body_size = 0;   // of the last message counted
  std::size_t duplicates = 0;  // arrivals of a sequence number already seen
};

class ArrivalRecorder {
 public:
  ArrivalRecorder(const std::string& host, int port, const std::string& topic, std::string marker,
                  platform::Clock& clock);
  // Waits until `count` messages arrived or `timeout` passed; what arrived by then.
  Arrivals WaitFor(std::size_t count, platform::Milliseconds timeout);
  // Waits until `count` messages arrived or none arrived for `idle`.
  Arrivals WaitWhileArriving(std::size_t count, platform::Milliseconds idle);

 private:
  void Note(const std::string& body);

  std::string marker_;
  platform::Clock& clock_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Arrivals arrivals_;
  std::vector<bool> seen_;  // by sequence number
  testing::ScriptedPeer peer_;
};

int64_t SteadyNanoseconds(platform::Clock& clock);
double Percentile(std::vector<int64_t> values, double fraction);

}  // namespace quorvel::tunnel::bench
