#include "devicedb/processors/tests/processor_test_support.h"

#include <memory>

#include "common/db/funcoes_comuns_db.h"
#include "platform/firebird/database.h"
#include "platform/firebird/query.h"

namespace quorvel::devicedb::test {

void ProcessorDbTest::SetUpWithRows(std::initializer_list<const char*> rows) {
  DatabaseTest::SetUpTestSuite();
  if (!HasDatabase()) return;
  for (const char* sql : rows) Db().Execute(sql);
}

WorkerEnvironment ProcessorDbTest::Environment() {
  WorkerEnvironment environment;
  environment.main_log = &log_;
  environment.make_database = [] {
    return std::make_unique<platform::firebird::Database>(Db().Settings());
  };
  return environment;
}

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
