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

class ColetorDbTest : public testing::ProgramDatabaseTest {
 protected:
  ColetorDbTest() : ProgramDatabaseTest("qv_coletor") {}
  void TearDown() override {
    coletor_.LiberarConexaoBuffer();
    ProgramDatabaseTest::TearDown();
  }
  void ComConexao() { coletor_.DefinirConexaoBuffer(common::CriarConexao("ConexaoBuffer", connection_.get())); }
  static ListaNotificacaoColetor Eventos(int n) {
    ListaNotificacaoColetor eventos;
    for (int i = 0; i < n; ++i) {
      eventos.Add();
      eventos[i].Codigo = -1;
      eventos[i].CodigoVeiculo = 100 + i;
      eventos[i].Matricula = "M" + std::to_string(i);
      eventos[i].DataHora = platform::TDateTime::FromParts({2026, 12, 14, 10, i, 0, 0});
    }
    return eventos;
  }
  std::vector<std::pair<int, int>> Linhas() {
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

  testing::RecordingBroker broker_;
  NotificadorColetor coletor_{broker_, log_, connection_mutex_};
};

TEST_F(ColetorDbTest, EventsTakeOneKeyBlockAndTheMessageCarriesTheirKeys) {
  Db().Execute("DELETE FROM TABELAS_BUFFER_PROCESSOS");
  Db().Execute("SET GENERATOR GEN_TABELAS_BUFFER_PROCESSOS TO 100");
  ComConexao();
  auto eventos = Eventos(3);
  coletor_.NotificarEventosColetor(eventos);
  EXPECT_EQ(eventos[0].Codigo, 101);
  EXPECT_EQ(eventos[2].Codigo, 103);
  EXPECT_EQ(Linhas(), (std::vector<std::pair<int, int>>{{101, 100}, {102, 101}, {103, 102}}));
  const auto envios = broker_.Messages();
  ASSERT_EQ(envios.size(), 1u);
  EXPECT_EQ(envios[0].topic, "ServidorProcessos");
  EXPECT_EQ(envios[0].function, "NotificarEventosColetor");
  // The items as the contract writes them, with their new keys and dates as day numbers.
  EXPECT_EQ(envios[0].body.rfind("{\"Mensagem\":[{\"Codigo\":101,\"CodigoCampo\":0,", 0), 0u)
      << envios[0].body;
  EXPECT_NE(envios[0].body.find("\"Codigo\":103,"), std::string::npos);
  EXPECT_NE(envios[0].body.find("\"Matricula\":\"M2\""), std::string::npos);
  EXPECT_NE(envios[0].body.find("\"Status\":\"0\""), std::string::npos) << envios[0].body;
}

TEST_F(ColetorDbTest, WithoutEventsOrWithoutTheBufferConnectionOnlyTheMessageGoes) {
  Db().Execute("DELETE FROM TABELAS_BUFFER_PROCESSOS");
  auto eventos = Eventos(2);
  coletor_.NotificarEventosColetor(eventos);  // no "ConexaoBuffer" yet
  EXPECT_EQ(eventos[0].Codigo, -1);
  ComConexao();
  ListaNotificacaoColetor vazia;
  coletor_.NotificarEventosColetor(vazia);
  EXPECT_TRUE(Linhas().empty());
  const auto envios = broker_.Messages();
  ASSERT_EQ(envios.size(), 2u);
  EXPECT_EQ(envios[1].body, "{\"Mensagem\":[]}");
}

TEST_F(ColetorDbTest, AFailedStoreIsRolledBackLoggedAndStillAnnounced) {
  Db().Execute("DELETE FROM TABELAS_BUFFER_PROCESSOS");
  Db().Execute("SET GENERATOR GEN_TABELAS_BUFFER_PROCESSOS TO 200");
  ComConexao();
  auto eventos = Eventos(3);
  eventos[1].Matricula = std::string(80, 'x');  // longer than the column
  coletor_.NotificarEventosColetor(eventos);
  EXPECT_TRUE(Linhas().empty());
  EXPECT_EQ(eventos[0].Codigo, 201);
  EXPECT_EQ(eventos[1].Codigo, 202);
  EXPECT_EQ(eventos[2].Codigo, -1);  // not reached: keeps the key it came with
  EXPECT_EQ(broker_.Messages().size(), 1u);
  EXPECT_NE(test::ReadLogs(ProgramPath() / "Logs", "log_").find("Erro em (NotificarEventosColetor)"),
            std::string::npos);
  // The next call works on the same transaction.
  auto outros = Eventos(1);
  coletor_.NotificarEventosColetor(outros);
  EXPECT_EQ(Linhas().size(), 1u);
}

}  // namespace
}  // namespace quorvel::devicedb
