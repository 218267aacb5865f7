// The process server's worker base on the real server: one connection and transaction per
// worker, statement set-up and reuse, and the shutdown that rolls back before closing.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>

#include "common/db/processar.h"
#include "common/db/tests/db_unit_fixture.h"
#include "platform/firebird/error.h"

namespace quorvel::processes {
namespace {

using common::test::DbUnitTest;

// A worker that runs one piece of work handed to it, then waits to be stopped.
class TTrabalhadorTeste : public TProcessar {
 public:
  // The class name passed to the base also ends up in the connection name, as in
  // cnx_ThrTTrabalhadorTeste_001.
  explicit TTrabalhadorTeste(common::TQuorvelLogger& log) : TProcessar("TTrabalhadorTeste", log) {}
  // The thread has to stop here, while this object is still whole: Execute uses the mutex, the
  // condition variable and the work below, which are destroyed before the base destructor runs.
  ~TTrabalhadorTeste() override { StopThread(); }

  // Terminate is called under the mutex so that the worker cannot test its condition, miss the
  // notification and then sleep on.
  void Finalizar() override {
    std::lock_guard lock(mutex_);
    Terminate();
    wake_.notify_all();
  }
  // Runs `work` on the worker's thread and waits for it.
  void RunOnWorker(std::function<void(TTrabalhadorTeste&)> work) {
    // Expects one caller at a time and a worker still in its loop; after Finalizar nobody would
    // take the work and the wait would not end.
    std::unique_lock lock(mutex_);
    work_ = std::move(work);
    wake_.notify_all();
    // Execute empties work_ once the work has returned, so this wait also keeps alive the caller's
    // locals that the work captured by reference.
    wake_.wait(lock, [&] { return !work_; });
  }

  using TProcessar::AbrirTransacao;
  using TProcessar::FConexao;
  using TProcessar::FIBDataBase;
  using TProcessar::LimparConsulta;
  using TProcessar::SetParametrosConexao;
  using TProcessar::SetParametrosConsulta;

  std::unique_ptr<Query> comando;
  std::unique_ptr<DataSet> consulta;

