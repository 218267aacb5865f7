#pragma once
// A program run from a temporary folder of its own (its settings, connection file and logs go
// there), and a suite base that adds a fresh database set as that program's default connection.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "common/log/quorvel_logger.h"
#include "platform/firebird/database.h"
#include "testing/db/test_database.h"
#include "testing/services.h"

namespace quorvel::testing {

// While it lives, the program file is `<temporary folder>/<program>`; the folder goes with it.
class ProgramFolder {
 public:
  explicit ProgramFolder(const std::string& prefix = "qvprogram",
                         const std::string& program = "prog");
  ~ProgramFolder();
  ProgramFolder(const ProgramFolder&) = delete;
  ProgramFolder& operator=(const ProgramFolder&) = delete;

  const std::filesystem::path& path() const { return temp_.path(); }
  // A multi-thread logger writing under `folder` (relative to the program folder).
  static std::shared_ptr<common::TQuorvelLogger> Logger(const std::string& folder);

 private:
  TempFolder temp_;
};

// The suite's database, the program in a folder of its own, a logger writing under its "Logs"
// folder, and a connection to the database set as the program's default (10 s transactions).
class ProgramDatabaseTest : public DatabaseTest {
 protected:
  explicit ProgramDatabaseTest(std::string prefix, std::string program = "corvane")
      : prefix_(std::move(prefix)), program_(std::move(program)) {}

  void SetUp() override;
  void TearDown() override;

  const std::filesystem::path& ProgramPath() const { return folder_->path(); }

  common::TQuorvelLogger log_;
  std::mutex connection_mutex_;  // guards connection_ as the program's own lock would
  std::unique_ptr<platform::firebird::Database> connection_;

 private:
  std::string prefix_;
  std::string program_;
  std::unique_ptr<ProgramFolder> folder_;
};

}  // namespace quorvel::testing
