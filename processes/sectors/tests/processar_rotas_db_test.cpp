// The route thread against the real schema: due routes are named and released with geocoding
// off and on (answers come back through ProcessarRespostaMapLink, as the dispatcher hands them),
// an unanswered point leaves its name empty, and route versions are activated on their date.
#include "processes/sectors/processar_rotas.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <functional>
#include <regex>

#include "common/db/funcoes_comuns_db.h"
#include "platform/clock/clock.h"
#include "platform/firebird/query.h"
#include "platform/firebird/transaction.h"
#include "testing/broker/recording_broker.h"
#include "testing/db/program_fixture.h"
#include "testing/wait.h"

namespace quorvel::processes::sectors {
namespace {

namespace fb = platform::firebird;

// Records every request and answers an address request at once, as "DBClient" would, with the
// street `rua` gives for the point (none: no answer).
class AnsweringBroker final : public common::BrokerLink {
 public:
  using Rua = std::function<std::optional<std::string>(double lat, double lon)>;
  explicit AnsweringBroker(Rua rua) : rua_(std::move(rua)) {}

  void EnviarMensagemServidores(const std::string& destinatario, const std::string& topico,
                                const std::string& funcao, const std::string& mensagem) override {
    recorded.EnviarMensagemServidores(destinatario, topico, funcao, mensagem);
    static const std::regex kLat(R"re("Lat"\s*:\s*(-?[0-9.eE+-]+))re");
    static const std::regex kLon(R"re("Lon"\s*:\s*(-?[0-9.eE+-]+))re");
    std::smatch lat, lon;
    ASSERT_TRUE(std::regex_search(mensagem, lat, kLat)) << mensagem;
    ASSERT_TRUE(std::regex_search(mensagem, lon, kLon)) << mensagem;
    if (auto rua = rua_(std::stod(lat[1]), std::stod(lon[1]))) {
      TEndereco endereco;
      endereco.Endereco = *rua;
      routes->ProcessarRespostaMapLink(endereco);
    }
  }
  bool GerenciamentoIniciado() override { return true; }
  bool HasWriter() const override { return true; }
  std::optional<common::ReaderStatistics> Statistics() const override { return std::nullopt; }

  testing::RecordingBroker recorded;
  RouteWork* routes = nullptr;

 private:
  Rua rua_;
};

struct Trecho {
  int codigo, sequencia, pt_inicio, pt_fim;
};

class RoutesDbTest : public testing::ProgramDatabaseTest {
 protected:
  RoutesDbTest() : ProgramDatabaseTest("qv_mistrel_routes", "mistrel") {}
  void SetUp() override {
    ProgramDatabaseTest::SetUp();
    for (const char* table : {"ROTAS_PONTOS_TMP", "ROTAS_TRECHOS_TMP", "ROTAS_TEMP",
                              "SETORES_ROTAS", "SETORES", "MACROSETORES", "EMPRESAS"})
      Db().Execute(std::string("DELETE FROM ") + table);
    Db().Execute("INSERT INTO EMPRESAS (CODIGO, DESCRICAO) VALUES (1, 'Empresa')");
    Db().Execute("INSERT INTO MACROSETORES (CODIGO, CODIGOEMPRESA) VALUES (2, 1)");
    Db().Execute("INSERT INTO SETORES (CODIGO, CODIGOMACROSETOR) VALUES (3, 2)");
  }
  void TearDown() override {
    routes_.reset();
    ProgramDatabaseTest::TearDown();
  }

