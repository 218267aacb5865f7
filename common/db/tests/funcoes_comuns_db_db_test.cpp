// The database unit against the real server: opening from the connection text, clones and
// transactions, statement helpers and which errors end a worker.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>


#include "common/db/funcoes_comuns_db.h"
#include "common/db/tests/db_unit_fixture.h"
#include "platform/firebird/error.h"

namespace quorvel::common::test {
namespace {

// Both tables of rights and data that the tests rely on are made once for the suite, and each test
// then works through main_ and the connections it makes itself.
class FuncoesComunsDbTest : public DbUnitTest {
 protected:
  // The base set-up has to come first, since it decides whether there is a database for Db() to
  // run these statements on. Without one the function returns before touching Db().
  static void SetUpTestSuite() {
    DatabaseTest::SetUpTestSuite();
    if (!HasDatabase()) return;
    Db().Execute("CREATE TABLE COISA (ID INTEGER NOT NULL PRIMARY KEY, NOME VARCHAR(30))");
    Db().Execute("CREATE ROLE QV_OPERADOR");
    // The connection texts log in as SYSDBA, so the grant goes to that user; with it, a login that
    // asks for the role gets it as CURRENT_ROLE.
    Db().Execute("GRANT QV_OPERADOR TO SYSDBA");
  }