 protected:
  void InicializarVariaveisBD() override {
    // The statement below is built on *FConexao, so the base preparation goes first.
    TProcessar::InicializarVariaveisBD();
    SetParametrosConsulta(comando, *FConexao, "INSERT INTO TAREFA (ID, NOME) VALUES (:ID, :NOME)");
  }
  // With true the variables themselves are emptied, so no statement is left pointing at the
  // transaction and database when those are released.
  void FreeStatements() override {
    LimparConsulta(comando, true);
    LimparConsulta(consulta, true);
  }
  void Execute() override {
    std::unique_lock lock(mutex_);
    while (!Terminated()) {
      // The wait lets go of the mutex, which is how RunOnWorker and Finalizar get in.
      wake_.wait(lock, [&] { return Terminated() || work_; });
      if (work_) {
        // The work runs with the mutex held. It must not call RunOnWorker or Finalizar on its own
        // worker, because the mutex is not recursive and the thread would block on itself.
        work_(*this);
        work_ = nullptr;
        // Caller and worker wait on the same condition variable, so the change is announced to
        // both sides.
        wake_.notify_all();
      }
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::function<void(TTrabalhadorTeste&)> work_;
};

class ProcessarTest : public DbUnitTest {
 protected:
  static void SetUpTestSuite() {
    DatabaseTest::SetUpTestSuite();
    if (HasDatabase())
      Db().Execute("CREATE TABLE TAREFA (ID INTEGER NOT NULL PRIMARY KEY, NOME VARCHAR(30))");
  }

  // Counts in a transaction of its own on main_, so rows that a worker has inserted but not
  // committed are not seen.
  int CountTasks() {
    Transaction t;
    t.AddDatabase(*main_);
    t.Start();
    DataSet q(main_.get(), &t, "SELECT COUNT(*) AS N FROM TAREFA");
    q.Open();
    return q.FieldByName("N").AsInteger();
  }
};

TEST_F(ProcessarTest, EachWorkerHasItsOwnConnectionAndTransaction) {
  auto a = TProcessar::Create<TTrabalhadorTeste>(false, *log_);
  auto b = TProcessar::Create<TTrabalhadorTeste>(false, *log_);
  EXPECT_NE(a->FIBDataBase.get(), b->FIBDataBase.get());
  EXPECT_NE(a->FIBDataBase.get(), main_.get());
  const std::string prefix = "cnx_ThrTTrabalhadorTeste_";
  const std::string name_a = a->FConexao->Name();
  // The name must be the prefix followed by nothing but digits, at least three of them; the number
  // itself depends on how many connections were made before.
  EXPECT_EQ(name_a.rfind(prefix, 0), 0u) << name_a;
  EXPECT_GE(name_a.size(), prefix.size() + 3) << name_a;
  EXPECT_EQ(name_a.find_first_not_of("0123456789", prefix.size()), std::string::npos) << name_a;
  EXPECT_NE(a->FConexao->Name(), b->FConexao->Name());

  // CURRENT_CONNECTION is the server's number for the attachment. Two different numbers prove two
  // real connections, which two different objects alone would not.
  int64_t ids[2] = {};
  TTrabalhadorTeste* workers[2] = {a.get(), b.get()};
  for (int i = 0; i < 2; ++i)
    workers[i]->RunOnWorker([&, i](TTrabalhadorTeste& w) {
      w.AbrirTransacao(w.FConexao.get());
      DataSet q(w.FIBDataBase.get(), w.FConexao.get(),
                "SELECT CURRENT_CONNECTION AS C FROM RDB$DATABASE");
      q.Open();
      ids[i] = q.FieldByName("C").AsInt64();
    });
  EXPECT_NE(ids[0], ids[1]);

  const auto name = a->FConexao->Name();
  // A new connection would take the next counter and change its name, so the unchanged name shows
  // that a filled variable keeps its transaction.
  a->RunOnWorker([](TTrabalhadorTeste& w) { w.SetParametrosConexao(w.FConexao); });
  EXPECT_EQ(a->FConexao->Name(), name);
  EXPECT_TRUE(Logged("TRANSAÇÃO NÃO INICIALIZADA - VERIFICAR"));
}

TEST_F(ProcessarTest, DestroyRollsBackBeforeClosingInOrder) {
  auto w = TProcessar::Create<TTrabalhadorTeste>(false, *log_);
  // The row is inserted and left uncommitted, so the shutdown has a pending change to undo.
  w->RunOnWorker([](TTrabalhadorTeste& w) {
    w.AbrirTransacao(w.FConexao.get());
    w.comando->ParamByName("NOME").SetString("pendente");
    w.comando->ParamByName("ID").SetInteger(1);
    w.comando->ExecQuery();
  });
  w->Finalizar();
  // The statement is already gone when the thread has ended, before the object is destroyed; the
  // DESTROY lines checked below need the reset that follows.
  w->WaitForEnd();
  EXPECT_TRUE(w->Finished());
  EXPECT_FALSE(w->comando);
  w.reset();
  EXPECT_EQ(CountTasks(), 0);

  const std::string text = AllLogText();
  // Each search starts one character after the previous match. The first text is also the
  // beginning of the next four: if the bare line were missing, it would match the FecharTransação
  // line, and the search for that line would then fail.
  size_t at = 0;
  for (const char* line :
       {"* * * * * -> DESTROY", "* * * * * -> DESTROY.FecharTransação",
        "* * * * * -> DESTROY.FecharDataBase", "* * * * * -> DESTROY.LiberarConexao",
        "* * * * * -> DESTROY.LiberarDatabase", "* * * * * <- DESTROY"}) {
    const size_t found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << " missing or out of order in\n" << text;
    at = found + 1;
  }
}

TEST_F(ProcessarTest, StatementsAreReusedAndFailuresEmptyTheVariable) {
  auto w = TProcessar::Create<TTrabalhadorTeste>(false, *log_);
  // An ASSERT in this lambda leaves the lambda alone; the rest of the test still runs.
  w->RunOnWorker([this](TTrabalhadorTeste& w) {
    w.AbrirTransacao(w.FConexao.get());
    // The statement prepared at creation is run three times with new values. The rows stay visible
    // to later queries because these use the same transaction.
    for (int id : {10, 11, 12}) {
      w.comando->ParamByName("ID").SetInteger(id);
      w.comando->ParamByName("NOME").SetString("t" + std::to_string(id));
      w.comando->ExecQuery();
    }
    // an open statement is closed, its parameters cleared and its text replaced in place
    Query* const before = w.comando.get();
    w.SetParametrosConsulta(w.comando, *w.FConexao, "SELECT NOME FROM TAREFA WHERE ID = :ID");
    w.comando->ParamByName("ID").SetInteger(10);
    w.comando->ExecQuery();
    ASSERT_TRUE(w.comando->IsOpen());
    w.SetParametrosConsulta(w.comando, *w.FConexao, "SELECT ID FROM TAREFA WHERE NOME = :NOME");
    EXPECT_EQ(w.comando.get(), before);
    EXPECT_FALSE(w.comando->IsOpen());
    EXPECT_TRUE(w.comando->ParamByName("NOME").IsNull());

    // names and values in any order
    w.SetParametrosConsulta(w.consulta, *w.FConexao,
                            "SELECT COUNT(*) AS N FROM TAREFA WHERE ID >= :DE AND ID <= :ATE",
                            {"ATE", "DE"}, {int64_t{11}, int64_t{10}});
    ASSERT_TRUE(w.consulta && w.consulta->Active());
    // DE is 10 and ATE is 11, so rows 10 and 11 count and 12 does not. Paired in statement order,
    // the range would run from 11 to 10 and give 0.
    EXPECT_EQ(w.consulta->FieldByName("N").AsInteger(), 2);

    // an open that fails empties the variable and names the step
    EXPECT_THROW(w.SetParametrosConsulta(w.consulta, *w.FConexao,
                                         "SELECT ID FROM TABELA_QUE_NAO_EXISTE WHERE ID = :ID",
                                         {"ID"}, {int64_t{1}}),
                 platform::firebird::DatabaseError);
    // The variable held an open data set before this call, so an empty one shows that the failure
    // discards the old object as well.
    EXPECT_FALSE(w.consulta);
    EXPECT_TRUE(Logged("SetParametrosConsulta(Parametros:0).Abrir Query: SELECT ID FROM "
                       "TABELA_QUE_NAO_EXISTE WHERE ID = :ID"))
        << AllLogText();
  });

  // The counters are padded to three digits: 7 becomes 007, while 120 stays as it is.
  w->Debug().TotalExecutando = 7;
  w->Debug().TotalEspera = 120;
  EXPECT_EQ(w->Resumo(), "TTrabalhadorTeste........: 007 [X]; 120 [W]");
}

TEST_F(ProcessarTest, FailingPreparationFailsTheCreationAndFreesTheConnection) {
  // Setting the text does not reach the missing column; preparing it makes the server check the
  // statement while the worker is still being created.
  struct TQuebrado : TTrabalhadorTeste {
    using TTrabalhadorTeste::TTrabalhadorTeste;
    void InicializarVariaveisBD() override {
      TTrabalhadorTeste::InicializarVariaveisBD();
      comando->Prepare();  // the prepared text names a missing column
    }
  };
  Db().Execute("ALTER TABLE TAREFA ADD EXTRA INTEGER");
  Db().Execute("ALTER TABLE TAREFA DROP NOME");
  // The error raised in the preparation reaches the caller of Create with its own type.
  EXPECT_THROW(TProcessar::Create<TQuebrado>(false, *log_), platform::firebird::DatabaseError);
  // The table is shared by the suite, so the column is put back for tests that may run later.
  Db().Execute("ALTER TABLE TAREFA ADD NOME VARCHAR(30)");
  // The closing line of the destructor shows that the half-prepared worker was taken down too.
  EXPECT_TRUE(Logged("* * * * * <- DESTROY"));
}

}  // namespace
}  // namespace quorvel::processes
