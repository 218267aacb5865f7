#pragma once
// A Firebird server of the test's own (testing/db/private-firebird), on a free loopback port with
// its own folder, for tests that stop, kill and start the database server while programs work.
// The shared server and the other tests on it are not touched. Stopped when the object goes.
#include <memory>
#include <string>

#include "testing/db/test_database.h"
#include "testing/services.h"

namespace quorvel::testing {

class PrivateDatabaseServer {
 public:
  PrivateDatabaseServer();  // prepares the folder; does not start
  ~PrivateDatabaseServer();
  PrivateDatabaseServer(const PrivateDatabaseServer&) = delete;
  PrivateDatabaseServer& operator=(const PrivateDatabaseServer&) = delete;

  // Each throws std::runtime_error with the tool's output on failure. The port stays the same.
  void Start();
  void Stop();  // SIGTERM: the server ends its attachments and goes
  void Kill();  // SIGKILL: the connections break as on a crash
  bool Running() const { return running_; }

  // Where a TestDatabase on this server is made; the server must be running.
  FirebirdEndpoint Endpoint() const;
  // A fresh database with the whole schema on this server, dropped when it goes.
  std::unique_ptr<TestDatabase> CreateDatabase(const std::string& prefix = "qvprivate");

 private:
  std::string Run(const std::string& action) const;

  std::unique_ptr<TempFolder> folder_;
  int port_ = 0;
  bool running_ = false;
};

}  // namespace quorvel::testing
