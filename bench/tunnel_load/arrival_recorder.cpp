/*
 * Measures delivery latency by carrying the send time inside the message text. TimedText writes
 * the marker, sequence number and steady-clock reading; the subscriber's rule hands each frame
 * body to Note, which subtracts that reading from its own. Sender and recorder must therefore read
 * the same steady clock. Note and the two waits share the tallies under one mutex, and the waits
 * return copies.
 */
#include "bench/tunnel_load/arrival_recorder.h"

#include <algorithm>
#include <chrono>
#include <charconv>

namespace quorvel::tunnel::bench {

int64_t SteadyNanoseconds(platform::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.SteadyNow().time_since_epoch())
      .count();
}

std::string TimedText(const std::string& marker, std::size_t sequence, platform::Clock& clock) {
  return marker + std::to_string(sequence) + ":" + std::to_string(SteadyNanoseconds(clock)) + ":";
}

double Percentile(std::vector<int64_t> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Truncation picks a lower neighbour without interpolating: 200 values at 0.99 give 197.01, so
  // index 197. The fraction must lie within 0 to 1.
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  return static_cast<double>(values[index]);
}

ArrivalRecorder::ArrivalRecorder(const std::string& host, int port, const std::string& topic,
                                 std::string marker, platform::Clock& clock)
    : marker_(std::move(marker)), clock_(clock), peer_(host, port, "RelayBench", topic) {
  peer_.AddRule([this](const platform::StompFrame& frame) {
    Note(frame.body);
    return std::vector<testing::PeerReply>{};
  });
}

void ArrivalRecorder::Note(const std::string& body) {
  // Read before parsing and locking, so neither adds to the latency.
  const int64_t now = SteadyNanoseconds(clock_);
  const auto at = body.find(marker_);
  if (at == std::string::npos) return;  // another program's message on a shared topic
  // The search starts past the marker because the marker may itself contain colons.
  const auto sequence_end = body.find(':', at + marker_.size());
  if (sequence_end == std::string::npos) return;
  std::size_t sequence = 0;
  const char* digits = body.data() + at + marker_.size();
  if (std::from_chars(digits, body.data() + sequence_end, sequence).ec != std::errc()) return;
  int64_t sent = 0;
  const char* first = body.data() + sequence_end + 1;
  const auto [end, error] = std::from_chars(first, body.data() + body.size(), sent);
  if (error != std::errc() || end == first) return;
  {
    std::lock_guard lock(mutex_);
    // Grows by half again, so sequence 100 makes room for 151 and rising numbers seldom resize.
    if (sequence >= seen_.size()) seen_.resize(sequence + 1 + sequence / 2);
    if (seen_[sequence]) {
      ++arrivals_.duplicates;
      return;
    }
    seen_[sequence] = true;
    arrivals_.latencies_ns.push_back(now - sent);
    arrivals_.last_arrival_ns = now;
    arrivals_.body_size = body.size();
  }
  changed_.notify_all();
}

Arrivals ArrivalRecorder::WaitFor(std::size_t count, platform::Milliseconds timeout) {
  std::unique_lock lock(mutex_);
  clock_.WaitFor(changed_, lock, timeout,
                 [&] { return arrivals_.latencies_ns.size() >= count; });
  return arrivals_;
}

Arrivals ArrivalRecorder::WaitWhileArriving(std::size_t count, platform::Milliseconds idle) {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Duplicates count as progress too, so a redelivery also earns another idle period.
    const std::size_t before = arrivals_.latencies_ns.size() + arrivals_.duplicates;
    if (arrivals_.latencies_ns.size() >= count) break;
    clock_.WaitFor(changed_, lock, idle, [&] {
      return arrivals_.latencies_ns.size() >= count ||
             arrivals_.latencies_ns.size() + arrivals_.duplicates != before;
    });
    if (arrivals_.latencies_ns.size() + arrivals_.duplicates == before) break;
  }
  return arrivals_;
}

}  // namespace quorvel::tunnel::bench
