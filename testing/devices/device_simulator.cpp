/*
 * Plays one device over a blocking IPv4 TCP socket, with a time limit on its reads. Outgoing
 * messages are built by Frame, which puts a 5-byte header ('t', rem, dest and a two-byte length)
 * before the body, and are written by SendRaw. Incoming ones are collected by ReadExactly and
 * taken apart by ReadFrame or ReadLoginAnswer. The methods share fd_, where a negative value means
 * no connection, so Connect has to succeed before anything is sent or read.
 */
#include "testing/devices/device_simulator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvel::testing {
namespace {

// inet_pton takes only a numeric dotted address, so a host name such as localhost makes Connect
// return false.
bool FillAddress(const std::string& host, uint16_t port, sockaddr_in& address) {
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  return inet_pton(AF_INET, host.c_str(), &address.sin_addr) == 1;
}

// Reads what `fd` has before `deadline`: the byte count, 0 when the connection closed or broke,
// -1 when nothing came in time.
ssize_t ReceiveBefore(int fd, char* data, std::size_t size,
                      std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Worked out again on each pass, so a signal that interrupts poll or recv does not extend the
    // wait. Less than a whole millisecond rounds down to 0 and counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return -1;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return -1;
    const ssize_t r = ::recv(fd, data, size, 0);
    if (r < 0 && errno == EINTR) continue;
    return r < 0 ? 0 : r;
  }
}

}  // namespace

DeviceSimulator::~DeviceSimulator() { Close(); }

bool DeviceSimulator::Connect(const std::string& host, uint16_t port,
                              const std::string& source_address) {
  // Drops an earlier connection first, so connecting again does not leak its descriptor.
  Close();
  sockaddr_in remote{};
  if (!FillAddress(host, port, remote)) return false;
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  if (!source_address.empty()) {
    sockaddr_in local{};
    if (!FillAddress(source_address, 0, local) ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      Close();
      return false;
    }
  }
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    Close();
    return false;
  }
  // Without this option, small frames could be held back until earlier data is acknowledged.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

void DeviceSimulator::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Close do nothing, so the destructor cannot close a descriptor number that has
  // since been reused.
  fd_ = -1;
}

std::string DeviceSimulator::LoginBody(const std::string& serial, uint8_t ping_minutes,
                                       bool week_number_rollover, std::string_view tail) {
  // With an 8-character serial the two lead bytes and the serial fill bytes 0 to 9, the ping
  // minutes are byte 10, zeros fill 11 to 14, the rollover flag is byte 15 and the tail starts at
  // 16. A serial of another length moves the ping byte.
  std::string body = "\x5B\x01";
  body += serial;
  body.push_back(static_cast<char>(ping_minutes));
  while (body.size() < 15) body.push_back('\0');
  body.push_back(week_number_rollover ? static_cast<char>(0x80) : '\0');
  body += tail;
  return body;
}

std::string DeviceSimulator::Frame(uint8_t rem, uint8_t dest, std::string_view body) {
  std::string frame = "t";
  frame.push_back(static_cast<char>(rem));
  frame.push_back(static_cast<char>(dest));
  // The length goes high byte first: a body of 300 bytes gives 0x01 0x2C. Two bytes can describe
  // at most 65535.
  frame.push_back(static_cast<char>((body.size() >> 8) & 0xFF));
  frame.push_back(static_cast<char>(body.size() & 0xFF));
  frame += body;
  return frame;
}

bool DeviceSimulator::SendRaw(std::string_view bytes) {
  while (!bytes.empty() && fd_ >= 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the test program.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // send may take only part of the data, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return bytes.empty();
}

bool DeviceSimulator::SendLogin(const std::string& serial, uint8_t ping_minutes,
                                bool week_number_rollover, uint8_t rem) {
  return SendFrame(rem, 1, LoginBody(serial, ping_minutes, week_number_rollover));
}

bool DeviceSimulator::ReadExactly(char* data, std::size_t n, Ms timeout) {
  // One deadline covers the whole read, so bytes that trickle in do not renew the timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t got = 0;
  while (got < n) {
    if (fd_ < 0) return false;
    const ssize_t r = ReceiveBefore(fd_, data + got, n - got, deadline);
    // A close and a timeout both end as false, and bytes already received are not put back.
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

std::optional<LoginAnswer> DeviceSimulator::ReadLoginAnswer(Ms timeout) {
  // The 19 bytes are the 5-byte header, 8 of password and 6 of clock. The length field is handed
  // to the caller and not checked here.
  std::array<char, 19> raw{};
  if (!ReadExactly(raw.data(), raw.size(), timeout) || raw[0] != 't' || raw[1] != 0x01)
    return std::nullopt;
  LoginAnswer answer;
  answer.dest = static_cast<uint8_t>(raw[2]);
  answer.length_field =
      static_cast<uint16_t>(static_cast<uint8_t>(raw[3]) * 256 + static_cast<uint8_t>(raw[4]));
  answer.password.assign(raw.data() + 5, 8);
  for (std::size_t i = 0; i < 6; ++i) answer.clock[i] = static_cast<uint8_t>(raw[13 + i]);
  return answer;
}

std::optional<DeviceFrame> DeviceSimulator::ReadFrame(Ms timeout) {
  char header[5];
  if (!ReadExactly(header, 5, timeout) || header[0] != 't') return std::nullopt;
  DeviceFrame frame;
  frame.rem = static_cast<uint8_t>(header[1]);
  frame.dest = static_cast<uint8_t>(header[2]);
  // The casts matter where char is signed, as a byte of 0x80 or more would count as negative.
  // Header bytes 0x01 0x2C give 1 * 256 + 44 = 300.
  frame.body.resize(static_cast<uint8_t>(header[3]) * 256u + static_cast<uint8_t>(header[4]));
  // The body gets the full timeout again, so one call can wait for up to twice that time.
  if (!frame.body.empty() && !ReadExactly(frame.body.data(), frame.body.size(), timeout))
    return std::nullopt;
  return frame;
}

bool DeviceSimulator::LogIn(const std::string& serial, uint8_t ping_minutes, Ms timeout) {
  // Each step runs only if the one before it succeeded, so no accept is sent without a valid
  // answer.
  return SendLogin(serial, ping_minutes) && ReadLoginAnswer(timeout) && SendAccept();
}

std::optional<DeviceFrame> DeviceSimulator::AnswerCommand(std::string_view answer, Ms timeout) {
  auto command = ReadFrame(timeout);
  // The reply goes out with the command's own dest as its rem. An empty result means either that
  // no command came or that the reply was not sent.
  if (command && !SendFrame(command->dest, 1, answer)) return std::nullopt;
  return command;
}

bool DeviceSimulator::WaitClosed(Ms timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[4096];
  while (fd_ >= 0) {
    // Data that arrives meanwhile is thrown away; only the end of the connection gives true, and
    // running out of time gives false.
    const ssize_t r = ReceiveBefore(fd_, buffer, sizeof buffer, deadline);
    if (r == 0) return true;
    if (r < 0) return false;
  }
  return true;
}

bool DeviceSimulator::StaysSilent(Ms duration) {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  // A close by the peer also makes the socket readable, so it counts as not silent, just like
  // incoming data.
  return ::poll(&p, 1, static_cast<int>(duration.count())) == 0;
}

}  // namespace quorvel::testing
