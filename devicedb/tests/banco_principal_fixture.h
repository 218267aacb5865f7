#pragma once
// A fresh database set as the program's default connection, with the program in a folder of its
// own whose logs the test can read.
#include <memory>
#include <mutex>
#include <string>

#include "common/db/funcoes_comuns_db.h"
#include "common/log/quorvel_logger.h"
#include "platform/process/program_path.h"
#include "testing/db/test_database.h"

namespace quorvel::devicedb::testes {

class BancoPrincipalTest : public testing::DatabaseTest {
 protected:
  explicit BancoPrincipalTest(const std::string& pasta) : pasta_(pasta) {}

  void SetUp() override {
    DatabaseTest::SetUp();
    platform::SetProgramFileForTests(pasta_.path() / "corvane");
    log_.SetDiretorio("Logs");
    banco_ = std::make_unique<platform::firebird::Database>(Db().Settings());
    common::SetarDataBaseDefault(banco_.get(), 10, &log_);
  }
  void TearDown() override {
    if (banco_) banco_->Disconnect();
    common::ResetDatabaseUnitForTests();
    platform::SetProgramFileForTests({});
  }

  testing::TempFolder pasta_;
  common::TQuorvelLogger log_;
  std::mutex banco_mutex_;
  std::unique_ptr<platform::firebird::Database> banco_;
};

}  // namespace quorvel::devicedb::testes
