// qv-soak-devices --port P [--host H] [--devices N] [--period S] [--seconds T] [--marker M]
//                 [--kinds K]
// N simulated devices (serials S0000000, S0000001, ...) log in to a running tunnel and each sends
// one message of origin 0 every S seconds for T seconds, spread evenly over each period. Message
// `round` of device `i` carries the number round * N + i after the marker:
// "[<kind><marker><number>:", the kind byte being letter i % len(K) of K (default "ab": "[a"
// messages are ones the tunnel keeps in its buffer files while the broker is down, "[b" ones it
// does not). A device whose connection breaks logs in again and carries on; the messages due
// meanwhile are not sent.
// One line on standard output per event, for the soak script to count:
//   sent <number> <serial> <unix ms>      the message was written to the connection
//   unsent <number> <serial> <unix ms>    no connection for it
//   login <serial> <unix ms> | relogin <serial> <unix ms> | broken <serial> <unix ms>
// Exits with 1 when a device could not log in at the start.
#include <atomic>
#include <chrono>
#include <cmath>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock/clock.h"
#include "testing/devices/device_load.h"
#include "testing/devices/device_simulator.h"
#include "testing/soak/event_lines.h"

namespace {

using namespace quorvel;
using platform::Milliseconds;

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::size_t devices = 50;
  double period_seconds = 1;
  double seconds = 60;
  std::string marker = "soak";
  std::string kinds = "ab";
};

constexpr uint8_t kAvlOrigin = 0;

bool Parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (arg == "--host")
      options.host = value;
    else if (arg == "--port")
      options.port = static_cast<uint16_t>(std::stoul(value));
    else if (arg == "--devices")
      options.devices = std::stoul(value);
    else if (arg == "--period")
      options.period_seconds = std::stod(value);
    else if (arg == "--seconds")
      options.seconds = std::stod(value);
    else if (arg == "--marker")
      options.marker = value;
    else if (arg == "--kinds")
      options.kinds = value;
    else
      return false;
  }
  return options.port != 0 && !options.kinds.empty() && options.devices > 0 &&
         options.period_seconds > 0 && options.seconds > 0;
}

using Output = testing::EventLines;

class Device {
 public:
  Device(const Options& options, std::size_t index, Output& out)
      : options_(options),
        index_(index),
        serial_(testing::DeviceLoad::Serial("S", index)),
        out_(out) {}

  bool LogIn() {
    return simulator_.Connect(options_.host, options_.port) &&
           simulator_.LogIn(serial_, 0, Milliseconds{2000});
  }

  void Run(platform::SteadyTime start, std::size_t rounds, Milliseconds period) {
    for (std::size_t round = 0; round < rounds; ++round) {
      const auto due =
          start + period * static_cast<long long>(round) +
          period * static_cast<long long>(index_) / static_cast<long long>(options_.devices);
      const auto wait =
          std::chrono::duration_cast<Milliseconds>(due - platform::RealClock().SteadyNow());
      if (wait.count() > 0) platform::RealClock().SleepFor(wait);
      const std::string number = std::to_string(round * options_.devices + index_);
      if (!connected_ && !Reconnect()) {
        out_.Line("unsent " + number + " " + serial_);
        continue;
      }
      const std::string body = "[" +
                               std::string(1, options_.kinds[index_ % options_.kinds.size()]) +
                               options_.marker + number + ":";
      if (StillOpen() && simulator_.SendFrame(kAvlOrigin, 1, body)) {
        out_.Line("sent " + number + " " + serial_);
        continue;
      }
      out_.Line("broken " + serial_);
      connected_ = false;
      out_.Line("unsent " + number + " " + serial_);
    }
    simulator_.Close();
  }

  void MarkConnected() { connected_ = true; }

 private:
  bool Reconnect() {
    if (!LogIn()) return false;
    connected_ = true;
    out_.Line("relogin " + serial_);
    return true;
  }
  // Drops what the tunnel sent (nothing it sends needs an answer here); false when it closed
  // the connection.
  bool StillOpen() {
    while (!simulator_.StaysSilent(Milliseconds{0}))
      if (simulator_.WaitClosed(Milliseconds{1})) return false;
    return true;
  }

  const Options& options_;
  std::size_t index_;
  std::string serial_;
  Output& out_;
  testing::DeviceSimulator simulator_;
  bool connected_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    if (!Parse(argc, argv, options)) throw std::invalid_argument("usage");
  } catch (const std::exception&) {
    std::cerr << "usage: qv-soak-devices --port P [--host H] [--devices N] [--period S] "
                 "[--seconds T] [--marker M] [--kinds K]\n";
    return 2;
  }
  Output out;
  std::vector<std::unique_ptr<Device>> devices;
  for (std::size_t i = 0; i < options.devices; ++i)
    devices.push_back(std::make_unique<Device>(options, i, out));
  // A login takes a few round trips: many go on at once.
  std::atomic<std::size_t> refused{0};
  {
    constexpr std::size_t kLoginThreads = 16;
    std::vector<std::jthread> logins;
    for (std::size_t t = 0; t < kLoginThreads; ++t)
      logins.emplace_back([&, t] {
        for (std::size_t i = t; i < devices.size(); i += kLoginThreads) {
          if (!devices[i]->LogIn()) {
            ++refused;
            continue;
          }
          devices[i]->MarkConnected();
          out.Line("login " + testing::DeviceLoad::Serial("S", i));
        }
      });
  }
  if (refused > 0) {
    std::cerr << refused << " devices could not log in\n";
    return 1;
  }
  const Milliseconds period{std::max<long long>(1, std::llround(options.period_seconds * 1000))};
  const auto rounds = std::max<std::size_t>(
      1, static_cast<std::size_t>(std::llround(options.seconds / options.period_seconds)));
  const auto start = platform::RealClock().SteadyNow();
  {
    std::vector<std::jthread> threads;
    for (auto& device : devices)
      threads.emplace_back([&, d = device.get()] { d->Run(start, rounds, period); });
  }
  return 0;
}
