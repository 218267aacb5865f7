// STOMP client receive path: after CONNECTED, a broker on loopback sends the input and closes.
// Whatever it sends, the client hands out frames or raises StompError; it never crashes or hangs.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/clock/clock.h"
#include "platform/stomp/stomp_client.h"

namespace {

using namespace std::chrono_literals;
using quorvel::platform::StompClient;
using quorvel::platform::StompError;

int Listener(int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    std::abort();
  port = ntohs(addr.sin_port);
  return fd;
}

// Accepts one client, waits for its CONNECT, answers CONNECTED plus `bytes`, closes its sending
// side and reads whatever the client writes until the client closes.
void Broker(int listener, std::string bytes) {
  const int fd = accept(listener, nullptr, nullptr);
  if (fd < 0) return;
  char buffer[4096];
  std::string got;
  while (got.find('\0') == std::string::npos) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  const std::string out = std::string("CONNECTED\nsession:fuzz\n\n") + '\0' + bytes;
  for (size_t done = 0; done < out.size();) {
    const ssize_t n = send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  while (recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int port = 0;
  static const int listener = Listener(port);
  if (size < 1) return 0;
  const int mode = data[0] % 3;
  std::thread broker(Broker, listener, std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  try {
    quorvel::platform::StompConnectOptions options;
    options.port = port;
    options.connect_timeout = 5000ms;
    options.limits.max_head_bytes = 256;
    options.limits.max_body_bytes = 4096;
    StompClient client(options, quorvel::platform::RealClock());
    for (int i = 0; i < 64; ++i) {
      if (mode == 0) {
        if (!client.Receive(5000ms)) break;
      } else if (mode == 1) {
        if (!client.Connected()) break;
        client.Send("/topic/quorvel.Fuzz", "x", {{"Sender", "fuzz"}});
      } else {
        client.SendWithReceipt("SEND", {{"destination", "/topic/quorvel.Fuzz"}}, "x", 5000ms);
      }
    }
  } catch (const StompError&) {
  }
  broker.join();
  return 0;
}
