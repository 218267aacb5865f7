/*
 * Gives database tests a connected default database, with a log captured on screen and in a
 * temporary folder, and checks after each test that the password stayed out of it.
 */
#include "common/db/tests/db_unit_fixture.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "common/log/log_writer.h"
#include "platform/process/program_path.h"

namespace quorvel::common::test {

void DbUnitTest::SetUp() {
  DatabaseTest::SetUp();
  // A fatal assertion in the base SetUp leaves only that function, so it must be checked for here.
  if (HasFatalFailure()) return;
  folder_ = std::make_unique<testing::TempFolder>("qvdbunit");
  platform::SetProgramFileForTests(folder_->path() / "mistrel");
  TQuorvelLogger::SetMainThread(std::this_thread::get_id());
  log_ = std::make_unique<TQuorvelLogger>();
  log_->SetDiretorio("Logs");
  log_->SetStringsTela(&screen_);
  main_ = std::make_unique<Database>();
  IdentificarBD(ConnectionText(), log_.get(), *main_);
  ASSERT_TRUE(main_->Connected()) << AllLogText();
  SetarDataBaseDefault(main_.get(), 60, log_.get());
}

void DbUnitTest::TearDown() {
  if (log_) {
    const std::string text = AllLogText();
    EXPECT_EQ(text.find(Db().Endpoint().password), std::string::npos)
        << "the database password reached a log line";
  }
  // The unit holds raw pointers to main_ and log_, so it forgets them before they are destroyed.
  ResetDatabaseUnitForTests();
  main_.reset();
  log_.reset();
  TQuorvelLogger::ClearMainThread();
  platform::SetProgramFileForTests({});
  folder_.reset();
}

std::string DbUnitTest::AllLogText() const {
  // Flushed first so that lines still queued in the shared writer are in the files when these are
  // read.
  common::LogWriter::Shared().Flush();
  std::string text;
  for (const auto& line : screen_.Lines()) text += line + "\n";
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_->path(), ec)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return text;
}

}  // namespace quorvel::common::test
