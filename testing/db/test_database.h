#pragma once
// A fresh database on the real Firebird server for one test suite: created by db/create-database
// (so it holds the whole schema) under the server's data folder with a unique name, and dropped
// when the object goes.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/firebird/database.h"
#include "platform/firebird/transaction.h"
#include "testing/services.h"

namespace quorvel::testing {

// A read-committed write transaction on `database`, not started, as the programs make them.
std::unique_ptr<platform::firebird::Transaction> ReadCommittedTransaction(
    platform::firebird::Database& database);

class TestDatabase {
 public:
  // Throws std::runtime_error with the tool's output when the database cannot be made.
  explicit TestDatabase(const std::string& prefix = "qvtest");
  // On the server at `endpoint` instead of the shared one.
  TestDatabase(FirebirdEndpoint endpoint, const std::string& prefix);
  // Drops the database; every connection to it must be closed by then.
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  // "host:path" or "host/port:path" as the client library takes it.
  const std::string& Target() const { return target_; }
  const std::string& Path() const { return path_; }
  const FirebirdEndpoint& Endpoint() const { return endpoint_; }
  // SYSDBA settings with lc_ctype UTF8.
  platform::firebird::ConnectionSettings Settings() const;
  // The programs' connection-string text for this database.
  std::string ConnectionText(const std::string& extra = ";CHARSET=ISO8859_1") const;

  // Runs statements, each in its own committed transaction (DDL needs the commit before use).
  void Execute(const std::string& sql);
  // The first column of the query's first row as text, "<none>" when there is no row; read on a
  // connection of its own, so it sees what the programs under test have committed.
  std::string Text(const std::string& sql) const;

 private:
  FirebirdEndpoint endpoint_;
  std::string path_;
  std::string target_;
};

// Base of a suite that shares one fresh database: the database is made before the first test,
// each test fails with a clear message when the server is not reachable, and the database is
// dropped after the last test.
class DatabaseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  static TestDatabase& Db() { return *database_; }
  // False when the suite's database could not be made (SetUp then fails each test).
  static bool HasDatabase() { return database_ != nullptr; }

 private:
  static std::unique_ptr<TestDatabase> database_;
  static std::string setup_error_;
};

}  // namespace quorvel::testing
