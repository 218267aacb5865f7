// qv-soak-terminals --port P --serials A,B,... [--host H] [--seconds T]
// Simulated devices with a driver terminal behind them, logged in to a running tunnel for T
// seconds (default 3600): each command the tunnel writes to one of them is answered with "[["
// (done) and printed, so that the soak script counts what reached the terminals. A device whose
// connection breaks logs in again.
// One line on standard output per event:
//   login <serial> <unix ms> | relogin <serial> <unix ms> | broken <serial> <unix ms>
//   command <serial> <body in hexadecimal> <unix ms>
// Exits with 1 when a device could not log in at the start.
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock/clock.h"
#include "testing/devices/device_simulator.h"
#include "testing/devices/terminal_downloads.h"
#include "testing/soak/event_lines.h"

namespace {

using namespace quorvel;
using Ms = std::chrono::milliseconds;

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::vector<std::string> serials;
  double seconds = 3600;
};

bool Parse(int argc, char** argv, Options& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i], value = argv[i + 1];
    if (arg == "--host") {
      options.host = value;
    } else if (arg == "--port") {
      options.port = static_cast<uint16_t>(std::stoul(value));
    } else if (arg == "--seconds") {
      options.seconds = std::stod(value);
    } else if (arg == "--serials") {
      std::stringstream list(value);
      for (std::string serial; std::getline(list, serial, ',');)
        if (!serial.empty()) options.serials.push_back(serial);
    } else {
      return false;
    }
  }
  if (argc % 2 == 0) return false;
  for (const auto& serial : options.serials)
    if (serial.size() != 8) return false;
  return options.port != 0 && !options.serials.empty() && options.seconds > 0;
}

using Output = testing::EventLines;

class Terminal {
 public:
  Terminal(const Options& options, std::string serial, Output& out)
      : options_(options), serial_(std::move(serial)), out_(out) {}

  bool LogIn() {
    device_.Close();
    return device_.Connect(options_.host, options_.port) &&
           device_.LogIn(serial_, 0, Ms{2000});
  }

  void Run(std::chrono::steady_clock::time_point end) {
    bool connected = true;
    while (std::chrono::steady_clock::now() < end) {
      if (!connected) {
        connected = LogIn();
        if (connected)
          out_.Line("relogin " + serial_);
        else
          platform::RealClock().SleepFor(Ms{1000});
        continue;
      }
      if (device_.StaysSilent(Ms{500})) continue;
      const auto command = device_.ReadFrame(Ms{5000});
      if (!command) {
        out_.Line("broken " + serial_);
        connected = false;
        continue;
      }
      out_.Line("command " + serial_ + " " + testing::HexText(command->body));
      if (!device_.SendFrame(command->dest, 1, "[[")) {
        out_.Line("broken " + serial_);
        connected = false;
      }
    }
    device_.Close();
  }

 private:
  const Options& options_;
  std::string serial_;
  Output& out_;
  testing::DeviceSimulator device_;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    if (!Parse(argc, argv, options)) throw std::invalid_argument("usage");
  } catch (const std::exception&) {
    std::cerr << "usage: qv-soak-terminals --port P --serials A,B,... [--host H] [--seconds T]\n";
    return 2;
  }
  Output out;
  std::vector<std::unique_ptr<Terminal>> terminals;
  for (const auto& serial : options.serials) {
    terminals.push_back(std::make_unique<Terminal>(options, serial, out));
    if (!terminals.back()->LogIn()) {
      std::cerr << serial << " could not log in\n";
      return 1;
    }
    out.Line("login " + serial);
  }
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(static_cast<long long>(options.seconds * 1000));
  std::vector<std::jthread> threads;
  for (auto& terminal : terminals) threads.emplace_back([&, t = terminal.get()] { t->Run(end); });
  return 0;
}
