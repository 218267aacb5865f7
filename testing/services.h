#pragma once
// Where the real services of the test labels `broker` and `db` are, as `scripts/services env`
// exports them. A test that needs a service calls Require...(), which fails the test with a
// clear message when the service does not answer: never a silent skip.
#include <filesystem>
#include <string>

namespace quorvel::testing {

// The tests' broker: QV_TEST_STOMP_PORT (a broker instance of the tests' own), else QV_STOMP_PORT.
struct StompEndpoint {
  std::string host = "127.0.0.1";
  int port = 61613;
};

struct FirebirdEndpoint {
  std::string host = "127.0.0.1";
  int port = 3050;
  std::string user = "SYSDBA";
  std::string password;                       // read from the package's password file
  std::filesystem::path data_folder = "/var/lib/firebird/3.0/data";
};

StompEndpoint BrokerEndpoint();
FirebirdEndpoint DatabaseEndpoint();

// True when a TCP connection to host:port opens within the time-out.
bool PortAnswers(const std::string& host, int port, int timeout_ms = 2000);

// A TCP port nothing listens on now, for a program's device or console port in a test: chosen
// at random below the range the kernel gives to outgoing connections (so that no connection
// takes it before the program binds it) and above the ports the demo uses. 0 when none is free.
int FreeTcpPort();

// gtest assertions: fail the current test when the service is not reachable.
void RequireBroker();
void RequireDatabase();

// A name unique to this process and call, for topics, database files and folders.
std::string UniqueName(const std::string& prefix);

// A fresh temporary folder removed when the object goes.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix = "qv");
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace quorvel::testing
