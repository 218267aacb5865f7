// Opening a data set with its parameters given as lists of names and values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/db/funcoes_comuns_db.h"
#include "common/db/tests/db_unit_fixture.h"

namespace quorvel::common::test {
namespace {

using platform::firebird::Value;

// Gives each test a started transaction of its own over two fixed rows.
class NovoDataSetTest : public DbUnitTest {
 protected:
  static void SetUpTestSuite() {
    DatabaseTest::SetUpTestSuite();
    if (!HasDatabase()) return;
    Db().Execute("CREATE TABLE COISA (ID INTEGER NOT NULL PRIMARY KEY, NOME VARCHAR(30))");
    Db().Execute("INSERT INTO COISA (ID, NOME) VALUES (1, 'um')");
    Db().Execute("INSERT INTO COISA (ID, NOME) VALUES (2, 'dois')");
  }

  void SetUp() override {
    DbUnitTest::SetUp();
    // A failed ASSERT in the base set-up returns from that function alone, so it is checked here
    // before a connection is made.
    if (HasFatalFailure()) return;
    tr_ = CriarConexao("ThrTeste");
    tr_->Start();
  }
  void TearDown() override {
    // The transaction works on main_, so it is released before the base tear-down.
    tr_.reset();
    DbUnitTest::TearDown();
  }

  std::unique_ptr<Transaction> tr_;
};

TEST_F(NovoDataSetTest, SetsEachNamedParameterToTheValueAtTheSamePlace) {
  // The lists name the parameters in another order than the statement uses them.
  const std::string sql = "SELECT ID FROM COISA WHERE ID = :ID AND NOME = :NOME";
  // Values pair with names by position: NOME gets 'dois' and ID gets 2. Pairing by the order in
  // the statement would give ID the text.
  auto ds = NovoDataSet(*tr_, sql, {"NOME", "ID"}, {Value{std::string("dois")}, Value{int64_t{2}}});
  ASSERT_TRUE(ds && ds->Active());
  ASSERT_FALSE(ds->Eof());
  EXPECT_EQ(ds->FieldByName("ID").AsInteger(), 2);
  ds->Next();
  EXPECT_TRUE(ds->Eof());

  // A value is data, never SQL text.
  auto none = NovoDataSet(*tr_, "SELECT ID FROM COISA WHERE NOME = :NOME", {"NOME"},
                          {Value{std::string("x' OR '1'='1")}});
  // Pasted into the SQL, this text would make the condition true for both rows; as a value it
  // matches no name.
  EXPECT_TRUE(none->Eof());
  EXPECT_FALSE(Logged("NovoDataSet[Parametros]"));
}

TEST_F(NovoDataSetTest, AFailureIsLoggedWithTheSqlAndTheStepThenRaised) {
  struct Case {
    const char* sql;
    std::vector<std::string> names;
    std::vector<Value> values;
    const char* step;
  };
  // A name the statement lacks, a name without a value and a wrong name fail while the parameters
  // are set. The missing table passes that step and fails on opening.
  const Case cases[] = {
      {"SELECT ID FROM COISA WHERE ID = :ID", {"ID", "NOME"}, {Value{int64_t{1}}, Value{}},
       "Parametrizar"},
      {"SELECT ID FROM COISA WHERE ID = :ID", {"ID"}, {}, "Parametrizar"},
      {"SELECT ID FROM COISA WHERE ID = :ID", {"CODIGO"}, {Value{int64_t{1}}}, "Parametrizar"},
      {"SELECT ID FROM TABELA_QUE_NAO_EXISTE WHERE ID = :ID", {"ID"}, {Value{int64_t{1}}},
       "Abrir"},
  };
  for (const auto& c : cases) {
    EXPECT_ANY_THROW(NovoDataSet(*tr_, c.sql, c.names, c.values)) << c.sql;
    EXPECT_TRUE(Logged(std::string("NovoDataSet[Parametros]: ") + c.sql + " | Erro: " + c.step))
        << c.sql << "\n" << AllLogText();
  }
}

}  // namespace
}  // namespace quorvel::common::test
