// qv-demo-devices [--host H] --port P [--devices N] [--messages M]
// Logs in N simulated devices (serials DEMO0001, DEMO0002, ...) to a running tunnel, sends M
// position messages from each (origin 0, relayed to the AVL servers' topic), then closes them.
// Exits with 1 when a device cannot connect, log in or send.
#include <cstdio>
#include <iostream>
#include <string>

#include "platform/clock/clock.h"
#include "testing/devices/device_load.h"
#include "testing/devices/device_simulator.h"

namespace {

using namespace quorvel;

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::size_t devices = 3;
  std::size_t messages = 3;
};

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
    else if (arg == "--messages")
      options.messages = std::stoul(value);
    else
      return false;
  }
  return options.port != 0;
}

// One device's session; false at the first step that fails.
bool RunDevice(const Options& options, std::size_t index) {
  const std::string serial = testing::DeviceLoad::Serial("DEMO", index + 1);
  testing::DeviceSimulator device;
  if (!device.Connect(options.host, options.port)) {
    std::cout << serial << ": no connection to " << options.host << ":" << options.port << "\n";
    return false;
  }
  if (!device.LogIn(serial)) {
    std::cout << serial << ": login not answered\n";
    return false;
  }
  std::cout << serial << ": logged in\n";
  for (std::size_t m = 1; m <= options.messages; ++m) {
    const std::string body = "[bposicao " + std::to_string(m) + " de " + serial;
    if (!device.SendFrame(0, 1, body)) {
      std::cout << serial << ": message " << m << " not sent\n";
      return false;
    }
    std::cout << serial << ": sent \"" << body << "\"\n";
    platform::RealClock().SleepFor(platform::Milliseconds{300});
  }
  // Time for the tunnel to read the last message before the connection closes.
  platform::RealClock().SleepFor(platform::Milliseconds{500});
  device.Close();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    if (!Parse(argc, argv, options)) {
      std::cerr << "usage: qv-demo-devices [--host H] --port P [--devices N] [--messages M]\n";
      return 2;
    }
  } catch (const std::exception&) {
    std::cerr << "usage: qv-demo-devices [--host H] --port P [--devices N] [--messages M]\n";
    return 2;
  }
  bool all = true;
  for (std::size_t i = 0; i < options.devices; ++i) all = RunDevice(options, i) && all;
  std::fflush(stdout);
  return all ? 0 : 1;
}