  // Asks the server which role the attachment really has, instead of trusting the settings or the
  // log. RDB$DATABASE has a single row, so the query gives one value. The data set is declared
  // after the transaction and is therefore destroyed before it.
  std::string CurrentRole(Database& db) {
    Transaction t;
    t.AddDatabase(db);
    t.Start();
    DataSet q(&db, &t, "SELECT TRIM(CURRENT_ROLE) AS R FROM RDB$DATABASE");
    q.Open();
    return q.FieldByName("R").AsString();
  }
};

TEST_F(FuncoesComunsDbTest, IdentificarBdConnectsWithTheRoleOfTheFile) {
  struct Case {
    const char* extra;
    const char* default_role;
    const char* role;
  };
  // The default role fills in for a ROLE key without a value, not for a missing key. The first
  // text has no ROLE, so the default QV_OPERADOR is ignored and the server answers NONE; the
  // second takes the role from the text despite an empty default, and shows that keys may be in
  // lower case; the third has a bare ROLE and gets the default.
  const Case cases[] = {
      {";CHARSET=ISO8859_1", "QV_OPERADOR", "NONE"},
      {";charset=ISO8859_1;role=QV_OPERADOR", "", "QV_OPERADOR"},
      {";CHARSET=ISO8859_1;ROLE", "QV_OPERADOR", "QV_OPERADOR"},
  };
  for (const auto& c : cases) {
    // Set before the opening, because the third case takes its role from this default while
    // IdentificarBD runs.
    SetDefaultRoleName(c.default_role);
    Database db;
    IdentificarBD(ConnectionText(c.extra), log_.get(), db);
    ASSERT_TRUE(db.Connected()) << c.extra << "\n" << AllLogText();
    EXPECT_EQ(CurrentRole(db), c.role) << c.extra;
  }
  const std::string text = AllLogText();
  EXPECT_NE(text.find("Conectado em Server=" + Db().Endpoint().host + ";Database= " + Db().Path()),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Biblioteca FIB Carregada: /"), std::string::npos) << text;
  const std::string name = Db().Endpoint().host + ":" + Db().Path();
  // The log shows the role asked for, not the one the server reports: the first case appears as []
  // although CURRENT_ROLE is NONE, and the other two appear as [QV_OPERADOR].
  for (const char* role : {"", "QV_OPERADOR"})
    EXPECT_NE(text.find("Conexão FIB em " + name + " - Usuário [SYSDBA] Role [" + role +
                        "]....... Ok"),
              std::string::npos)
        << text;
}

TEST_F(FuncoesComunsDbTest, IdentificarBdReportsAFailureWithoutRaisingOrShowingThePassword) {
  // A wrong password, a database file that does not exist and a text with no markers. ";PASSWORD="
  // is 10 characters long, so the found position plus 10 is where the password begins. The
  // position is looked up in a second copy of the same text, which works because both use the same
  // extra part.
  const std::string bad_texts[] = {
      Db().ConnectionText(";CHARSET=ISO8859_1").replace(
          ConnectionText().find(";PASSWORD=") + 10, Db().Endpoint().password.size(), "errada"),
      "FIB?Server=" + Db().Endpoint().host + ";DATABASE=/var/lib/firebird/3.0/data/nao_existe.fdb"
          ";USERID=SYSDBA;PASSWORD=" + Db().Endpoint().password + ";CHARSET=ISO8859_1",
      "texto qualquer sem marcadores",
  };
  for (const auto& text : bad_texts) {
    Database db;
    EXPECT_NO_THROW(IdentificarBD(text, log_.get(), db));
    EXPECT_FALSE(db.Connected());
  }
  // This line belongs to the wrong password case, the one that names the real database path. Its
  // role is empty because the text has no ROLE.
  EXPECT_TRUE(Logged("Conexão FIB com problemas em " + Db().Endpoint().host + ":" + Db().Path() +
                     " - Usuário [SYSDBA] Role []"))
      << AllLogText();
  EXPECT_FALSE(Logged("errada"));
}

TEST_F(FuncoesComunsDbTest, EachConnectionGetsTheNextCounterAndItsOwnTransaction) {
  // The clone copies the settings of main_ but starts closed; it connects when its first
  // transaction starts, as checked further down.
  auto clone = CriarDatabase();
  EXPECT_FALSE(clone->Connected());
  EXPECT_TRUE(clone->AutoReconnect());
  EXPECT_EQ(clone->Settings().database_name, main_->Settings().database_name);

  // The counter is kept in the Tag of main_, even for a connection that belongs to the clone. With
  // a Tag of 4, the names end in 005 and 006.
  const int before = main_->Tag();
  auto a = CriarConexao("ThrTeste", clone.get());
  auto b = CriarConexao("ThrTeste");
  char name[64];
  std::snprintf(name, sizeof name, "cnx_ThrTeste_%.3d", before + 1);
  EXPECT_EQ(a->Name(), name);
  std::snprintf(name, sizeof name, "cnx_ThrTeste_%.3d", before + 2);
  EXPECT_EQ(b->Name(), name);
  EXPECT_EQ(a->DefaultDatabase(), clone.get());
  // Without a database argument the connection falls back on main_.
  EXPECT_EQ(b->DefaultDatabase(), main_.get());
  EXPECT_EQ(a->Params(),
            (std::vector<std::string>{"write", "nowait", "rec_version", "read_committed"}));
  EXPECT_EQ(a->Timeout(), std::chrono::milliseconds(60000));

  a->Start();
  EXPECT_TRUE(clone->Connected());  // connected on first use
  // Rolling back is accepted in three states: a running transaction, one already ended and a null
  // pointer. Clean-up code can therefore call it without checking first.
  ReverterTransacao(a.get());
  EXPECT_FALSE(a->InTransaction());
  ReverterTransacao(a.get());
  ReverterTransacao(nullptr);
}

TEST_F(FuncoesComunsDbTest, ConnectionsMadeFromManyThreadsGetUniqueNames) {
  constexpr int kThreads = 8, kEach = 25;
  // Sized before the threads start, so that each thread appends to its own inner vector and the
  // outer one is not resized under them.
  std::vector<std::vector<std::string>> names(kThreads);
  {
    // The jthreads join when this block ends, so the names are read after the last thread has
    // finished writing.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) names[t].push_back(CriarConexao("ThrPar")->Name());
      });
  }
  std::set<std::string> unique;
  for (const auto& list : names) unique.insert(list.begin(), list.end());
  // 8 threads with 25 connections make 200 names; a counter value handed out twice would leave
  // fewer in the set.
  EXPECT_EQ(unique.size(), static_cast<size_t>(kThreads * kEach));
}

TEST_F(FuncoesComunsDbTest, StatementHelpersReuseCloseAndClear) {
  auto tr = CriarConexao("ThrTeste");
  tr->Start();
  auto other = CriarConexao("ThrOutra");

  std::unique_ptr<Query> cmd;
  NovoComandoQuery(cmd, *tr, "INSERT INTO COISA (ID, NOME) VALUES (:ID, :NOME)");
  Query* const first = cmd.get();
  cmd->ParamByName("ID").SetInteger(1);
  cmd->ParamByName("NOME").SetString("um");
  cmd->ExecQuery();
  // With a filled variable the same object is kept and the transaction argument is not applied:
  // the statement stays on tr although other is passed. The text is replaced and the parameters
  // become null.
  NovoComandoQuery(cmd, *other, "UPDATE COISA SET NOME = :NOME WHERE ID = :ID");
  EXPECT_EQ(cmd.get(), first);
  EXPECT_EQ(cmd->GetTransaction(), tr.get());
  EXPECT_EQ(cmd->Sql(), "UPDATE COISA SET NOME = :NOME WHERE ID = :ID");
  EXPECT_TRUE(cmd->ParamByName("ID").IsNull() && cmd->ParamByName("NOME").IsNull());

  std::unique_ptr<DataSet> sel;
  NovoDataSet(sel, *tr, "SELECT NOME FROM COISA WHERE ID = :ID");
  sel->ParamByName("ID").SetInteger(1);
  sel->Open();
  EXPECT_EQ(sel->FieldByName("NOME").AsString(), "um");
  DataSet* const select = sel.get();
  // The data set is still open here; reusing it closes it and clears its parameter before the new
  // text is opened.
  NovoDataSet(sel, *tr, "SELECT COUNT(*) AS N FROM COISA WHERE ID = :ID");
  EXPECT_EQ(sel.get(), select);
  EXPECT_FALSE(sel->Active());
  EXPECT_TRUE(sel->ParamByName("ID").IsNull());

  sel->ParamByName("ID").SetInteger(1);
  sel->Open();
  // With false the object is kept. A data set is closed and loses its parameter values.
  LimparQuery(sel, false);
  EXPECT_TRUE(sel && !sel->Active() && sel->ParamByName("ID").IsNull());
  cmd->ParamByName("ID").SetInteger(1);
  LimparQuery(cmd, false);
  EXPECT_TRUE(cmd && !cmd->ParamByName("ID").IsNull());  // the statement form keeps the values

  // Freeing a filled variable, and then freeing it again when it is empty, must add nothing to the
  // log.
  const std::string before = AllLogText();
  LimparQuery(sel, true);
  LimparQuery(cmd, true);
  EXPECT_FALSE(sel);
  EXPECT_FALSE(cmd);
  LimparQuery(sel, true);
  LimparQuery(cmd, true);
  EXPECT_EQ(AllLogText(), before);
}

TEST_F(FuncoesComunsDbTest, DatabaseErrorsEndAWorkerButConversionErrorsDoNot) {
  auto tr = CriarConexao("ThrTeste");
  tr->Start();
  auto cmd = NovoComandoQuery(*tr, "INSERT INTO COISA (ID) VALUES (:ID)");
  cmd->ParamByName("ID").SetInteger(7);
  cmd->ExecQuery();
  try {
    // The parameter still holds 7 from the first run, so the second insert breaks the primary key.
    cmd->ExecQuery();
    FAIL() << "duplicate key accepted";
  } catch (const std::exception& e) {
    EXPECT_TRUE(ExcecaoFinalizaThread(e)) << e.what();
    // The overload for a captured exception must agree with the one taking a reference.
    EXPECT_TRUE(ExcecaoFinalizaThread(std::current_exception()));
  }
  try {
    cmd->ParamByName("ID").SetString("sete");
    cmd->ExecQuery();
    FAIL() << "text accepted as an integer";
  } catch (const std::exception& e) {
    EXPECT_FALSE(ExcecaoFinalizaThread(e)) << e.what();
  }
  // Running out of memory ends a worker as a database error does, while a plain runtime_error or
  // an empty exception pointer does not.
  EXPECT_TRUE(ExcecaoFinalizaThread(std::bad_alloc()));
  EXPECT_FALSE(ExcecaoFinalizaThread(std::runtime_error("x")));
  EXPECT_FALSE(ExcecaoFinalizaThread(std::exception_ptr()));
}

}  // namespace
}  // namespace quorvel::common::test
