// qv-firmware-device [--host H] --port P --serial S [--seconds N]
// A simulated tracking unit for trying the firmware updater: logs in to a running tunnel under S,
// answers every command with success and prints it (region pieces with their offset and length)
// until N seconds pass without a command. Exits with 1 when it cannot connect or log in.
#include <cstdio>
#include <iostream>
#include <string>

#include "testing/devices/device_simulator.h"

int main(int argc, char** argv) {
  using namespace quorvel;
  std::string host = "127.0.0.1", serial;
  int port = 0, seconds = 30;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i], value = argv[i + 1];
    if (arg == "--host") host = value;
    else if (arg == "--port") port = std::stoi(value);
    else if (arg == "--serial") serial = value;
    else if (arg == "--seconds") seconds = std::stoi(value);
  }
  if (port <= 0 || serial.size() != 8) {
    std::cerr << "uso: qv-firmware-device [--host H] --port P --serial SERIAL08 [--seconds N]\n";
    return 2;
  }
  testing::DeviceSimulator device;
  if (!device.Connect(host, static_cast<uint16_t>(port)) || !device.LogIn(serial)) {
    std::cerr << "[device " << serial << "] no login on " << host << ":" << port << "\n";
    return 1;
  }
  std::cout << "[device " << serial << "] logged in" << std::endl;
  std::size_t image_bytes = 0;
  while (auto frame = device.AnswerCommand("[[", std::chrono::seconds(seconds))) {
    const std::string& b = frame->body;
    char line[160];
    auto byte = [&](std::size_t i) { return static_cast<unsigned>(static_cast<uint8_t>(b[i])); };
    if (b.size() >= 7 && byte(0) == 0x70 && byte(1) == 0x07) {
      image_bytes += b.size() - 7;
      std::snprintf(line, sizeof line, "region %u piece at offset %u, %u bytes (%zu so far)",
                    byte(2), byte(3) << 8 | byte(4), byte(5) << 8 | byte(6), image_bytes);
    } else {
      std::string hex;
      for (std::size_t i = 0; i < b.size() && i < 8; ++i) {
        char h[4];
        std::snprintf(h, sizeof h, "%02X ", byte(i));
        hex += h;
      }
      std::snprintf(line, sizeof line, "command %s(%zu bytes)", hex.c_str(), b.size());
    }
    std::cout << "[device " << serial << "] " << line << ", answered [[" << std::endl;
  }
  std::cout << "[device " << serial << "] no more commands; " << image_bytes
            << " image bytes received" << std::endl;
  return 0;
}
