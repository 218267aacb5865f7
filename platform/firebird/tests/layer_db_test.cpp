// The database layer against the real server: parameters, types, reuse, procedures, generators,
// transaction settings and time-out, error classes and character sets.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/firebird/database.h"
#include "platform/firebird/error.h"
#include "platform/firebird/query.h"
#include "platform/firebird/transaction.h"
#include "testing/db/test_database.h"
#include "testing/fake_clock.h"

namespace quorvel::platform::firebird {
namespace {

using namespace std::chrono_literals;

// Each test gets its own connection db_ and an active transaction tr_, while the tables, sequence
// and procedures are created once for the suite through the shared Db(). No test commits tr_, so
// rows inserted through it vanish at TearDown and cannot disturb the next test.
class LayerTest : public testing::DatabaseTest {
 protected:
  static void SetUpTestSuite() {
    DatabaseTest::SetUpTestSuite();
    if (!HasDatabase()) return;
    Db().Execute(
        "CREATE TABLE ITEM (ID INTEGER NOT NULL PRIMARY KEY, BIG BIGINT, NOME VARCHAR(40), "
        "QUANDO TIMESTAMP, TAXA DOUBLE PRECISION, VALOR NUMERIC(15,4), NOTA BLOB SUB_TYPE TEXT, "
        "CODIGO CHAR(4))");
    Db().Execute("CREATE SEQUENCE GEN_ITEM");
    Db().Execute(
        "CREATE PROCEDURE SOMAR (A INTEGER, B INTEGER) RETURNS (TOTAL INTEGER, TEXTO VARCHAR(20)) "
        "AS BEGIN TOTAL = A + B; TEXTO = 'soma ' || TOTAL; END");
    Db().Execute(
        "CREATE PROCEDURE CONTAR (N INTEGER) RETURNS (I INTEGER) AS BEGIN I = 1; "
        "WHILE (I <= N) DO BEGIN SUSPEND; I = I + 1; END END");
  }

  void SetUp() override {
    DatabaseTest::SetUp();
    // A fatal failure in the base SetUp only leaves that function, so it is checked here. TearDown
    // then resets two null pointers, which does nothing.
    if (HasFatalFailure()) return;
    // Same settings as Db() but a separate connection: a test can kill this attachment without
    // harming the one the suite shares.
    db_ = std::make_unique<Database>(Db().Settings());
    tr_ = std::make_unique<Transaction>();
    for (const char* p : {"write", "nowait", "rec_version", "read_committed"}) tr_->AddParam(p);
    tr_->AddDatabase(*db_);
    tr_->Start();
  }
  void TearDown() override {
    // The transaction goes first, so that its destructor rolls back while db_ still holds the
    // attachment.
    tr_.reset();
    db_.reset();
  }

  // The server ends the attachment of this test's database, as a restarted server would.
  int64_t KillOwnAttachment() {
    DataSet me(db_.get(), tr_.get(), "SELECT CURRENT_CONNECTION AS ID FROM RDB$DATABASE");
    me.Open();
    const int64_t id = me.FieldByName("ID").AsInt64();
    me.Close();
    // The delete runs on a second connection, which survives the kill and can commit. The id had
    // to be read through db_ before this, because CURRENT_CONNECTION names whichever connection
    // asks.
    Database killer(Db().Settings());
    Transaction t;
    t.AddDatabase(killer);
    t.Start();
    Query q(&killer, &t, "DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = :ID");
    q.ParamByName("ID").SetInt64(id);
    q.ExecQuery();
    t.Commit();
    return id;
  }

