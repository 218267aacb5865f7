#pragma once
// An ActiveMQ instance of the test's own, on a free loopback port in a temporary folder, for
// tests that stop and restart the broker. The port stays the same across restarts.
#include <sys/types.h>

#include <memory>
#include <string>

#include "testing/services.h"

namespace quorvel::testing {

class PrivateBroker {
 public:
  PrivateBroker();   // prepares the folder and picks the port; does not start
  ~PrivateBroker();  // stops the broker when running
  PrivateBroker(const PrivateBroker&) = delete;
  PrivateBroker& operator=(const PrivateBroker&) = delete;

  // Starts the JVM and waits (up to 90 s) until the STOMP port answers; throws on failure.
  void Start();
  // SIGTERM, then waits for the process (SIGKILL after 15 s).
  void Stop();
  void Restart() {
    Stop();
    Start();
  }
  bool Running() const { return pid_ > 0; }
  int port() const { return port_; }
  const std::string& host() const { return host_; }

 private:
  std::unique_ptr<TempFolder> folder_;
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace quorvel::testing
