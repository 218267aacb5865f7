// The worker base's database work: its own connection (closed when the worker ends), its
// transaction made once, and prepared queries with parameters by name.
#include <gtest/gtest.h>

#include "common/db/funcoes_comuns_db.h"
#include "devicedb/workers/processar.h"
#include "devicedb/workers/tests/worker_test_support.h"
#include "platform/process/program_path.h"
#include "testing/db/program_fixture.h"

namespace quorvel::devicedb {
namespace {

namespace fb = platform::firebird;

// Runs the whole database scenario in one pass on the worker's thread and leaves what it saw in
// public fields. The test reads those plain fields from its own thread only after it sees `done`,
// so everything must be stored before that flag.
class DatabaseWorker : public TProcessar {
 public:
  explicit DatabaseWorker(WorkerEnvironment a) : TProcessar(std::move(a), "TDatabaseWorker") {}
  // The thread is stopped and joined here, not left to the base, because the pass uses this
  // class's fields and overrides, which are gone once this destructor has finished.
  ~DatabaseWorker() override {
    Finalizar();
    Join();
  }
  std::atomic<bool> done{false};
  std::string missing_error;
  bool query_empty_after_error = false;
  std::vector<std::string> serials;
  bool connected_in_pass = false;
  int extended_total = -1;
  bool same_extended = false;
  // The test calls this object after the thread has ended, so it has to outlive the pass. The two
  // transaction pointers below are only compared as addresses, since FreeResources destroys what
  // they point to.
  fb::Database* database = nullptr;
  fb::Transaction* first = nullptr;
  fb::Transaction* after_second = nullptr;

 protected:
  void Processar() override {
    database = FIBDataBase();
    SetParametrosConexao(transaction_);
    first = transaction_.get();
    SetParametrosConexao(transaction_);  // logs and keeps the first
    after_second = transaction_.get();
    AbrirTransacao(*transaction_);
    connected_in_pass = database->Connected();
    const std::string sql =
        "SELECT NUMERO_SERIE FROM DISPOSITIVOS WHERE CODIGOTIPODISPOSITIVO = :TIPO "
        "AND APAGADO = :APAGADO ORDER BY NUMERO_SERIE";
    // The text has two parameters and only TIPO is given, so the call is expected to throw.
    // Catching it here lets the pass go on and build the same query properly.
    try {
      SetParametrosConsulta(query_, *transaction_, sql, {"TIPO"}, {fb::Value(int64_t{1})});
    } catch (const std::exception& e) {
      missing_error = e.what();
      query_empty_after_error = query_ == nullptr;
    }
    // Names are matched by name, in any order.
    SetParametrosConsulta(query_, *transaction_, sql, {"APAGADO", "TIPO"},
                          {fb::Value(std::string("F")), fb::Value(int64_t{1})});
    for (; !query_->Eof(); query_->Next())
      serials.push_back(query_->FieldByName("NUMERO_SERIE").AsString());
    LimparConsulta(query_.get());
    // The extended data set: made once, closed before it takes new text while open.
    SetParametrosConsulta(extended_, *transaction_, "SELECT COUNT(*) AS N FROM DISPOSITIVOS");
    extended_->Open();
    // The address is taken while the set is open; comparing it after the second call shows whether
    // the object was reused or replaced.
    fb::ExtendedDataSet* first_extended = extended_.get();
    SetParametrosConsulta(extended_, *transaction_,
                          "SELECT COUNT(*) AS N FROM DISPOSITIVOS WHERE APAGADO = 'F'");
    extended_->Open();
    extended_total = extended_->FieldByName("N").AsInteger();
    same_extended = extended_.get() == first_extended;
    LimparConsulta(extended_.get());
    transaction_->Commit();
    // Set last: the atomic store is what makes the plain fields above visible to the waiting test.
    done = true;
  }
  void FreeResources() override {
    // Both data sets were set up on the transaction, so they are released before it.
    query_.reset();
    extended_.reset();
    transaction_.reset();
  }

 private:
  std::unique_ptr<fb::Transaction> transaction_;
  std::unique_ptr<fb::DataSet> query_;
  std::unique_ptr<fb::ExtendedDataSet> extended_;
};

class ProcessarDbTest : public testing::ProgramDatabaseTest {
 protected:
  ProcessarDbTest() : ProgramDatabaseTest("qv_processar_db") {}
};

// B2 is inserted before A1, so the expected order can only come from the sort, and C3 is marked
// deleted, so it must not appear.
TEST_F(ProcessarDbTest, AWorkerUsesItsOwnConnectionAndClosesItWhenItEnds) {
  Db().Execute("INSERT INTO TECNOLOGIAS (CODIGO, IDENTIFICADOR) VALUES (1, '10')");
  Db().Execute("INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA) VALUES (1, '00', 1)");
  Db().Execute("INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) VALUES (1, 'B2', 1)");
  Db().Execute("INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) VALUES (2, 'A1', 1)");
  Db().Execute("INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO, APAGADO) VALUES (3, 'C3', 1, 'T')");

  log_.SetDiretorio("Logs/Tarnwell/");
  log_.SetPrefixo("LogServidorDB_");
  WorkerEnvironment a;
  a.main_log = &log_;
  a.make_database = [&] { return std::make_unique<fb::Database>(Db().Settings()); };
  {
    auto w = TProcessar::Create<DatabaseWorker>(std::move(a), 0);
    // Also stops waiting when the worker ends early, so a failed pass is reported by the next
    // assertion and not by a long timeout.
    ASSERT_TRUE(test::WaitFor([&] { return w->done.load() || w->Ended(); }));
    ASSERT_TRUE(w->done);
    EXPECT_TRUE(w->connected_in_pass);
    EXPECT_EQ(w->serials, (std::vector<std::string>{"A1", "B2"}));
    EXPECT_EQ(w->first, w->after_second);
    // Three rows exist and one is deleted: the first text would count 3, so 2 proves that the
    // second text ran.
    EXPECT_EQ(w->extended_total, 2);
    EXPECT_TRUE(w->same_extended);
    EXPECT_TRUE(w->query_empty_after_error);
    EXPECT_FALSE(w->missing_error.empty());
    const std::string log = test::ReadLogs(ProgramPath() / "Logs" / "Tarnwell", "TDatabaseWorker_");
    EXPECT_NE(log.find("TRANSAÇÃO NÃO INICIALIZADA - VERIFICAR"), std::string::npos) << log;
    EXPECT_NE(log.find("Erro em (SetParametrosConsulta(Parametros:0)."), std::string::npos) << log;

    // Joining first guarantees that the thread's closing work is over before the connection is
    // checked. The destructor repeats both calls, so they must bear being made twice.
    w->Finalizar();
    w->Join();
    EXPECT_FALSE(w->database->Connected());
  }
}

}  // namespace
}  // namespace quorvel::devicedb
