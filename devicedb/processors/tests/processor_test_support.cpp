/*
 * Links a test suite's seeding, its workers and its checks through one database. Seeding stops at
 * the first refused row and keeps the error text and statement, which each test's set-up then
 * turns into a failure. Workers open connections from the same settings, while tests read results
 * over their own connection.
 */
#include "devicedb/processors/tests/processor_test_support.h"

#include <memory>

#include "common/db/funcoes_comuns_db.h"
#include "platform/firebird/database.h"
#include "platform/firebird/query.h"

namespace quorvel::devicedb::test {

namespace {
std::string seed_error;
}

void ProcessorDbTest::SetUpWithRows(std::initializer_list<const char*> rows) {
  seed_error.clear();
  DatabaseTest::SetUpTestSuite();
  if (!HasDatabase()) return;
  for (const char* sql : rows) {
    try {
      Db().Execute(sql);
    } catch (const std::exception& e) {
      seed_error = std::string(e.what()) + "\n" + sql;
      return;
    }
  }
}

void ProcessorDbTest::SetUp() {
  ProgramDatabaseTest::SetUp();
  // A fatal failure in the base set-up ends only that function, so it has to be checked here.
  if (HasFatalFailure()) return;
  ASSERT_TRUE(seed_error.empty()) << "seed row refused: " << seed_error;
}

WorkerEnvironment ProcessorDbTest::Environment() {
  WorkerEnvironment environment;
  // The worker keeps this pointer, so it must be released before the fixture is.
  environment.main_log = &log_;
  environment.make_database = [] {
    return std::make_unique<platform::firebird::Database>(Db().Settings());
  };
  return environment;
}

// Each call runs in a new transaction, so repeated calls inside a wait see what workers have
// committed in between.
std::string ProcessorDbTest::Text(const std::string& sql, const char* null_text) {
  auto transaction = common::CriarConexao("Consulta", connection_.get());
  transaction->Start();
  platform::firebird::DataSet query(nullptr, transaction.get(), sql);
  query.Open();
  std::string value = "<none>";
  if (!query.Eof())
    value = null_text && query.Fields(0).IsNull() ? null_text : query.Fields(0).AsString();
  query.Close();
  transaction->Commit();
  return value;
}

}  // namespace quorvel::devicedb::test
