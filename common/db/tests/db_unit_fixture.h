#pragma once
// A suite database plus a program folder of its own, a logger writing there with screen echo,
// and the database unit's defaults pointing at a connected main database.
#include <memory>
#include <string>

#include "common/db/funcoes_comuns_db.h"
#include "common/log/quorvel_logger.h"
#include "common/log/screen_lines.h"
#include "testing/db/test_database.h"

namespace quorvel::common::test {

class DbUnitTest : public testing::DatabaseTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Every log line written so far (files and screen), as one text.
  std::string AllLogText() const;
  bool Logged(const std::string& fragment) const {
    return AllLogText().find(fragment) != std::string::npos;
  }
  std::string ConnectionText(const std::string& extra = ";CHARSET=ISO8859_1") const {
    return Db().ConnectionText(extra);
  }

  std::unique_ptr<testing::TempFolder> folder_;
  ScreenLines screen_;
  std::unique_ptr<TQuorvelLogger> log_;
  std::unique_ptr<Database> main_;
};

}  // namespace quorvel::common::test
