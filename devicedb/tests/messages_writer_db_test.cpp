// Terminal messages stored with the vehicle, plan, driver and operator of the time, and reported
// only once their rows are committed; those taken while the database server is away are stored
// once it is back.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <tuple>

#include "devicedb/workers/tests/worker_test_support.h"
#include "devicedb/writers/messages_writer.h"
#include "platform/process/program_path.h"
#include "testing/db/private_database_server.h"
#include "testing/db/program_fixture.h"
#include "testing/wait.h"

namespace quorvel::devicedb {
namespace {

namespace fb = platform::firebird;
namespace sd = contracts::ServidorDataBase_Intf;

// The worker runs on its own thread and hands each stored message to a callback, which fills the
// vectors below. Tests add messages, wait on the number of reports or passes, and then compare the
// table with what was reported.
class MessagesWriterDbTest : public testing::ProgramDatabaseTest {
 protected:
  MessagesWriterDbTest() : ProgramDatabaseTest("qv_mensagens") {}

  void SetUp() override {
    ProgramDatabaseTest::SetUp();
    // Each test starts from empty tables, so row counts need no offset. Tables that hold codes of
    // others are emptied before the tables those codes point to.
    for (const char* table : {"MENSAGENS", "PLANOS", "PARCEIROS", "USUARIOS",
                              "VEICULOS_DISPOSITIVOS", "DISPOSITIVOS", "VEICULOS",
                              "TIPOS_DISPOSITIVOS", "TECNOLOGIAS"})
      Db().Execute(std::string("DELETE FROM ") + table);
    Db().Execute("INSERT INTO TECNOLOGIAS (CODIGO, IDENTIFICADOR) VALUES (1, '10')");
    Db().Execute("INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA) "
                 "VALUES (5, '10', 1)");
    // T1: vehicle 1 with plan 50 and driver 7; T2: vehicle 2 without a plan; T3: link removed.
    for (int v : {1, 2, 3}) {
      Db().Execute(fmt::format("INSERT INTO VEICULOS (CODIGO) VALUES ({})", v));
      Db().Execute(fmt::format("INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, "
                               "CODIGOTIPODISPOSITIVO) VALUES ({0}, 'T{1}', 5)", 100 + v, v));
      // The link takes the vehicle's number as its own code: v = 3 gives link 3 between vehicle 3
      // and device 103, with REMOVIDO 'T'.
      Db().Execute(fmt::format("INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, "
                               "CODIGODISPOSITIVO, REMOVIDO) VALUES ({0}, {0}, {1}, '{2}')",
                               v, 100 + v, v == 3 ? 'T' : 'F'));
    }
    Db().Execute("INSERT INTO PARCEIROS VALUES (7, 'Motorista Sete')");
    // Vehicle 1 has two plans, and its messages are expected to carry plan 50 with driver 7, not
    // this one with driver 8.
    Db().Execute("INSERT INTO PLANOS VALUES (49, 1, 3, 8)");
    Db().Execute("INSERT INTO PLANOS VALUES (50, 1, 2, 7)");
    Db().Execute("INSERT INTO USUARIOS (CODIGO, NOME) VALUES (9, 'Operador Nove')");
  }
  void TearDown() override {
    // The worker's callbacks point into this fixture and its log, so it is let go before the base
    // takes those down.
    worker_.reset();
    ProgramDatabaseTest::TearDown();
  }

