/*
 * Points the program's file path into a temporary folder and, for the suite, opens a database
 * connection and registers it as the default.
 */
#include "testing/db/program_fixture.h"

#include "common/db/funcoes_comuns_db.h"
#include "platform/process/program_path.h"

namespace quorvel::testing {

ProgramFolder::ProgramFolder(const std::string& prefix, const std::string& program) : temp_(prefix) {
  platform::SetProgramFileForTests(temp_.path() / program);
}

// Runs before `temp_` is destroyed, so the override is gone before the folder is.
ProgramFolder::~ProgramFolder() { platform::SetProgramFileForTests({}); }

std::shared_ptr<common::TQuorvelLogger> ProgramFolder::Logger(const std::string& folder) {
  auto logger = std::make_shared<common::TQuorvelLogger>();
  logger->SetDiretorio(folder);
  logger->SetMultiThread(true);
  return logger;
}

void ProgramDatabaseTest::SetUp() {
  DatabaseTest::SetUp();
  // A fatal failure in the base returns only from the base, so it must be checked here before Db()
  // is used.
  if (HasFatalFailure()) return;
  folder_ = std::make_unique<ProgramFolder>(prefix_, program_);
  log_.SetDiretorio("Logs");
  connection_ = std::make_unique<platform::firebird::Database>(Db().Settings());
  common::SetarDataBaseDefault(connection_.get(), 10, &log_);
}

void ProgramDatabaseTest::TearDown() {
  // The connection is still null when SetUp stopped early.
  if (connection_) connection_->Disconnect();
  common::ResetDatabaseUnitForTests();
  folder_.reset();
}

}  // namespace quorvel::testing
