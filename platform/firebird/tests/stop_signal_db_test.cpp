// A stop signal leaves the program's connections open: the client library's own shutdown on
// SIGTERM and SIGINT is refused, so the program's ordered stop can still store and roll back.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "platform/firebird/database.h"
#include "platform/firebird/query.h"
#include "platform/firebird/transaction.h"
#include "testing/services.h"

namespace quorvel::platform::firebird {
namespace {

void Ignore(int) {}

// Runs in a process of its own: the signal reaches the whole client library of that process.
[[noreturn]] void UseTheConnectionAfter(int signal, const ConnectionSettings& settings) {
  struct sigaction action {};
  action.sa_handler = Ignore;  // as the program's stop watcher: the signal only asks for a stop
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  try {
    Database db(settings);
    Transaction tr;
    for (const char* p : {"write", "nowait", "rec_version", "read_committed"}) tr.AddParam(p);
    tr.AddDatabase(db);
    tr.Start();
    DataSet one(&db, &tr, "SELECT 1 AS X FROM RDB$DATABASE");
    one.Open();
    ::raise(signal);
    // The library ends its attachments on a thread of its own soon after the signal: the
    // connection must still answer well after that.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < until) {
      one.Open();
      if (one.FieldByName("X").AsInteger() != 1) std::_Exit(2);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    one.Close();
    tr.Rollback();
    db.Disconnect();
  } catch (const std::exception& e) {
    std::cerr << "after the signal: " << e.what() << std::endl;
    std::_Exit(1);
  }
  std::_Exit(0);
}

// Not a fixture: the child process that each death test starts runs this body again up to its
// own EXPECT_EXIT, and takes the parent's database from the environment.
TEST(StopSignalTest, TermAndIntLeaveTheConnectionsOpen) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  constexpr const char* kTargetVariable = "QV_STOP_SIGNAL_TEST_DATABASE";
  const testing::FirebirdEndpoint endpoint = testing::DatabaseEndpoint();
  ConnectionSettings settings;
  settings.user_name = endpoint.user;
  settings.password = endpoint.password;
  const char* inherited = std::getenv(kTargetVariable);
  std::unique_ptr<Database> created;
  if (inherited) {
    settings.database_name = inherited;
  } else {
    testing::RequireDatabase();
    settings.database_name =
        endpoint.host + "/" + std::to_string(endpoint.port) + ":" +
        (endpoint.data_folder / (testing::UniqueName("qvstopsignal") + ".fdb")).string();
    created = std::make_unique<Database>(settings);
    created->Create("UTF8");
    created->Disconnect();
    ::setenv(kTargetVariable, settings.database_name.c_str(), 1);
  }
  for (const int signal : {SIGTERM, SIGINT})
    EXPECT_EXIT(UseTheConnectionAfter(signal, settings), ::testing::ExitedWithCode(0), "")
        << "signal " << signal;
  if (!created) return;
  ::unsetenv(kTargetVariable);
  created->Connect();
  created->Drop();
}

}  // namespace
}  // namespace quorvel::platform::firebird