  // The worker's connection on `settings` (a reconnecting one, as the program's), else on the
  // suite's database.
  void Start(std::optional<fb::ConnectionSettings> settings = std::nullopt) {
    // The worker's own log file goes to the same folder under the prefix "TProcessarMensagens_",
    // where the last test looks for it.
    log_.SetDiretorio("Logs/Tarnwell/");
    log_.SetPrefixo("LogServidorDB_");
    WorkerEnvironment a;
    a.main_log = &log_;
    // The settings are captured by value because the worker may call this after Start() has
    // returned.
    a.make_database = [this, settings] {
      auto db = std::make_unique<fb::Database>(settings ? *settings : Db().Settings());
      // The outage test depends on this: nobody but the connection itself restores it when the
      // server is back.
      db->SetAutoReconnect(true);
      return db;
    };
    worker_ = TProcessar::Create<TProcessarMensagens>(
        std::move(a), 0, [this](const TProcessarMensagens::TMensagem& m) {
          // The row is committed before the message is reported.
          reported_rows_at_report_.push_back(RowCount());
          {
            std::lock_guard lock(mutex_);
            reported_.push_back(m);
          }
          // Called after the mutex is released, so a hook that blocks the pass does not also block
          // a test that reads reported_.
          if (on_report_) on_report_();
          return true;
        });
    // Returns once the worker has finished a first pass, so a test knows that the thread is
    // running before it adds messages.
    ASSERT_TRUE(test::WaitFor([&] { return worker_->Passes() >= 1; }));
  }
  int RowCount() {
    // A new connection and transaction for each call, so the count cannot include rows the worker
    // has written but not yet committed.
    fb::Database db(Db().Settings());
    fb::Transaction t;
    t.AddDatabase(db);
    t.Start();
    fb::DataSet q(&db, &t, "SELECT COUNT(*) AS N FROM MENSAGENS");
    q.Open();
    const int n = q.FieldByName("N").AsInteger();
    t.Commit();
    return n;
  }
  using Row = std::tuple<int, std::optional<int>, std::optional<int>, std::optional<std::string>,
                         std::optional<int>, std::optional<std::string>, std::string>;
  std::vector<Row> Rows() {
    fb::Database db(Db().Settings());
    fb::Transaction t;
    t.AddDatabase(db);
    t.Start();
    fb::DataSet q(&db, &t,
                  "SELECT CODIGOVEICULO, CODIGOPLANOVIAGEM, CODIGOMOTORISTA, NOME_MOTORISTA, "
                  "CODIGOUSUARIO, NOME_OPERADOR, RESULTADO FROM MENSAGENS ORDER BY CODIGO");
    q.Open();
    std::vector<Row> rows;
    // Null is kept apart from 0 and from an empty text, because the writer stores both: user 0
    // gives a null code, a missing operator name gives an empty one.
    auto integer = [&](const char* name) -> std::optional<int> {
      const auto& f = q.FieldByName(name);
      return f.IsNull() ? std::nullopt : std::optional<int>(f.AsInteger());
    };
    auto text = [&](const char* name) -> std::optional<std::string> {
      const auto& f = q.FieldByName(name);
      return f.IsNull() ? std::nullopt : std::optional<std::string>(f.AsString());
    };
    for (; !q.Eof(); q.Next())
      rows.emplace_back(q.FieldByName("CODIGOVEICULO").AsInteger(), integer("CODIGOPLANOVIAGEM"),
                        integer("CODIGOMOTORISTA"), text("NOME_MOTORISTA"),
                        integer("CODIGOUSUARIO"), text("NOME_OPERADOR"),
                        q.FieldByName("RESULTADO").AsString());
    t.Commit();
    return rows;
  }