  // A route of sector 3 scheduled `dias` days from now, its points (micro-degrees, sequence
  // from 1) and its stretches.
  void Rota(int codigo, int dias, const std::vector<std::pair<int, int>>& pontos,
            const std::vector<Trecho>& trechos) {
    Db().Execute(fmt::format(
        "INSERT INTO ROTAS_TEMP (CODIGO, DESCRICAO, CODIGOSETOR, AGUARDANDO_PROCESSAMENTO, "
        "AGENDAMENTO_GEOCODE) VALUES ({}, 'Rota', 3, 'T', DATEADD({} DAY TO CURRENT_TIMESTAMP))",
        codigo, dias));
    for (std::size_t i = 0; i < pontos.size(); ++i)
      Db().Execute(fmt::format(
          "INSERT INTO ROTAS_PONTOS_TMP (CODIGO, CODIGO_ROTA_TMP, SEQUENCIA, LATITUDE, LONGITUDE) "
          "VALUES ({}, {}, {}, {}, {})",
          codigo * 100 + static_cast<int>(i), codigo, i + 1, pontos[i].first, pontos[i].second));
    for (const Trecho& t : trechos)
      Db().Execute(fmt::format(
          "INSERT INTO ROTAS_TRECHOS_TMP (CODIGO, CODIGO_ROTA_TMP, SEQUENCIA, PT_INICIO, PT_FIM) "
          "VALUES ({}, {}, {}, {}, {})",
          t.codigo, codigo, t.sequencia, t.pt_inicio, t.pt_fim));
  }

  void Start(bool geocode, common::BrokerLink* broker,
             platform::Milliseconds espera = std::chrono::seconds(30)) {
    Start(geocode, broker, nullptr, espera);
  }
  void Start(bool geocode, AnsweringBroker& broker,
             platform::Milliseconds espera = std::chrono::seconds(30)) {
    Start(geocode, &broker, &broker, espera);
  }
  void Start(bool geocode, common::BrokerLink* broker, AnsweringBroker* answering,
             platform::Milliseconds espera) {
    TProcessarRotas::Wiring w;
    w.clock = &platform::RealClock();
    w.log = &log_;
    w.broker = broker;
    w.database = [] { return common::CriarDatabase(); };
    w.geocode = geocode;
    w.espera = espera;
    routes_ = std::make_unique<TProcessarRotas>(std::move(w));
    if (answering) answering->routes = routes_.get();
    routes_->Start();
    routes_->AcordarThread();
  }

  // The first column of each row, as text ("<null>" for null).
  std::vector<std::string> Column(const std::string& sql) {
    auto t = common::CriarConexao("Verificar", connection_.get());
    t->Start();
    std::vector<std::string> out;
    {
      fb::DataSet q(nullptr, t.get(), sql);
      q.Open();
      while (!q.Eof()) {
        const fb::Field f = q.Fields(0);
        out.push_back(f.IsNull() ? "<null>" : f.AsString());
        q.Next();
      }
    }
    t->Commit();
    return out;
  }

  bool Liberada(int codigo) {
    return Column(fmt::format("SELECT AGUARDANDO_PROCESSAMENTO || PROCESSANDO_GEOCODE || "
                              "COALESCE(AGENDAMENTO_GEOCODE, 'nula') FROM ROTAS_TEMP "
                              "WHERE CODIGO = {}",
                              codigo)) == std::vector<std::string>{"FFnula"};
  }

  // RUA|TRANSVERSAL_INICIO|TRANSVERSAL_FIM|POSSUI_GEOCODE of the route's stretches in order.
  std::vector<std::string> Nomes(int codigo) {
    return Column(fmt::format(
        "SELECT COALESCE(RUA, '<null>') || '|' || COALESCE(TRANSVERSAL_INICIO, '<null>') || '|' "
        "|| COALESCE(TRANSVERSAL_FIM, '<null>') || '|' || POSSUI_GEOCODE FROM ROTAS_TRECHOS_TMP "
        "WHERE CODIGO_ROTA_TMP = {} ORDER BY SEQUENCIA",
        codigo));
  }