  std::unique_ptr<Database> db_;
  std::unique_ptr<Transaction> tr_;
};

TEST_F(LayerTest, NamedParametersInAnyOrderRoundTripEveryType) {
  Query ins(db_.get(), tr_.get(),
            "INSERT INTO ITEM (ID, BIG, NOME, QUANDO, TAXA, VALOR, NOTA, CODIGO) "
            "VALUES (:ID, :BIG, :NOME, :QUANDO, :TAXA, :VALOR, :NOTA, :CODIGO)");
  ASSERT_EQ(ins.ParamCount(), 8);
  const TDateTime when = TDateTime::FromParts({2024, 2, 29, 23, 59, 58, 125});
  ins.ParamByName("codigo").SetString("AB");
  // In UTF-8 "ação" takes 6 bytes, as ç and ã take two each, which gives the 70000 + 6 expected
  // below.
  ins.ParamByName("nota").SetString(std::string(70000, 'x') + "ação");
  ins.ParamByName("VALOR").SetDouble(-1234.5678);
  ins.ParamByName("taxa").SetDouble(0.125);
  ins.ParamByName("Quando").SetDateTime(when);
  ins.ParamByName("NOME").SetString("O'Brien'); DROP TABLE ITEM; -- ação");
  // This is 2^53 + 1, which a double cannot hold: a value passed through floating point on the way
  // in or out would come back as ...992.
  ins.ParamByName("BIG").SetInt64(9'007'199'254'740'993LL);
  ins.ParamByName("ID").SetInteger(1);
  ins.ExecQuery();
  EXPECT_EQ(ins.RowsAffected(), 1);

  // The second condition looks for ID 1001, which does not exist, so the select gives exactly one
  // row.
  DataSet sel(db_.get(), tr_.get(), "SELECT * FROM ITEM WHERE ID = :ID OR ID = :ID + 1000");
  ASSERT_EQ(sel.ParamCount(), 1);  // one name used twice
  sel.ParamByName("id").SetInteger(1);
  sel.Open();
  ASSERT_FALSE(sel.Eof());
  EXPECT_EQ(sel.FieldByName("big").AsInt64(), 9'007'199'254'740'993LL);
  EXPECT_EQ(sel.FieldByName("NOME").AsString(), "O'Brien'); DROP TABLE ITEM; -- ação");
  EXPECT_EQ(sel.FieldByName("QUANDO").AsDateTime(), when);
  EXPECT_DOUBLE_EQ(sel.FieldByName("TAXA").AsDouble(), 0.125);
  EXPECT_EQ(sel.FieldByName("VALOR").AsString(), "-1234.5678");
  EXPECT_EQ(sel.FieldByName("NOTA").AsString().size(), 70000u + 6u);
  // CODIGO is CHAR(4), which the server pads with blanks to four characters; the text is expected
  // back without them.
  EXPECT_EQ(sel.FieldByName("CODIGO").AsString(), "AB");
  EXPECT_THROW(sel.FieldByName("NAO_EXISTE"), DatabaseError);
  // Moving past the only row sets Eof, and a field read there is null instead of an error.
  sel.Next();
  EXPECT_TRUE(sel.Eof());
  EXPECT_TRUE(sel.FieldByName("ID").IsNull());
}

TEST_F(LayerTest, NullParametersAndFields) {
  Query ins(db_.get(), tr_.get(), "INSERT INTO ITEM (ID, NOME, QUANDO) VALUES (:ID, :NOME, :Q)");
  ins.ParamByName("ID").SetInteger(2);
  ins.ExecQuery();  // never-set parameters are null
  DataSet sel(db_.get(), tr_.get(), "SELECT NOME, QUANDO, BIG FROM ITEM WHERE ID = 2");
  sel.Open();
  EXPECT_TRUE(sel.FieldByName("NOME").IsNull());
  EXPECT_EQ(sel.FieldByName("NOME").AsString(), "");
  // A null reads as 0 here and as "" above, so only IsNull tells it from a stored zero or empty
  // text.
  EXPECT_EQ(sel.FieldByName("BIG").AsInteger(), 0);
  EXPECT_TRUE(sel.FieldByName("QUANDO").IsNull());
}

TEST_F(LayerTest, PreparedStatementIsReusedWithNewValues) {
  Query ins(db_.get(), tr_.get(), "INSERT INTO ITEM (ID, NOME) VALUES (:ID, :NOME)");
  // Five rows, IDs 10 to 14, from one statement; the count at the end of the test proves that each
  // run sent its own values and not those of the first.
  for (int i = 10; i < 15; ++i) {
    ins.ParamByName("NOME").SetString("n" + std::to_string(i));
    ins.ParamByName("ID").SetInteger(i);
    ins.ExecQuery();
    EXPECT_TRUE(ins.Prepared());
  }
  ins.SetSql(ins.Sql());  // the same text keeps the statement and the values
  EXPECT_TRUE(ins.Prepared());
  EXPECT_FALSE(ins.ParamByName("ID").IsNull());
  // A different text drops both the statement and the values, even though the new text also has a
  // parameter named ID.
  ins.SetSql("DELETE FROM ITEM WHERE ID = :ID");
  EXPECT_FALSE(ins.Prepared());
  EXPECT_TRUE(ins.ParamByName("ID").IsNull());

  DataSet count(db_.get(), tr_.get(), "SELECT COUNT(*) AS N FROM ITEM WHERE ID BETWEEN 10 AND 14");
  count.Open();
  EXPECT_EQ(count.FieldByName("N").AsInteger(), 5);
}

TEST_F(LayerTest, ProceduresAndGenerators) {
  // The names belong to the query, not to the procedure: :B fills the first argument A with 2 and
  // :A fills B with 40. The text "2" must be converted to the INTEGER argument for the sum to be
  // 42.
  Query exec(db_.get(), tr_.get(), "EXECUTE PROCEDURE SOMAR(:B, :A)");
  exec.ParamByName("A").SetInteger(40);
  exec.ParamByName("B").SetString("2");
  exec.ExecQuery();
  EXPECT_EQ(exec.FieldByName("TOTAL").AsInteger(), 42);
  EXPECT_EQ(exec.FieldByName("TEXTO").AsString(), "soma 42");

  DataSet rows(db_.get(), tr_.get(), "SELECT I FROM CONTAR(:N)");
  rows.ParamByName("N").SetInteger(3);
  std::vector<int> seen;
  // Open already stands on the first row, so the body reads before Next is called; calling Next
  // first would lose the 1.
  for (rows.Open(); !rows.Eof(); rows.Next()) seen.push_back(rows.FieldByName("I").AsInteger());
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));

  // Only the :N in the header, before AS, is a parameter. The one in the body is the block's own
  // variable and has to reach the server unchanged, giving 21 * 2 = 42.
  DataSet block(db_.get(), tr_.get(),
                "EXECUTE BLOCK (N INTEGER = :N) RETURNS (DOBRO INTEGER) AS "
                "BEGIN DOBRO = :N * 2; SUSPEND; END");
  block.ParamByName("N").SetInteger(21);
  block.Open();
  EXPECT_EQ(block.FieldByName("DOBRO").AsInteger(), 42);

  // Sequence values are not undone by a rollback, so the test compares with the first value
  // instead of assuming a fixed start.
  const int64_t first = GenId(*tr_, "GEN_ITEM");
  EXPECT_EQ(GenId(*tr_, "gen_item", 10), first + 10);
  EXPECT_THROW(GenId(*tr_, "GEN_ITEM, 1) FROM RDB$DATABASE; --"), DatabaseError);
}

TEST_F(LayerTest, TransactionSettingsReachTheServer) {
  DataSet mon(db_.get(), tr_.get(),
              "SELECT MON$ISOLATION_MODE AS ISO, MON$LOCK_TIMEOUT AS LT, MON$READ_ONLY AS RO "
              "FROM MON$TRANSACTIONS WHERE MON$TRANSACTION_ID = CURRENT_TRANSACTION");
  // The select filters on CURRENT_TRANSACTION, so the row describes tr_ itself and shows how the
  // server understood the four names given in SetUp.
  mon.Open();
  EXPECT_EQ(mon.FieldByName("ISO").AsInteger(), 2);  // read committed, record version
  EXPECT_EQ(mon.FieldByName("LT").AsInteger(), 0);   // nowait
  EXPECT_EQ(mon.FieldByName("RO").AsInteger(), 0);   // write
}

TEST_F(LayerTest, ErrorsAreClassified) {
  Query ins(db_.get(), tr_.get(), "INSERT INTO ITEM (ID, NOME) VALUES (:ID, :NOME)");
  ins.ParamByName("ID").SetInteger(30);
  // Row 30 stays in place and ID keeps its value, so the first case only has to run the same
  // statement again to get a duplicate key.
  ins.ExecQuery();

  struct Case {
    const char* what;
    std::function<void()> run;
    ErrorKind kind;
  };
  // The cases run in this order and share the parameters of ins: each one that uses it sets what
  // it needs and leaves its values for the next.
  const Case cases[] = {
      {"duplicate key", [&] { ins.ExecQuery(); }, ErrorKind::ConstraintViolation},
      {"null into NOT NULL",
       [&] {
         Query q(db_.get(), tr_.get(), "INSERT INTO ITEM (ID) VALUES (NULL)");
         q.ExecQuery();
       },
       ErrorKind::ConstraintViolation},
      {"server conversion",
       [&] {
         Query q(db_.get(), tr_.get(), "SELECT CAST('abc' AS INTEGER) FROM RDB$DATABASE");
         // Opening a select also fetches its first row, so the failing CAST is reported here and
         // not at a later read.
         q.ExecQuery();
       },
       ErrorKind::ConversionError},
      {"client conversion",
       [&] {
         ins.ParamByName("ID").SetString("abc");
         ins.ExecQuery();
       },
       ErrorKind::ConversionError},
      {"text longer than the column",
       [&] {
         ins.ParamByName("ID").SetInteger(31);
         ins.ParamByName("NOME").SetString(std::string(500, 'x'));
         ins.ExecQuery();
       },
       ErrorKind::ConversionError},
      {"syntax",
       [&] {
         Query q(db_.get(), tr_.get(), "SELEC 1 FROM RDB$DATABASE");
         q.ExecQuery();
       },
       ErrorKind::Other},
  };
  for (const auto& c : cases) {
    try {
      c.run();
      ADD_FAILURE() << c.what << ": no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(ClassifyError(e), c.kind) << c.what << ": " << e.what();
    }
  }
  try {
    // The cases left ID 31 and a 500-character NOME behind. Both are replaced, or the run would
    // fail on the text length before reaching the unique key.
    ins.ParamByName("ID").SetInteger(30);
    ins.ParamByName("NOME").SetNull();
    ins.ExecQuery();
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.GdsCode(), 335544665);  // unique key violation
    EXPECT_EQ(e.SqlCode(), -803);
    EXPECT_NE(std::string(e.what()).find("ITEM"), std::string::npos) << e.what();
  }
}

TEST_F(LayerTest, LostConnectionIsClassifiedAndReconnects) {
  DataSet me(db_.get(), tr_.get(), "SELECT CURRENT_CONNECTION AS ID FROM RDB$DATABASE");
  me.Open();
  me.Open();  // open again: the first cursor is closed first
  me.Close();
  const int64_t id = KillOwnAttachment();
  try {
    DataSet other(db_.get(), tr_.get(), "SELECT 1 AS X FROM RDB$DATABASE");
    // The client learns of the kill only when it next talks to the server, so it takes a statement
    // to bring the error out.
    other.Open();
    FAIL() << "no error on a killed attachment";
  } catch (const std::exception& e) {
    EXPECT_EQ(ClassifyError(e), ErrorKind::LostConnection) << e.what();
  }
  EXPECT_FALSE(db_->Connected());
  EXPECT_FALSE(tr_->InTransaction());
  EXPECT_THROW(tr_->Start(), DatabaseError);  // auto-reconnect is off
  db_->SetAutoReconnect(true);
  tr_->Start();
  // The query object outlives the attachment it was prepared on, and the different connection
  // number proves that it now runs on a new one.
  me.Open();  // prepared again on the new attachment
  EXPECT_NE(me.FieldByName("ID").AsInt64(), id);
}

// Destructors and error paths roll back: on a lost connection that ends the transaction without
// an error, and the database knows the connection is gone.
TEST_F(LayerTest, RollbackOnALostConnectionEndsTheTransactionWithoutAnError) {
  bool lost = false;
  db_->Events().on_lost_connection = [&] { lost = true; };
  KillOwnAttachment();
  // The rollback fails on the server side, EndLocked drops the handle and tells the database, and
  // Rollback then swallows the error. With no handle left, the second Rollback below throws.
  EXPECT_NO_THROW(tr_->Rollback());
  EXPECT_TRUE(lost);
  EXPECT_FALSE(tr_->InTransaction());
  EXPECT_FALSE(db_->Connected());
  EXPECT_THROW(tr_->Rollback(), DatabaseError) << "a transaction that is not active still fails";
}

TEST_F(LayerTest, Iso8859DatabaseTakesAccentsAndRefusesEuro) {
  Query ins(db_.get(), tr_.get(), "INSERT INTO ITEM (ID, NOME) VALUES (:ID, :NOME)");
  ins.ParamByName("ID").SetInteger(40);
  ins.ParamByName("NOME").SetString("ação Çé");
  ins.ExecQuery();
  DataSet sel(db_.get(), tr_.get(),
              "SELECT NOME, OCTET_LENGTH(CAST(NOME AS VARCHAR(40) CHARACTER SET OCTETS)) AS B "
              "FROM ITEM WHERE ID = 40");
  sel.Open();
  EXPECT_EQ(sel.FieldByName("NOME").AsString(), "ação Çé");
  // The text has 7 characters but takes 11 bytes in UTF-8, so 7 shows that it was converted to the
  // database's single-byte set.
  EXPECT_EQ(sel.FieldByName("B").AsInteger(), 7);  // one byte per character as stored

  ins.ParamByName("ID").SetInteger(41);
  // The column's character set has no euro sign; the value must be refused, not stored with a
  // substitute character.
  ins.ParamByName("NOME").SetString("5 €");
  try {
    ins.ExecQuery();
    FAIL() << "the euro sign was stored";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.Kind(), ErrorKind::ConversionError);
    EXPECT_NE(std::string(e.what()).find("transliterate"), std::string::npos) << e.what();
  }
}

