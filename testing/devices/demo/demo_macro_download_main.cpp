// qv-demo-macro-download [--host H] --port P [--serial S] [--records N] [--seconds T]
// A simulated device with a driver terminal behind it logs in to a running tunnel as S (default
// KBDEMO02) and waits up to T seconds (default 30) for one terminal command (a macro download
// "359"). The terminal answers it with N form records filled in now (default 5), sent as
// download packets of type 35 of at most 200 data bytes, and then ends the command with "[[".
// Each packet is printed in hexadecimal. Exits with 1 when a step fails.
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
  std::cerr << "usage: qv-demo-macro-download [--host H] --port P [--serial S] [--records N] "
               "[--seconds T]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1", serial = "KBDEMO02";
  unsigned long port = 0, records = 5, seconds = 30;
  for (int i = 1; i < argc; i += 2) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[i + 1];
    try {
      if (arg == "--host")
        host = value;
      else if (arg == "--serial")
        serial = value;
      else if (arg == "--port")
        port = std::stoul(value);
      else if (arg == "--records")
        records = std::stoul(value);
      else if (arg == "--seconds")
        seconds = std::stoul(value);
      else
        return Usage();
    } catch (const std::exception&) {
      return Usage();
    }
  }
  if (port == 0 || port > 65535 || serial.size() != 8 || records > 100) return Usage();

  testing::DeviceSimulator device;
  if (!device.Connect(host, static_cast<uint16_t>(port)) || !device.LogIn(serial)) {
    std::cout << serial << ": no connection to or no login at " << host << ":" << port << "\n";
    return 1;
  }
  std::cout << serial << ": device logged in, waiting for a terminal command\n" << std::flush;
  const auto command = device.ReadFrame(std::chrono::seconds(seconds));
  if (!command) {
    std::cout << serial << ": no command came\n";
    return 1;
  }
  std::cout << serial << ": command " << testing::HexText(command->body) << "\n";
  std::string data;
  for (unsigned long i = 0; i < records; ++i) {
    testing::TerminalForm form;
    form.date = testing::TerminalDateNow();
    form.odometer = 152300 + static_cast<uint32_t>(i);
    form.client = "C1";
    form.session = "DEMO";
    form.function = {1, 4};
    form.fields = {{{1, 1}, "Entrega " + std::to_string(i + 1), {}, 0}};
    data += testing::TerminalDownloadRecord(form);
  }
  for (const std::string& packet : testing::TerminalDownloadPackets(35, data)) {
    if (!device.SendFrame(command->dest, 1, packet)) {
      std::cout << serial << ": packet not sent\n";
      return 1;
    }
    std::cout << serial << ": sent download packet " << testing::HexText(packet) << "\n";
  }
  if (!device.SendFrame(command->dest, 1, "[[")) return 1;
  std::cout << serial << ": command answered\n";
  // Time for the tunnel to read the last message before the connection closes.
  platform::RealClock().SleepFor(platform::Milliseconds{500});
  device.Close();
  std::fflush(stdout);
  return 0;
}
