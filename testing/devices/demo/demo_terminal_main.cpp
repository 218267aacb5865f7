// qv-demo-terminal [--host H] --port P [--serial S]
// A simulated device with a driver terminal behind it: the device logs in to a running tunnel as
// S (default KBDEMO01), then relays the terminal's login and one form filled in now; each message
// is printed in hexadecimal. Exits with 1 when the device cannot connect, log in or send.
#include <cstdio>
#include <iostream>
#include <string>

#include "platform/clock/clock.h"
#include "testing/devices/device_simulator.h"
#include "testing/devices/terminal_downloads.h"
#include "testing/devices/terminal_messages.h"

namespace {

using namespace quorvel;

int Usage() {
  std::cerr << "usage: qv-demo-terminal [--host H] --port P [--serial S]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1", serial = "KBDEMO01";
  unsigned long port = 0;
  for (int i = 1; i < argc; i += 2) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[i + 1];
    if (arg == "--host") {
      host = value;
    } else if (arg == "--serial") {
      serial = value;
    } else if (arg == "--port") {
      try {
        port = std::stoul(value);
      } catch (const std::exception&) {
        return Usage();
      }
    } else {
      return Usage();
    }
  }
  if (port == 0 || port > 65535 || serial.size() != 8) return Usage();

  testing::DeviceSimulator device;
  if (!device.Connect(host, static_cast<uint16_t>(port))) {
    std::cout << serial << ": no connection to " << host << ":" << port << "\n";
    return 1;
  }
  if (!device.LogIn(serial)) {
    std::cout << serial << ": login not answered\n";
    return 1;
  }
  std::cout << serial << ": device logged in\n";

  testing::TerminalLogin login;
  testing::TerminalForm form;
  form.date = testing::TerminalDateNow();
  form.packet = 1;
  form.odometer = 152300;
  form.tree_version = 1;
  form.client = "C1";
  form.session = "DEMO";
  form.function = {1, 4};
  form.fields = {{{1, 1}, "Entrega realizada", {}, 0}, {{1, 2}, "42", {}, 0}};
  const std::pair<const char*, std::string> messages[] = {
      {"terminal login (type 154)", testing::TerminalLoginMessage(login)},
      {"form (type 33)", testing::TerminalFormMessage(form)}};
  for (const auto& [what, message] : messages) {
    if (!device.SendFrame(testing::kTerminalOrigin, 1, message)) {
      std::cout << serial << ": " << what << " not sent\n";
      return 1;
    }
    std::cout << serial << ": sent " << what << ": " << testing::HexText(message) << "\n";
    platform::RealClock().SleepFor(platform::Milliseconds{300});
  }
  // Time for the tunnel to read the last message before the connection closes.
  platform::RealClock().SleepFor(platform::Milliseconds{500});
  device.Close();
  std::fflush(stdout);
  return 0;
}
