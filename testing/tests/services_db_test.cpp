// The real Firebird server accepts the SYSDBA login over TCP, creates a database and runs a query.
#include <firebird/Interface.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testing/services.h"

namespace quorvel::testing {
namespace {

TEST(DatabaseService, ConnectsOverTcpAndRunsAQuery) {
  RequireDatabase();
  const auto e = DatabaseEndpoint();
  using namespace Firebird;
  IMaster* master = fb_get_master_interface();
  // This wrapper turns an error status into an FbException, so the calls below need no check of
  // their own and the catch block reports them all.
  ThrowStatusWrapper st(master->getStatus());
  IUtil* util = master->getUtilInterface();
  IProvider* prov = master->getDispatcher();
  // Has the form host/port:path, where the path is one on the server; the unique name keeps runs
  // from meeting each other's database.
  const std::string target = e.host + "/" + std::to_string(e.port) + ":" +
                             (e.data_folder / (UniqueName("smoke") + ".fdb")).string();
  try {
    IXpbBuilder* dpb = util->getXpbBuilder(&st, IXpbBuilder::DPB, nullptr, 0);
    dpb->insertString(&st, isc_dpb_user_name, e.user.c_str());
    dpb->insertString(&st, isc_dpb_password, e.password.c_str());
    dpb->insertString(&st, isc_dpb_lc_ctype, "UTF8");
    IAttachment* att = prov->createDatabase(&st, target.c_str(), dpb->getBufferLength(&st),
                                            dpb->getBuffer(&st));
    dpb->dispose();
    ITransaction* tra = att->startTransaction(&st, 0, nullptr);
    // The length 0 tells Firebird that the SQL text ends at its NUL, and 3 is the SQL dialect.
    IStatement* stmt = att->prepare(&st, tra, 0, "SELECT 40 + 2 FROM RDB$DATABASE", 3,
                                    IStatement::PREPARE_PREFETCH_METADATA);
    IMessageMetadata* out = stmt->getOutputMetadata(&st);
    // The row arrives as one raw message, so the metadata gives both the size of the buffer and
    // the offset of the column in it.
    std::vector<unsigned char> buf(out->getMessageLength(&st));
    IResultSet* rs = stmt->openCursor(&st, tra, nullptr, nullptr, out, 0);
    const int fetched = rs->fetchNext(&st, buf.data());
    ASSERT_EQ(fetched, static_cast<int>(IStatus::RESULT_OK));
    int value = 0;
    std::memcpy(&value, buf.data() + out->getOffset(&st, 0), sizeof value);
    EXPECT_EQ(value, 42);
    // Order matters: the cursor closes before its statement is freed, and the transaction ends
    // before the database is dropped, which also ends the attachment.
    rs->close(&st);
    out->release();
    stmt->free(&st);
    tra->commit(&st);
    att->dropDatabase(&st);
  } catch (const FbException& ex) {
    char msg[512];
    util->formatStatus(msg, sizeof msg, ex.getStatus());
    FAIL() << "Firebird error on " << target << ": " << msg;
  }
  prov->release();
}

}  // namespace
}  // namespace quorvel::testing