  std::unique_ptr<TProcessarRotas> routes_;
};

TEST_F(RoutesDbTest, WithGeocodingOffEveryStretchIsSavedUnnamedAndTheRouteReleased) {
  Rota(1, -1, {{-23000000, -46000000}, {-23001000, -46000000}, {-23002000, -46001000}},
       {{11, 1, 1, 2}, {12, 2, 2, 3}});
  Rota(2, 1, {{-23000000, -46000000}, {-23001000, -46000000}}, {{21, 1, 1, 2}});
  testing::RecordingBroker broker;
  Start(false, &broker);

  ASSERT_TRUE(testing::WaitUntil([&] { return Liberada(1); }));
  EXPECT_EQ(Nomes(1), (std::vector<std::string>{"|||T", "|||T"}));
  EXPECT_TRUE(broker.Messages().empty());
  // Not yet due: untouched.
  EXPECT_FALSE(Liberada(2));
  EXPECT_EQ(Nomes(2), std::vector<std::string>{"<null>|<null>|<null>|F"});
}

// Two stretches along a meridian (the first stored from point 0), answered by where the point
// lies: on the meridian the main street; beside it the cross streets.
TEST_F(RoutesDbTest, WithGeocodingOnTheStretchesAreNamedFromTheAnswers) {
  Rota(1, -1,
       {{-23000000, -46000000}, {-23001000, -46000000}, {-23002000, -46000000},
        {-23003000, -46000000}},
       {{11, 1, 0, 2}, {12, 2, 2, 3}});
  AnsweringBroker broker([](double lat, double lon) -> std::optional<std::string> {
    if (std::fabs(lon + 46) < 1e-7) return "rua principal";
    if (std::fabs(lat + 23.000) < 0.0005) return "rua principal";  // beside the first point
    if (std::fabs(lat + 23.002) < 0.0005) return lat < -23.002 ? "rua principal" : "travessa um";
    return "avenida dois";
  });
  Start(true, broker);

  ASSERT_TRUE(testing::WaitUntil([&] { return Liberada(1); }));
  EXPECT_EQ(Nomes(1), (std::vector<std::string>{
                          // Both points beside the route's start answer its own street.
                          "RUA PRINCIPAL||TRAVESSA UM|T",
                          // The same street goes on: it starts at the previous end.
                          "RUA PRINCIPAL|TRAVESSA UM|AVENIDA DOIS|T",
                      }));
  const auto pedidos = broker.recorded.MessagesOf("BuscarEnderecoObjeto");
  // Two streets, two points beside the first end, one beside the second, two beside the start.
  EXPECT_EQ(pedidos.size(), 7u);
  for (const auto& m : pedidos) EXPECT_EQ(m.topic, "DBClient");
}

TEST_F(RoutesDbTest, AnUnansweredPointLeavesItsNameEmptyAndTheRouteIsStillSaved) {
  Rota(1, -1, {{-23000000, -46000000}, {-23001000, -46000000}}, {{11, 1, 1, 2}});
  AnsweringBroker broker([](double, double lon) -> std::optional<std::string> {
    if (std::fabs(lon + 46) < 1e-7) return std::nullopt;  // the street is never answered
    return "travessa";
  });
  Start(true, broker, std::chrono::milliseconds(50));

  ASSERT_TRUE(testing::WaitUntil([&] { return Liberada(1); }));
  EXPECT_EQ(Nomes(1), std::vector<std::string>{"|TRAVESSA|TRAVESSA|T"});
}

TEST_F(RoutesDbTest, RouteVersionsAreActivatedOnlyOnceTheirDateHasCome) {
  Db().Execute(
      "INSERT INTO SETORES_ROTAS (CODIGO, CODIGOSETOR, PROCESSADO, ATIVO, DATA_ATIVACAO) VALUES "
      "(1, 3, 'F', 'F', DATEADD(-1 DAY TO CURRENT_TIMESTAMP))");
  Db().Execute(
      "INSERT INTO SETORES_ROTAS (CODIGO, CODIGOSETOR, PROCESSADO, ATIVO, DATA_ATIVACAO) VALUES "
      "(2, 3, 'F', 'F', DATEADD(1 DAY TO CURRENT_TIMESTAMP))");
  Db().Execute(
      "INSERT INTO SETORES_ROTAS (CODIGO, CODIGOSETOR, PROCESSADO, ATIVO, DATA_ATIVACAO) VALUES "
      "(3, 3, 'T', 'T', DATEADD(-2 DAY TO CURRENT_TIMESTAMP))");
  Start(false, nullptr);

  auto estado = [&] {
    return Column("SELECT CODIGO || PROCESSADO || ATIVO FROM SETORES_ROTAS ORDER BY CODIGO");
  };
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return estado() == std::vector<std::string>{"1TT", "2FF", "3TT"}; }))
      << fmt::format("{}", fmt::join(estado(), ","));
}

}  // namespace
}  // namespace quorvel::processes::sectors
