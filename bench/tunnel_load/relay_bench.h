#pragma once
// Relay throughput of the tunnel: simulated devices send timed messages through the tunnel and
// its broker side to a subscriber on the real broker, beside a plain STOMP producer sending the
// same number of messages of the same size on the same schedule through the same broker.
#include <cstddef>
#include <string>

namespace quorvel::tunnel::bench {

struct RelayBenchOptions {
  std::string broker_host = "127.0.0.1";
  int broker_port = 61613;
  std::size_t devices = 200;
  double period_seconds = 1;     // each device sends once per period
  double duration_seconds = 10;  // sending time
};

// Prints the figures; returns the exit status.
int RunRelayBench(const RelayBenchOptions& options);

}  // namespace quorvel::tunnel::bench
