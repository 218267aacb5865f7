// The real broker answers a STOMP 1.0 CONNECT with CONNECTED.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "testing/services.h"

namespace quorvel::testing {
namespace {

TEST(BrokerService, AnswersConnectWithConnected) {
  RequireBroker();
  const auto e = BrokerEndpoint();
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  ASSERT_EQ(getaddrinfo(e.host.c_str(), std::to_string(e.port).c_str(), &hints, &res), 0);
  const int fd = socket(res->ai_family, res->ai_socktype, res->ai_protocol);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(connect(fd, res->ai_addr, res->ai_addrlen), 0);
  freeaddrinfo(res);
  // Bounds each recv to five seconds, so a silent broker fails the test and does not hang it.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The explicit length of 10 keeps the NUL that ends a STOMP frame; a plain C string would stop
  // before it.
  const std::string connect_frame("CONNECT\n\n\0", 10);
  ASSERT_EQ(send(fd, connect_frame.data(), connect_frame.size(), 0),
            static_cast<ssize_t>(connect_frame.size()));
  std::string reply;
  char buf[512];
  // TCP may deliver the answer in parts, so reading goes on until the closing NUL has come.
  while (reply.find('\0') == std::string::npos) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << "broker closed or timed out; got so far: " << reply;
    reply.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(reply.rfind("CONNECTED\n", 0), 0u) << reply;
}

}  // namespace
}  // namespace quorvel::testing
