#pragma once
// Relay ceiling of the tunnel: simulated devices (in a process of their own) send timed messages
// through the tunnel and its broker side to a subscriber on the real broker. The offered load is
// raised step by step, alternating with a plain STOMP producer sending the same messages on the
// same schedule through the same broker, until each side has lost or doubled a message, fallen
// behind the pace asked or passed the p99 bound; then an overload run
// at twice that ceiling checks that every message arrives once and that the devices were slowed.
#include <cstddef>
#include <string>
#include <vector>

namespace quorvel::tunnel::bench {

struct RelayBenchOptions {
  std::string broker_host = "127.0.0.1";
  int broker_port = 61613;
  std::vector<std::size_t> devices = {2000, 19000};
  // Offered loads of the ramp, messages per second, in rising order.
  std::vector<double> rates = {2'500,  5'000,  7'500,  10'000, 15'000,
                               20'000, 25'000, 30'000, 40'000, 50'000};
  double step_seconds = 5;
  // A step is within the ceiling when every message arrived once, at the pace asked, with a p99
  // of at most this; the same rule for the relay and the plain producer.
  double p99_bound_ms = 50;
  double overload_seconds = 10;
  // Which settings to run: as a new install writes them (main log at stDebug, device logs on),
  // and with logging off.
  bool fresh_install = true;
  bool logging_off = true;
  // A replica broker that cannot be reached is configured beside the main one: its failed
  // creation must cost the relay nothing.
  bool dead_replica = false;
  // Open files the process may have (after raising it to the hard limit).
  std::size_t file_limit = 0;
};

// Forks the process of the devices; call before any thread starts.
void StartDeviceProcess();

// Prints the figures; returns the exit status.
int RunRelayBench(const RelayBenchOptions& options);

}  // namespace quorvel::tunnel::bench
