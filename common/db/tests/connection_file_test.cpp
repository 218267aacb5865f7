/*
 * Checks ReadConnectionFile against a real temporary file, covering the joined text and the
 * permission warning as seen on a captured log screen.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "common/db/funcoes_comuns_db.h"
#include "common/log/quorvel_logger.h"
#include "platform/process/program_path.h"
#include "testing/services.h"

namespace quorvel::common {
namespace {

TEST(ConnectionFile, JoinsLinesWithCrLfAndWarnsWhenOthersMayReadIt) {
  testing::TempFolder folder("qvcon");
  platform::SetProgramFileForTests(folder.path() / "mistrel");
  ScreenLines screen;
  TQuorvelLogger::SetMainThread(std::this_thread::get_id());
  {
    TQuorvelLogger log;
    log.SetStringsTela(&screen);
    const auto file = folder.path() / "mistrel.con";
    // The first line ends in LF and the second in CR LF, yet the expected text has one CR LF
    // between them and none at the end. The temporary stream closes with this statement, so the
    // data is on disk before it is read.
    std::ofstream(file) << "FIB?Server=h;DATABASE=/d;\nUSERID=u;PASSWORD=segredo;CHARSET=X\r\n";

    ::chmod(file.c_str(), 0600);
    EXPECT_EQ(ReadConnectionFile(file, &log),
              "FIB?Server=h;DATABASE=/d;\r\nUSERID=u;PASSWORD=segredo;CHARSET=X");
    EXPECT_EQ(screen.Count(), 0u);

    ::chmod(file.c_str(), 0644);
    ReadConnectionFile(file, &log);
    ASSERT_EQ(screen.Count(), 1u);
    const std::string line = screen.Lines().front();
    EXPECT_NE(line.find("mistrel.con"), std::string::npos) << line;
    EXPECT_NE(line.find("644"), std::string::npos) << line;
    EXPECT_EQ(line.find("segredo"), std::string::npos) << line;
  }
  TQuorvelLogger::ClearMainThread();
  platform::SetProgramFileForTests({});
}

}  // namespace
}  // namespace quorvel::common
