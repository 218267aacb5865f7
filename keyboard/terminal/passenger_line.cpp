/*
 * Sends one message line over a TCP connection opened for it and closed again on return. The
 * socket is non-blocking, so connect and send return at once and WaitFor does the waiting with a
 * time limit. Failures leave through Fail as exceptions, and the owning objects release the socket
 * and the address list on that path too.
 */
#include "keyboard/terminal/passenger_line.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <cstring>
#include <stdexcept>
#include <string>

namespace quorvel::keyboard {

namespace {

// Sole owner of the descriptor; a copy would close the same number twice, so copying is ruled out.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

[[noreturn]] void Fail(const std::string& step, const std::string& why) {
  throw std::runtime_error(step + ": " + why);
}

// Waits for `events` up to `timeout`; false when the time ran out.
bool WaitFor(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (n > 0) return true;
    if (n == 0) return false;
    // A signal can interrupt poll without anything being wrong, so EINTR only repeats the wait.
    if (errno != EINTR) Fail("poll", std::strerror(errno));
  }
}

}  // namespace

void EnviarLinhaPassageiros(const PassengerLineSettings& settings, std::string_view message) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(settings.port);
  if (const int rc = ::getaddrinfo(settings.host.c_str(), port.c_str(), &hints, &found); rc != 0)
    Fail("endereço " + settings.host, ::gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);

  Socket socket(::socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                         found->ai_protocol));
  if (socket.fd() < 0) Fail("socket", std::strerror(errno));
  const std::string where = settings.host + ":" + port;
  if (::connect(socket.fd(), found->ai_addr, found->ai_addrlen) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect that is still under way.
    if (errno != EINPROGRESS) Fail("conexão com " + where, std::strerror(errno));
    if (!WaitFor(socket.fd(), POLLOUT, settings.connect_timeout))
      Fail("conexão com " + where, "tempo esgotado");
    // Becoming writable only says that the attempt has ended; SO_ERROR tells whether it succeeded.
    int error = 0;
    socklen_t length = sizeof(error);
    ::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) Fail("conexão com " + where, std::strerror(error));
  }

  std::string line(message);
  line += "\r\n";
  size_t written = 0;
  // One deadline covers the whole line, so an endpoint that takes it in small pieces does not get
  // the full time again for each piece.
  const auto deadline = std::chrono::steady_clock::now() + settings.write_timeout;
  while (written < line.size()) {
    // send may accept only part of the line, so each call continues at written. MSG_NOSIGNAL turns
    // a closed connection into an error code instead of a SIGPIPE, which would end the process.
    const ssize_t n =
        ::send(socket.fd(), line.data() + written, line.size() - written, MSG_NOSIGNAL);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      Fail("escrita em " + where, std::strerror(errno));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !WaitFor(socket.fd(), POLLOUT, left))
      Fail("escrita em " + where, "tempo esgotado");
  }
}

}  // namespace quorvel::keyboard
