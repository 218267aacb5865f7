/*
 * Tells tests where the broker and the database are, fails a test with a hint when they cannot be
 * reached, and hands out ports, names and folders that do not collide. Endpoints start from the
 * defaults of their structs, and environment variables override them at each call. The Require
 * functions combine such an endpoint with a trial connection by PortAnswers, and TempFolder builds
 * its path from UniqueName.
 */
#include "testing/services.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

namespace quorvel::testing {
namespace {

// A variable that is set but empty counts as not set.
std::string Env(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// Reads ISC_PASSWORD=... from the Firebird package's password file (shell syntax, optional quotes).
std::string ReadPasswordFile(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = "ISC_PASSWORD=";
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    // The length check keeps a lone quote from being taken as both the opening and the closing
    // one. 'abc' gives abc, while 'abc without its closing quote stays as it is.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    return value;
  }
  return {};
}

}  // namespace

StompEndpoint BrokerEndpoint() {
  StompEndpoint e;
  e.host = Env("QV_STOMP_HOST", e.host);
  // The tests' own broker instance first: a demo may be using the main one's topics.
  e.port = std::stoi(Env("QV_TEST_STOMP_PORT", Env("QV_STOMP_PORT", std::to_string(e.port))));
  return e;
}

FirebirdEndpoint DatabaseEndpoint() {
  FirebirdEndpoint e;
  e.host = Env("QV_FB_HOST", e.host);
  e.port = std::stoi(Env("QV_FB_PORT", std::to_string(e.port)));
  e.user = Env("QV_FB_USER", e.user);
  e.password = Env("QV_FB_PASSWORD", "");
  // The file is read only when the variable gives no password. A file that is missing or has no
  // such line leaves the password empty, which RequireDatabase reports.
  if (e.password.empty())
    e.password = ReadPasswordFile(Env("QV_FB_PASSWORD_FILE", "/etc/firebird/3.0/SYSDBA.password"));
  return e;
}

bool PortAnswers(const std::string& host, int port, int timeout_ms) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return false;
  bool ok = false;
  // A host name may resolve to several addresses, IPv6 and IPv4 for instance; the first that
  // accepts ends the search. The time-out holds for each address, so two silent ones can take
  // twice `timeout_ms`.
  for (addrinfo* a = res; a && !ok; a = a->ai_next) {
    // Non-blocking, because a blocking connect to a silent host would wait for the system's own,
    // much longer time-out.
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      // The socket also becomes ready when the connection is refused, so poll alone proves
      // nothing; SO_ERROR has to be 0 as well.
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      ok = poll(&p, 1, timeout_ms) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
           err == 0;
    }
    close(fd);
  }
  freeaddrinfo(res);
  return ok;
}

// Tries up to 100 random ports and returns 0 when none could be bound or no socket could be made.
// The probe socket is closed again, so the port is not reserved and the caller should bind it
// soon.
int FreeTcpPort() {
  thread_local std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> range(20000, 31999);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int port = range(random);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    const int on = 1;
    // Without this, a port whose old connections are still in TIME_WAIT would look taken.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    if (free) return port;
  }
  return 0;
}

void RequireBroker() {
  const auto e = BrokerEndpoint();
  ASSERT_TRUE(PortAnswers(e.host, e.port))
      << "ActiveMQ STOMP is not reachable on " << e.host << ":" << e.port
      << " - run `scripts/services start testbroker` and `eval \"$(scripts/services env)\"`";
}

// The port is tried first, so that a stopped server and a missing password give different
// messages.
void RequireDatabase() {
  const auto e = DatabaseEndpoint();
  ASSERT_TRUE(PortAnswers(e.host, e.port))
      << "Firebird is not reachable on " << e.host << ":" << e.port
      << " - run `scripts/services start db` and `eval \"$(scripts/services env)\"`";
  ASSERT_FALSE(e.password.empty())
      << "no Firebird password: set QV_FB_PASSWORD_FILE (see `scripts/services env`)";
}

// The pid separates processes running at once, the salt separates runs that happen to get the same
// pid, and the counter separates calls: "Eco_4242_777_0", then "Eco_4242_777_1".
std::string UniqueName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  static const unsigned salt = std::random_device{}() % 100000;
  std::ostringstream s;
  s << prefix << "_" << getpid() << "_" << salt << "_" << counter++;
  return s.str();
}

TempFolder::TempFolder(const std::string& prefix) {
  // The name has to be unique because the destructor removes the whole folder with all it holds.
  path_ = std::filesystem::temp_directory_path() / UniqueName(prefix);
  std::filesystem::create_directories(path_);
}

TempFolder::~TempFolder() {
  std::error_code ec;
  // The error code form does not throw when a file cannot be removed; an exception leaving a
  // destructor would end the test program.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace quorvel::testing
