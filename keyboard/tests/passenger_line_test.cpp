/*
 * Sends passenger lines over real loopback sockets and checks both outcomes: the bytes a listening
 * endpoint receives, and the error raised when nothing listens.
 */
#include "keyboard/terminal/passenger_line.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace quorvel::keyboard {
namespace {

// A loopback listener on a port of its own.
class Listener {
 public:
  // The port is left at 0, so bind takes a free one from the system and getsockname is needed to
  // learn which.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(fd_, 4);
    socklen_t length = sizeof(address);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }
  // Everything one connection sends until it closes.
  std::string ReceiveOne() {
    const int client = ::accept(fd_, nullptr, nullptr);
    std::string data;
    char buffer[256];
    // Reading ends at 0, when the sender closes, or at a negative result on error.
    for (ssize_t n; (n = ::read(client, buffer, sizeof(buffer))) > 0;) data.append(buffer, n);
    ::close(client);
    return data;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(PassengerLine, EachMessageIsOneLineOnItsOwnConnection) {
  Listener listener;
  PassengerLineSettings settings;
  settings.port = listener.port();
  // The explicit length keeps the zero byte in the message; without it the string would end after
  // "[1".
  const std::string message("[\x31\x00\x01 linha", 9);
  std::string received;
  std::thread reader([&] { received = listener.ReceiveOne(); });
  EnviarLinhaPassageiros(settings, message);
  // The reader returns only once the sender has closed its connection, and the join makes received
  // readable here without a race.
  reader.join();
  EXPECT_EQ(received, message + "\r\n");
}

TEST(PassengerLine, AnEndpointThatIsDownFailsNamingTheStep) {
  int port = 0;
  {
    Listener closed;  // a port that was just free, now with nothing listening
    port = closed.port();
  }
  PassengerLineSettings settings;
  settings.port = port;
  try {
    EnviarLinhaPassageiros(settings, "[1");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    // Only the port was set, so the address in the expected text is the settings' default host.
    EXPECT_NE(std::string(e.what()).find("conexão com 127.0.0.1:" + std::to_string(port)),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace quorvel::keyboard
