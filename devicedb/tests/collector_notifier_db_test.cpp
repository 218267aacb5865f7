// Collector events stored in the process server's buffer with one key block per call and
// announced with their keys, also when storing fails.
#include <gtest/gtest.h>

#include "common/db/funcoes_comuns_db.h"
#include "devicedb/requests/collector_notifier.h"
#include "devicedb/workers/tests/worker_test_support.h"
#include "testing/broker/recording_broker.h"
#include "platform/process/program_path.h"
#include "testing/db/program_fixture.h"

namespace quorvel::devicedb {
namespace {

namespace fb = platform::firebird;

// Runs CollectorNotifier against a Firebird test database and a RecordingBroker that keeps the
// messages instead of sending them. A test sets the table and the key generator to a known state,
// may hand over the buffer connection, makes events and calls NotificarEventosColetor. It then
// compares three results: the keys written back into the caller's list, the rows that StoredRows
// reads, and the messages held by the broker. Without WithConnection the collector has nowhere to
// store, which is itself one of the tested cases.
class CollectorNotifierDbTest : public testing::ProgramDatabaseTest {
 protected:
  CollectorNotifierDbTest() : ProgramDatabaseTest("qv_coletor") {}
  // The buffer connection was created from connection_, so the collector lets go of it before the
  // base fixture tears down what lies underneath.
  void TearDown() override {
    collector_.ReleaseBufferConnection();
    ProgramDatabaseTest::TearDown();
  }
  void WithConnection() {
    collector_.SetBufferConnection(common::CriarConexao("ConexaoBuffer", connection_.get()));
  }
  // Codigo starts at -1, so a test can tell whether a key was assigned. The other fields follow
  // the index: event 2 gets vehicle 102, "M2" and 10:02. The index is also the minute, so n must
  // stay at 60 or below.
  static ListaNotificacaoColetor MakeEvents(int n) {
    ListaNotificacaoColetor events;
    for (int i = 0; i < n; ++i) {
      events.Add();
      events[i].Codigo = -1;
      events[i].CodigoVeiculo = 100 + i;
      events[i].Matricula = "M" + std::to_string(i);
      events[i].DataHora = platform::TDateTime::FromParts({2026, 12, 14, 10, i, 0, 0});
    }
    return events;
  }
  // Reads through a connection and transaction of its own, so rows that the collector has not
  // committed do not show up here.
  std::vector<std::pair<int, int>> StoredRows() {
    fb::Database db(Db().Settings());
    fb::Transaction t;
    t.AddDatabase(db);
    t.Start();
    fb::DataSet q(&db, &t, "SELECT CODIGO, CODIGOVEICULO FROM TABELAS_BUFFER_PROCESSOS ORDER BY CODIGO");
    q.Open();
    std::vector<std::pair<int, int>> r;
    for (; !q.Eof(); q.Next())
      r.emplace_back(q.FieldByName("CODIGO").AsInteger(), q.FieldByName("CODIGOVEICULO").AsInteger());
    t.Commit();
    return r;
  }

  // Declared before collector_, which is constructed with it and therefore has to be destroyed
  // first.
  testing::RecordingBroker broker_;
  CollectorNotifier collector_{broker_, log_, connection_mutex_};
};

TEST_F(CollectorNotifierDbTest, EventsTakeOneKeyBlockAndTheMessageCarriesTheirKeys) {
  Db().Execute("DELETE FROM TABELAS_BUFFER_PROCESSOS");
  // The next key drawn after 100 is 101, so three events must get 101 to 103.
  Db().Execute("SET GENERATOR GEN_TABELAS_BUFFER_PROCESSOS TO 100");
  WithConnection();
  auto events = MakeEvents(3);
  collector_.NotificarEventosColetor(events);
  EXPECT_EQ(events[0].Codigo, 101);
  EXPECT_EQ(events[2].Codigo, 103);
  EXPECT_EQ(StoredRows(), (std::vector<std::pair<int, int>>{{101, 100}, {102, 101}, {103, 102}}));
  const auto sent = broker_.Messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].topic, "ServidorProcessos");
  EXPECT_EQ(sent[0].function, "NotificarEventosColetor");
  // The items as the contract writes them, with their new keys and dates as day numbers.
  EXPECT_EQ(sent[0].body.rfind("{\"Mensagem\":[{\"Codigo\":101,\"CodigoCampo\":0,", 0), 0u)
      << sent[0].body;
  EXPECT_NE(sent[0].body.find("\"Codigo\":103,"), std::string::npos);
  EXPECT_NE(sent[0].body.find("\"Matricula\":\"M2\""), std::string::npos);
  // MakeEvents leaves Status alone, so this is how an untouched item is written.
  EXPECT_NE(sent[0].body.find("\"Status\":\"0\""), std::string::npos) << sent[0].body;
}

TEST_F(CollectorNotifierDbTest, WithoutEventsOrWithoutTheBufferConnectionOnlyTheMessageGoes) {
  Db().Execute("DELETE FROM TABELAS_BUFFER_PROCESSOS");
  auto events = MakeEvents(2);
  collector_.NotificarEventosColetor(events);  // no "ConexaoBuffer" yet
  EXPECT_EQ(events[0].Codigo, -1);
  WithConnection();
  ListaNotificacaoColetor empty_list;
  collector_.NotificarEventosColetor(empty_list);
  // Covers both calls: the first had no connection and the second had no events.
  EXPECT_TRUE(StoredRows().empty());
  const auto sent = broker_.Messages();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].body, "{\"Mensagem\":[]}");
}

TEST_F(CollectorNotifierDbTest, AFailedStoreIsRolledBackLoggedAndStillAnnounced) {
  Db().Execute("DELETE FROM TABELAS_BUFFER_PROCESSOS");
  Db().Execute("SET GENERATOR GEN_TABELAS_BUFFER_PROCESSOS TO 200");
  WithConnection();
  auto events = MakeEvents(3);
  events[1].Matricula = std::string(80, 'x');  // longer than the column
  collector_.NotificarEventosColetor(events);
  EXPECT_TRUE(StoredRows().empty());
  // The second event received its key before its insert failed. The rollback removes the first row
  // but leaves both keys in the list.
  EXPECT_EQ(events[0].Codigo, 201);
  EXPECT_EQ(events[1].Codigo, 202);
  EXPECT_EQ(events[2].Codigo, -1);  // not reached: keeps the key it came with
  EXPECT_EQ(broker_.Messages().size(), 1u);
  EXPECT_NE(test::ReadLogs(ProgramPath() / "Logs", "log_").find("Erro em (NotificarEventosColetor)"),
            std::string::npos);
  // The next call works on the same transaction.
  auto others = MakeEvents(1);
  collector_.NotificarEventosColetor(others);
  EXPECT_EQ(StoredRows().size(), 1u);
}

}  // namespace
}  // namespace quorvel::devicedb
