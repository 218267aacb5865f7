// The program folder and the program-with-database suite base: what they set while they live
// and what they put back.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/db/funcoes_comuns_db.h"
#include "platform/process/program_path.h"
#include "testing/db/program_fixture.h"

namespace quorvel::testing {
namespace {

// Checks that a program folder sets the process's program file and name while it lives, and that
// its end removes the folder and brings the earlier program file back. The second test runs on the
// suite base with a database and checks that its connection is the default one and that a flushed
// log line leaves a file below the program path.
TEST(ProgramFolderTest, ThePlaceOfTheProgramLastsAsLongAsTheFolder) {
  const std::filesystem::path before = platform::ProgramFile();
  std::filesystem::path folder;
  {
    ProgramFolder program("qv_fixture", "stavrik");
    folder = program.path();
    EXPECT_EQ(platform::ProgramFile(), folder / "stavrik");
    EXPECT_EQ(platform::ProgramName(), "stavrik");
    EXPECT_TRUE(std::filesystem::is_directory(folder));
  }
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(platform::ProgramFile(), before);
}

class ProgramDatabaseFixtureTest : public ProgramDatabaseTest {
 protected:
  ProgramDatabaseFixtureTest() : ProgramDatabaseTest("qv_fixture_db") {}
};

TEST_F(ProgramDatabaseFixtureTest, TheConnectionIsTheProgramsDefaultAndTheLogGoesToItsFolder) {
  EXPECT_EQ(platform::ProgramFile(), ProgramPath() / "corvane");
  EXPECT_EQ(common::DataBaseDefault(), connection_.get());
  log_.Adicionar("fixture line");
  log_.Flush();
  bool found = false;
  // The iterator throws when Logs does not exist, so a missing folder fails the test here and not
  // at the expectation below.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(ProgramPath() / "Logs"))
    found = found || entry.is_regular_file();
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace quorvel::testing