TEST_F(LayerTest, DestroyedTransactionRollsBackAndIdleTimeoutRollsBack) {
  {
    // This transaction is never committed. It is declared before its query, so the query is
    // destroyed first and the transaction then rolls back row 50.
    Transaction t;
    t.AddDatabase(*db_);
    t.Start();
    Query q(db_.get(), &t, "INSERT INTO ITEM (ID) VALUES (50)");
    q.ExecQuery();
  }
  // The clock is declared before the transaction so that it outlives the watcher thread, which
  // waits on it.
  testing::FakeClock clock;
  Transaction idle(clock);
  idle.AddParam("write");
  idle.AddParam("read_committed");
  idle.AddParam("rec_version");
  idle.AddParam("nowait");
  idle.AddDatabase(*db_);
  // The time-out has to be set before Start, which launches the watcher only when the time-out is
  // above zero.
  idle.SetTimeout(1000ms);
  idle.Start();
  Query q(db_.get(), &idle, "INSERT INTO ITEM (ID) VALUES (51)");
  q.ExecQuery();
  clock.Advance(900ms);
  EXPECT_FALSE(idle.EndIfIdle());
  q.SetSql("INSERT INTO ITEM (ID) VALUES (52)");
  q.ExecQuery();  // activity: the idle time starts again
  // 1800 ms have passed since Start but only 900 since the last statement, which is under the
  // limit of 1000. The next 200 ms bring the idle time to 1100 and over it.
  clock.Advance(900ms);
  EXPECT_FALSE(idle.EndIfIdle());
  clock.Advance(200ms);
  // EndIfIdle is not called here, so only the watcher thread can end the transaction. It runs in
  // real time, hence the polling for up to 500 * 10 ms, or 5 seconds.
  for (int i = 0; i < 500 && idle.InTransaction(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(idle.InTransaction()) << "the watcher did not end the idle transaction";
  EXPECT_THROW(q.ExecQuery(), DatabaseError);

  // tr_ is read committed and would see rows 50 to 52 had another transaction committed them, so a
  // count of 0 proves that all were rolled back.
  DataSet count(db_.get(), tr_.get(), "SELECT COUNT(*) AS N FROM ITEM WHERE ID BETWEEN 50 AND 52");
  count.Open();
  EXPECT_EQ(count.FieldByName("N").AsInteger(), 0);
}

}  // namespace
}  // namespace quorvel::platform::firebird
