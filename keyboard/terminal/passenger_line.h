#pragma once
// The passenger-information line: each terminal message of that kind goes, followed by CR LF, to
// a TCP endpoint on a connection of its own. Connecting and writing are both bounded, so a dead
// endpoint holds a broker task for at most those times.
#include <chrono>
#include <string>
#include <string_view>

namespace quorvel::keyboard {

struct PassengerLineSettings {
  std::string host = "127.0.0.1";  // [Configuracao] HostRuroVuri
  int port = 15000;                // [Configuracao] PortaRuroVuri
  std::chrono::milliseconds connect_timeout{3000};
  std::chrono::milliseconds write_timeout{3000};
};

// Throws std::runtime_error naming the step (connect, write) that failed or ran out of time.
void EnviarLinhaPassageiros(const PassengerLineSettings& settings, std::string_view message);

}  // namespace quorvel::keyboard