  std::mutex mutex_;
  std::vector<TProcessarMensagens::TMensagem> reported_;
  std::vector<int> reported_rows_at_report_;
  std::shared_ptr<TProcessarMensagens> worker_;
  std::function<void()> on_report_;  // runs inside the pass that reports
};

// User 0 is stored as a null code and name, while the unknown user 33 keeps its code and gets an
// empty name. A terminal without a live link to a vehicle leaves neither a row nor a report.
TEST_F(MessagesWriterDbTest, MessagesAreStoredWithTheirVehiclePlanDriverAndOperator) {
  Start();
  struct Case {
    std::string serial;
    int64_t user;
    std::string result;
    std::optional<Row> row;
    sd::ResultadoPendencia reported;
  };
  using R = sd::ResultadoPendencia;
  const std::vector<Case> cases = {
      {"T1", 9, "S", Row{1, 50, 7, "Motorista Sete", 9, "Operador Nove", "S"}, R::rpSucesso},
      {"T1", 0, "C", Row{1, 50, 7, "Motorista Sete", {}, {}, "C"}, R::rpCancelada},
      {"T2", 33, "F", Row{2, {}, {}, {}, 33, "", "F"}, R::rpFalha},  // unknown user
      {"T3", 9, "S", std::nullopt, R::rpSucesso},                  // link removed
      {"T9", 9, "S", std::nullopt, R::rpSucesso},                  // no such terminal
      {"T2", 0, "X", Row{2, {}, {}, {}, {}, {}, "X"}, R::rpDesconectado},
  };
  std::vector<Row> expected;
  std::vector<std::tuple<int, int, std::string, int, R>> expected_reports;
  for (const auto& c : cases) {
    worker_->AdicionarMensagemHistorico({c.serial, "10", c.user, "Central", "texto " + c.serial,
                                         c.result});
    // Six messages are sent and four are expected: T3 and T9 have no row and must not show up in
    // the reports either.
    if (c.row) {
      expected.push_back(*c.row);
      // The report has no nulls, so what is null in the row is expected as 0 or an empty text: the
      // message of user 33 is reported as vehicle 2, plan 0, no name, driver 0.
      expected_reports.emplace_back(std::get<0>(*c.row), std::get<1>(*c.row).value_or(0),
                                    std::get<5>(*c.row).value_or(""),
                                    std::get<2>(*c.row).value_or(0), c.reported);
    }
  }
  // The last message sent is one that is stored, so a wrong report for T3 or T9 would come before
  // it and spoil the comparison.
  ASSERT_TRUE(test::WaitFor([&] {
    std::lock_guard lock(mutex_);
    return reported_.size() >= expected.size();
  }));
  EXPECT_EQ(Rows(), expected);
  std::lock_guard lock(mutex_);
  std::vector<std::tuple<int, int, std::string, int, R>> reports;
  for (const auto& m : reported_) {
    // The user's code goes to the row but not to the report: even the message of user 9 is
    // reported with 0.
    EXPECT_EQ(m.CodigoUsuario, 0);
    reports.emplace_back(m.CodigoVeiculo, m.CodigoPlanoViagem, m.NomeOperador, m.CodigoMotorista,
                         m.Resultado);
  }
  EXPECT_EQ(reports, expected_reports);
  // The messages may be stored over more than one pass; each is reported only once its row and
  // those before it are committed.
  for (std::size_t i = 0; i < reported_rows_at_report_.size(); ++i)
    EXPECT_GE(reported_rows_at_report_[i], static_cast<int>(i) + 1) << "report " << i;
}

TEST_F(MessagesWriterDbTest, AMessageThatFailsToStoreIsDroppedAloneAndNotReported) {
  Start();
  worker_->AdicionarMensagemHistorico({"T1", "10", 0, "Central", "antes", "S"});
  // The 80-character value makes the insert fail. It stands between two good messages to show that
  // neither the earlier nor the later one is lost with it.
  worker_->AdicionarMensagemHistorico({"T1", "10", 0, std::string(80, 'o'), "longa", "S"});
  worker_->AdicionarMensagemHistorico({"T2", "10", 0, "Central", "depois", "S"});
  ASSERT_TRUE(test::WaitFor([&] {
    std::lock_guard lock(mutex_);
    return reported_.size() >= 2;
  }));
  EXPECT_EQ(RowCount(), 2);
  std::lock_guard lock(mutex_);
  ASSERT_EQ(reported_.size(), 2u);
  EXPECT_EQ(reported_[0].Mensagem, "antes");
  EXPECT_EQ(reported_[1].Mensagem, "depois");
}

TEST_F(MessagesWriterDbTest, MessagesTakenWhileTheDatabaseServerIsAwayAreStoredOnceItIsBack) {
  // This test stops and kills its server, so it uses a private one and leaves the suite's database
  // alone.
  testing::PrivateDatabaseServer server;
  server.Start();
  auto database = server.CreateDatabase("qvmessages");
  for (const char* sql : {
           "INSERT INTO TECNOLOGIAS (CODIGO, IDENTIFICADOR) VALUES (1, '10')",
           "INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA) VALUES "
           "(5, '10', 1)",
           "INSERT INTO VEICULOS (CODIGO) VALUES (1)",
           "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) VALUES "
           "(101, 'T1', 5)",
           "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO) VALUES "
           "(1, 1, 101)",
       })
    database->Execute(sql);
  Start(database->Settings());
  const auto reported = [&] {
    std::lock_guard lock(mutex_);
    return reported_.size();
  };
  std::size_t sent = 0;
  // Each text is the running number of the message, which lets the final query tell a lost message
  // from one stored twice.
  const auto send = [&] {
    worker_->AdicionarMensagemHistorico({"T1", "10", 0, "Central", std::to_string(++sent), "S"});
  };
  send();
  // The first message proves that the worker has a working connection before it is taken away.
  ASSERT_TRUE(test::WaitFor([&] { return reported() == 1; }));
  // Covers an orderly stop and then a kill on the same worker, so the second round also shows that
  // it recovered fully from the first. The number sent goes from 1 to 3 to 5.
  for (const bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "killed" : "stopped");
    if (kill)
      server.Kill();
    else
      server.Stop();
    send();
    send();
    // Lets the worker make more passes while the server is away, at least 3 in the first round and
    // 5 in the second, before the server returns.
    ASSERT_TRUE(test::WaitFor([&] { return worker_->Passes() >= static_cast<int>(sent); }));
    server.Start();
    // Nothing new arrives: the writer takes up the waiting messages by itself.
    EXPECT_TRUE(testing::WaitUntil([&] { return reported() == sent; }, std::chrono::seconds(60),
                                   std::chrono::milliseconds(50)));
  }
  // Asked through the private database, because RowCount() looks at the suite's. Five rows with
  // five different texts mean that nothing was lost or stored twice.
  EXPECT_EQ(database->Text("SELECT COUNT(*) FROM MENSAGENS"), std::to_string(sent));
  EXPECT_EQ(database->Text("SELECT COUNT(DISTINCT MENSAGEM) FROM MENSAGENS"), std::to_string(sent));
  // The worker and then this connection go before the server, which ends with the scope.
  worker_.reset();
  database.reset();
}

// Messages taken while a pass works are left for the next one; the stop comes first, so only the
// stop's own pass can store them.
TEST_F(MessagesWriterDbTest, MessagesTakenBeforeTheStopAreStoredAndReportedOnceBeforeTheWorkerEnds) {
  std::promise<void> in_pass;
  std::promise<void> release;
  auto released = release.get_future().share();
  bool first = true;
  // Set before Start() because the worker's thread reads it without a lock. Just the first report
  // blocks; a second set_value() on the same promise would throw.
  on_report_ = [&] {
    if (!std::exchange(first, false)) return;
    in_pass.set_value();
    released.wait();
  };
  Start();
  worker_->AdicionarMensagemHistorico({"T1", "10", 0, "Central", "0", "S"});
  // From here the worker is held inside the pass that reports "0", so the next three messages must
  // wait.
  in_pass.get_future().wait();
  for (int i = 1; i <= 3; ++i)
    worker_->AdicionarMensagemHistorico({"T2", "10", 0, "Central", std::to_string(i), "S"});
  // The stop is requested while the pass is still held; releasing first would let an ordinary pass
  // take the three messages.
  worker_->Finalizar();
  release.set_value();
  // After the join no more reports can come, so the exact lists can be compared without waiting.
  worker_->Join();
  EXPECT_EQ(RowCount(), 4);
  std::lock_guard lock(mutex_);
  std::vector<std::string> texts;
  for (const auto& m : reported_) texts.push_back(m.Mensagem);
  EXPECT_EQ(texts, (std::vector<std::string>{"0", "1", "2", "3"}));
}

TEST_F(MessagesWriterDbTest, MessagesThatCannotBeStoredAtTheStopAreEachNamedInTheLog) {
  auto settings = Db().Settings();
  settings.database_name = "127.0.0.1/1:/nowhere.fdb";  // nothing listens there
  Start(settings);
  worker_->AdicionarMensagemHistorico({"T1", "10", 0, "Central", "um", "S"});
  worker_->AdicionarMensagemHistorico({"T2", "10", 0, "Central", "dois", "S"});
  // Two passes show that failing to connect neither ends the worker nor stops its loop, and the
  // messages are still held when the stop comes.
  ASSERT_TRUE(test::WaitFor([&] { return worker_->Passes() >= 2; }));
  worker_->Finalizar();
  // The log is read after the thread has ended, so the lines written during the stop are in it.
  worker_->Join();
  const std::string log =
      test::ReadLogs(ProgramPath() / "Logs" / "Tarnwell", "TProcessarMensagens_");
  EXPECT_NE(log.find("Mensagem de T1 não armazenada: um"), std::string::npos) << log;
  EXPECT_NE(log.find("Mensagem de T2 não armazenada: dois"), std::string::npos);
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(reported_.empty());
}

}  // namespace
}  // namespace quorvel::devicedb
