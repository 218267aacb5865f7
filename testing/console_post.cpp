/*
 * Writes one HTTP request by hand to a blocking loopback socket, reads until the server closes the
 * connection and keeps the first line of the answer.
 */
#include "testing/console_post.h"

#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/console/console.h"

namespace quorvel::testing {

std::string PostConsole(int port, const std::string& path, const std::string& token,
                        const std::string& password, const std::string& body) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(s);
    return {};
  }
  // "Connection: close" matters because the read loop below ends only when the server closes or
  // the read fails.
  const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                              platform::kConsolePasswordHeader + ": " + password + "\r\n" +
                              platform::kConsoleTokenHeader + ": " + token +
                              "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  for (size_t sent = 0; sent < request.size();) {
    // send may take only part of the request, so the loop goes on from `sent`. MSG_NOSIGNAL turns
    // a connection closed early into an error instead of a SIGPIPE that would end the test
    // program.
    const ssize_t n = ::send(s, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  char block[4096];
  for (ssize_t n; (n = ::recv(s, block, sizeof block, 0)) > 0;)
    answer.append(block, static_cast<size_t>(n));
  ::close(s);
  // Without a line break find gives npos and the whole text is returned, which is empty when the
  // server sent nothing.
  return answer.substr(0, answer.find("\r\n"));
}

}  // namespace quorvel::testing
