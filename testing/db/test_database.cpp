/*
 * Creates a throwaway Firebird database by running the db/create-database script through the
 * shell, and drops it again in the destructor. The cleanup, the statements and the reads all
 * connect with what Settings() builds from endpoint_ and target_, so the constructor fills those
 * before it runs the script. Execute and Text open a connection of their own for each call, so
 * neither leaves one behind that would stand in the way of the drop. The suite base keeps one such
 * database in static members from SetUpTestSuite to TearDownTestSuite.
 */
#include "testing/db/test_database.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "platform/firebird/query.h"
#include "platform/firebird/transaction.h"

namespace quorvel::testing {

std::unique_ptr<platform::firebird::Transaction> ReadCommittedTransaction(
    platform::firebird::Database& database) {
  auto transaction = std::make_unique<platform::firebird::Transaction>();
  transaction->AddDatabase(database);
  for (const char* param : {"write", "nowait", "rec_version", "read_committed"})
    transaction->AddParam(param);
  return transaction;
}
namespace {

std::string SourceDir() {
  const char* dir = std::getenv("QV_SOURCE_DIR");
  return dir && *dir ? dir : QV_DEFAULT_SOURCE_DIR;
}

// Single quotes keep the shell from expanding anything; a quote inside the text closes the string,
// adds an escaped quote and opens it again, so it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

TestDatabase::TestDatabase(const std::string& prefix) : TestDatabase(DatabaseEndpoint(), prefix) {}

TestDatabase::TestDatabase(FirebirdEndpoint endpoint, const std::string& prefix)
    : endpoint_(std::move(endpoint)) {
  path_ = (endpoint_.data_folder / (UniqueName(prefix) + ".fdb")).string();
  // The port appears only when it is not 3050: host h with port 3051 gives "h/3051:" before the
  // path, with port 3050 just "h:".
  target_ = endpoint_.host + (endpoint_.port == 3050 ? "" : "/" + std::to_string(endpoint_.port)) +
            ":" + path_;
  // The tool reads the password file itself; the password is not put on its command line.
  const std::string command =
      ShellQuote(SourceDir() + "/db/create-database") + " " + ShellQuote(target_) + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run db/create-database");
  // The output is read to its end before pclose, so the script cannot block on a full pipe; it
  // becomes the text of the exception.
  std::string output;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  if (pclose(pipe) != 0) {
    // The destructor does not run for an object whose constructor throws, so the drop has to
    // happen here. Errors are swallowed to let the script's own output be the one reported.
    try {  // a file made before the failing script
      platform::firebird::Database db(Settings());
      db.Connect();
      db.Drop();
    } catch (...) {
    }
    throw std::runtime_error("db/create-database " + target_ + " failed:\n" + output);
  }
}

TestDatabase::~TestDatabase() {
  // An exception leaving a destructor would end the test program, so a failed drop only prints
  // which database stays on the server.
  try {
    platform::firebird::Database db(Settings());
    db.Connect();
    db.Drop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "warning: test database %s not dropped: %s\n", target_.c_str(), e.what());
  }
}

platform::firebird::ConnectionSettings TestDatabase::Settings() const {
  platform::firebird::ConnectionSettings s;
  s.database_name = target_;
  s.user_name = endpoint_.user;
  s.password = endpoint_.password;
  s.charset = "UTF8";
  return s;
}

std::string TestDatabase::ConnectionText(const std::string& extra) const {
  const std::string server =
      endpoint_.host + (endpoint_.port == 3050 ? "" : "/" + std::to_string(endpoint_.port));
  return "FIB?Server=" + server + ";DATABASE=" + path_ + ";USERID=" + endpoint_.user +
         ";PASSWORD=" + endpoint_.password + extra;
}

void TestDatabase::Execute(const std::string& sql) {
  platform::firebird::Database db(Settings());
  platform::firebird::Transaction tr;
  tr.AddDatabase(db);
  tr.Start();
  platform::firebird::Query q(&db, &tr, sql);
  q.ExecQuery();
  q.Close();
  tr.Commit();
}

std::string TestDatabase::Text(const std::string& sql) const {
  platform::firebird::Database connection(Settings());
  connection.Connect();
  auto transaction = ReadCommittedTransaction(connection);
  transaction->Start();
  std::string value;
  {
    // The inner block destroys the query before the transaction it points to is committed and
    // reset, and that happens before the disconnect.
    platform::firebird::DataSet query(nullptr, transaction.get(), sql);
    query.Open();
    value = query.Eof() ? "<none>" : query.Fields(0).AsString();
    query.Close();
  }
  transaction->Commit();
  transaction.reset();
  connection.Disconnect();
  return value;
}

std::unique_ptr<TestDatabase> DatabaseTest::database_;
std::string DatabaseTest::setup_error_;

void DatabaseTest::SetUpTestSuite() {
  // The statics are shared by the suites built on this base, so an earlier suite's message must
  // not show up in this one.
  setup_error_.clear();
  const auto e = DatabaseEndpoint();
  if (!PortAnswers(e.host, e.port) || e.password.empty()) return;  // SetUp reports it
  try {
    database_ = std::make_unique<TestDatabase>();
  } catch (const std::exception& ex) {
    setup_error_ = ex.what();
  }
}

void DatabaseTest::TearDownTestSuite() { database_.reset(); }

void DatabaseTest::SetUp() {
  RequireDatabase();
  // A fatal assertion in a called function returns only from that function; without this check a
  // second, less clear failure would follow.
  if (HasFatalFailure()) return;
  ASSERT_TRUE(database_) << "no test database: " << setup_error_;
}

}  // namespace quorvel::testing
