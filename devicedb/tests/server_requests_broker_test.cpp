// Other servers' look-ups answered through the real broker from the database: each answer goes
// to the requester under the function name as it was sent, with the request's GUID.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/db/funcoes_comuns_db.h"
#include "common/manager/communication_manager.h"
#include "contracts/runtime/registration.h"
#include "devicedb/requests/server_requests.h"
#include "devicedb/workers/tests/worker_test_support.h"
#include "testing/db/program_fixture.h"
#include "testing/peers/scripted_peer.h"
#include "testing/services.h"

namespace quorvel::devicedb {
namespace {

namespace fb = platform::firebird;
using nlohmann::json;

// The database rows are shared by the suite, while the peer, the manager and the worker are made
// anew for each test. A request is put straight into the worker's queue; its answer makes the real
// trip through the broker to the scripted peer.
class ServerRequestsBrokerTest : public testing::ProgramDatabaseTest {
 protected:
  ServerRequestsBrokerTest() : ProgramDatabaseTest("qv_answers") {}

  // The contracts are registered before anything else and also when there is no database, because
  // TearDownTestSuite always unregisters them.
  static void SetUpTestSuite() {
    contracts::RegisterProgramContracts("devicedb");
    ProgramDatabaseTest::SetUpTestSuite();
    if (!HasDatabase()) return;
    // Several rows are placed to make the checks mean something. V2 is in force in operations 1
    // and 2 with different CRCs, and V3 starts far in the future. AVL2 has no vehicle, and the
    // command parameter for position 2 is inserted before the one for position 1, so insertion
    // order and position order differ.
    for (const char* sql : {
             "INSERT INTO EMPRESAS (CODIGO) VALUES (1)",
             "INSERT INTO OPERACOES (CODIGO, DESCRICAO, CODIGOEMPRESA) VALUES (1, 'Norte', 1)",
             "INSERT INTO OPERACOES (CODIGO, DESCRICAO, CODIGOEMPRESA) VALUES (2, 'Sul', 1)",
             "INSERT INTO MACROS (CODIGO, VERSAO, CRC, CODIGO_OPERACAO, DATAHORA_ATIVACAO) "
             "VALUES (1, 'V1', 1234, 1, '2020-01-01')",
             "INSERT INTO MACROS (CODIGO, VERSAO, CRC, CODIGO_OPERACAO, DATAHORA_ATIVACAO) "
             "VALUES (2, 'V2', 55, 1, '2020-01-01')",
             "INSERT INTO MACROS (CODIGO, VERSAO, CRC, CODIGO_OPERACAO, DATAHORA_ATIVACAO) "
             "VALUES (3, 'V2', 66, 2, '2020-01-01')",
             "INSERT INTO MACROS (CODIGO, VERSAO, CRC, CODIGO_OPERACAO, DATAHORA_ATIVACAO) "
             "VALUES (4, 'V3', 77, 1, '2099-01-01')",
             "INSERT INTO COMANDOS_PLANOVIAGEM (CODIGO, CODIGOCOMANDODISPOSITIVO, PARAMETROS) "
             "VALUES (1, 77, 'PARADA;1;2')",
             "INSERT INTO COMANDOS_RESPOSTAS VALUES (1, 77, 2, 'abcdefgh')",
             "INSERT INTO COMANDOS_RESPOSTAS VALUES (2, 77, 1, '12345678')",
             "INSERT INTO COMANDOS_RESPOSTAS VALUES (3, 77, 3, 'xyz')",
             "INSERT INTO TECNOLOGIAS (CODIGO, IDENTIFICADOR) VALUES (1, '10')",
             "INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA) VALUES (1, '00', 1)",
             "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) VALUES (10, 'AVL1', 1)",
             "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) VALUES (11, 'AVL2', 1)",
             "INSERT INTO VEICULOS (CODIGO, PLACA, MARCA, MODELO, COR, ANO_FABRICACAO) "
             "VALUES (500, 'ABC1234', 'Volvo', 'FH', 'Azul', 2020)",
             "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO) VALUES (1, 500, 10)",
             "INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA) VALUES (2, '11', 1)",
             "INSERT INTO DISPOSITIVOS_COMANDOS (CODIGO, DESCRICAO, IDENTIFICADOR, TIMEOUT_RECONEXAO, "
             "RESPOSTACOMANDO, CODIGOTIPODISPOSITIVO) VALUES (1, 'Arvore', '296', '00:10:00', 'EMC', 2)",
             "INSERT INTO DISPOSITIVOS_COMANDOS_PARAM (CODIGO, CODIGODISPOSITIVOCOMANDO, POSICAO, ESCALA, "
             "ARREDONDAMENTO, TAMANHOBYTES, TIPO_CAMPO, VALORFIXO) VALUES (1, 1, 2, '1', 'P', 1, 'B', '7')",
             "INSERT INTO DISPOSITIVOS_COMANDOS_PARAM (CODIGO, CODIGODISPOSITIVOCOMANDO, POSICAO, ESCALA, "
             "ARREDONDAMENTO, TAMANHOBYTES, TIPO_CAMPO, VALORFIXO) VALUES (2, 1, 1, '1', 'T', 2, 'W', '5')",
         })
      Db().Execute(sql);
  }

  static void TearDownTestSuite() {
    ProgramDatabaseTest::TearDownTestSuite();
    contracts::UnregisterProgramContracts("devicedb");
  }

  // The pieces are built in the order they depend on each other: broker, peer, manager, notifier,
  // worker.
  void SetUp() override {
    ProgramDatabaseTest::SetUp();
    // A fatal failure in the base class returns from its own SetUp only, so this one has to check
    // and stop by itself.
    if (HasFatalFailure()) return;
    testing::RequireBroker();
    const auto ep = testing::BrokerEndpoint();
    // Unique names keep runs that share a broker from reading each other's messages.
    own_name_ = testing::UniqueName("Tarnwell");
    // The peer is there before the worker exists, so no answer can be sent before someone listens.
    peer_ = std::make_unique<testing::ScriptedPeer>(ep.host, ep.port, testing::UniqueName("Teclado"),
                                                    testing::UniqueName("TecladoVelmira"));
    manager_ = std::make_unique<common::CommunicationManager>(
        platform::RealClock(), common::NewBrokerThreadFactory(platform::RealClock()));
    common::StartParameters start;
    start.Aplicacao = "Tarnwell";
    start.Identificador = own_name_;
    start.IP = ep.host;
    start.Porta = ep.port;
    start.LogEscritor = std::make_shared<common::TQuorvelLogger>();
    start.LogEscritor->SetDiretorio("Logs\\ActiveMQ\\Escritor\\");
    manager_->IniciarGerenciamentoComunicacao(start);
    // Without a writer the answers could not leave, and the tests would fail later with nothing
    // but missing frames.
    ASSERT_TRUE(manager_->HasWriter());
    collector_ = std::make_unique<CollectorNotifier>(*manager_, log_, connection_mutex_);

    WorkerEnvironment environment;
    environment.main_log = &log_;
    environment.make_database = [] { return std::make_unique<fb::Database>(Db().Settings()); };
    // The 2 is the number of lanes, which the last check of the query test relies on.
    worker_ = TProcessar::Create<TProcessarRequisicaoServidores>(environment, 0, *manager_,
                                                                 *collector_, ServerRequestOptions{2});
  }

  // The worker ends first because it holds references to the manager and the notifier. The manager
  // is tested for null since SetUp may have stopped before creating it.
  void TearDown() override {
    worker_.reset();
    if (manager_) manager_->TerminarGerenciamentoComunicacao();
    manager_.reset();
    collector_.reset();
    peer_.reset();
    ProgramDatabaseTest::TearDown();
  }

  // Hands a request over as the dispatcher would and waits for the answer under `function`
  // whose body holds `mark` (its GUID).
  std::optional<platform::StompFrame> Ask(const std::string& function, const json& body,
                                         const std::string& mark) {
    // A refused request is reported here as a failure, but the wait below still runs and then
    // comes back empty.
    EXPECT_TRUE(worker_->AdicionarRequisicao(
        {function, peer_->name(), peer_->topic(), "", body.dump(), "ID:" + mark}));
    // The answer must come from this test's server, under the function name spelled as it was
    // asked, and hold the mark in quotes. The quotes make it a whole JSON string, so "g-1" would
    // not match "g-10".
    return peer_->WaitFor([&](const platform::StompFrame& f) {
      return f.Header("Sender") == own_name_ && f.Header("Funcao") == function &&
             f.body.find("\"" + mark + "\"") != std::string::npos;
    });
  }

  std::string own_name_;
  std::unique_ptr<testing::ScriptedPeer> peer_;
  std::unique_ptr<common::CommunicationManager> manager_;
  std::unique_ptr<CollectorNotifier> collector_;
  std::shared_ptr<TProcessarRequisicaoServidores> worker_;
};

// The function name is sent in three spellings, which must all be understood and returned
// unchanged. An unknown version and one not yet in force both give 0.
TEST_F(ServerRequestsBrokerTest, MacroVersionInForceAnswersItsCrcToTheRequester) {
  struct Case {
    std::string function, version, guid;
    int64_t crc;
  } cases[] = {
      {"ChecarCRCMacro", "V1", "g-1", 1234},
      {"checarcrcmacro", "V2", "g-2", -55},  // two operations have it in force
      {"CHECARCRCMACRO", "V3", "g-3", 0},    // activated only in the future
      {"ChecarCRCMacro", "V9", "g-4", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // The GUID travels inside the returned parameter.
    const auto frame = Ask(c.function, {{"GUID", c.guid}, {"Versao", c.version}}, c.guid);
    ASSERT_TRUE(frame);
    // Answered to the requester alone, unlike the query answer in the next test.
    EXPECT_EQ(frame->Header("Receiver"), peer_->name());
    const json m = json::parse(frame->body)["Mensagem"];
    EXPECT_EQ(m["Nome"], c.function);
    EXPECT_EQ(m["GUID"], c.guid);
    EXPECT_EQ(m["Valor"], std::to_string(c.crc));  // a variant travels as text
  }
  // The ambiguous version is also reported in the log, naming the operation.
  EXPECT_NE(test::ReadLogs(ProgramPath() / "Logs", "").find(
                "****** <ChecarCRCMacro> OPERAÇÃO[1 - Norte] POSSUI MAIS DE UMA MACRO EM VIGENCIA VERSAO V2! ******"),
            std::string::npos);
}

// Sends one message-data request, two vehicle requests and four query requests, so the connection
// count at the end has seven answers behind it.
TEST_F(ServerRequestsBrokerTest, MessageDataVehicleAndQueriesAreAnsweredWithTheirGuid) {
  // This request has no GUID, so the expected data text itself serves as the mark.
  const auto data = Ask("getDadosMensagem", {{"CodigoComandoDispositivo", 77}}, "PARADA;1;2");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->Header("Receiver"), peer_->name());
  // OffSet is the total length of the stored replies for command 77: 8 + 8 + 3 = 19.
  EXPECT_EQ(json::parse(data->body)["Mensagem"],
            (json{{"CodigoComandoDispositivo", 77}, {"Dados", "PARADA;1;2"}, {"OffSet", 19}}));

  // AVL2 is a known device without a vehicle. It is still answered, with empty fields, so the
  // requester is not left waiting.
  for (const auto& [serial, plate] : {std::pair{"AVL1", "ABC1234"}, std::pair{"AVL2", ""}}) {
    const std::string guid = std::string("v-") + serial;
    const auto vehicle = Ask("identificaVeiculoMobile",
                             {{"GUID", guid}, {"NumeroSerie", serial}, {"NumeroSerieMobile", "M1"},
                              {"IdentificadorDispositivo", "00"}, {"IdentificadorTecnologia", "10"}},
                             guid);
    ASSERT_TRUE(vehicle) << serial;
    EXPECT_EQ(vehicle->Header("Receiver"), peer_->name());
    const json v = json::parse(vehicle->body)["DadosVeiculoVelmira"];
    EXPECT_EQ(v["Placa"], plate);
    // The year is a number in the table but travels as text, which allows it to be empty.
    EXPECT_EQ(v["Ano"], std::string(plate).empty() ? "" : "2020");
  }

  // Named queries only: the statement is this server's, the values are bound.
  auto named = [](const std::string& name, json names, json values, const std::string& sql = "") {
    return json{{"NomeTabela", name},
                {"SQL", sql},
                {"ListaNomeParametros", std::move(names)},
                {"ListaValorParametros", std::move(values)}};
  };
  // The value is the type's IDENTIFICADOR '11', not its CODIGO, which is 2.
  const json command = named("ConQryMacros2_EnviarComando", {"CODIGOTIPODISPOSITIVO"}, {"11"});
  const json tree = named("ConQryMacros2_EnviarArvore", {"VERSAO", "CRC"}, {"V1", 1234});
  const json visibility = named("ConQryMacros2_EnviarVisibilidade", {"VERSAO", "CRC"}, {"V1", 1234});
  // The name in lower case and the parameters in reverse order: neither may matter, so the names
  // have to be matched and not the positions.
  const json rules = named("conqrymacros2_enviarvisibilidaderegras", {"CRC", "VERSAO"}, {1234, "V1"});
  const auto rows = Ask("GerarQrysEnvioMacros",
                        {{"GUID", "q-1"}, {"Parametros", {command, tree, visibility, rules}}}, "q-1");
  ASSERT_TRUE(rows) << test::ReadLogs(ProgramPath() / "Logs", "");
  EXPECT_FALSE(rows->HasHeader("Receiver"));  // every reader of the topic takes it
  const json result = json::parse(rows->body)["Result"];
  // One result for each query, also where the tables hold no matching rows.
  ASSERT_EQ(result.size(), 4u) << test::ReadLogs(ProgramPath() / "Logs", "");
  EXPECT_EQ(result[0]["NomeQuery"], "ConQryMacros2_EnviarComando");
  const std::string xml = result[0]["XML"];
  // The 5 belongs to position 1 and was inserted second, so finding it first shows that the rows
  // are sorted by position.
  const size_t first = xml.find("VALORFIXO=\"5\"");
  const size_t second = xml.find("VALORFIXO=\"7\"");
  ASSERT_NE(first, std::string::npos) << xml;
  ASSERT_NE(second, std::string::npos) << xml;
  EXPECT_LT(first, second);  // in parameter order
  EXPECT_NE(xml.find("IDENTIFICADOR=\"296\""), std::string::npos) << xml;
  // A text column is as wide as its field is declared, whatever its values; a number has no width.
  for (const char* field : {R"(<FIELD attrname="IDENTIFICADOR" fieldtype="string" WIDTH="10"/>)",
                            R"(<FIELD attrname="DESCRICAO" fieldtype="string" WIDTH="100"/>)",
                            R"(<FIELD attrname="CODIGOCOMANDO" fieldtype="i8"/>)"})
    EXPECT_NE(xml.find(field), std::string::npos) << field << "\n" << xml;

  // Anything else is refused with its log line, and the whole answer is the empty list: a name
  // that is not on the list, a statement text, parameters that are not the statement's.
  const json refusals[] = {
      named("Placas", {"CODIGO"}, {500}),
      named("ConQryMacros2_EnviarComando", {"CODIGOTIPODISPOSITIVO"}, {"11"},
            "SELECT PLACA FROM VEICULOS"),
      named("ConQryMacros2_EnviarComando", {"CODIGO"}, {"11"}),
  };
  int n = 0;
  // Each refused query travels behind the valid command query. An empty Result therefore shows
  // that one refusal drops the good query's rows as well.
  for (const json& refused_query : refusals) {
    // A new GUID for each round keeps Ask from accepting the answer of an earlier one.
    const std::string guid = "q-r" + std::to_string(++n);
    const auto refused =
        Ask("GerarQrysEnvioMacros", {{"GUID", guid}, {"Parametros", {command, refused_query}}}, guid);
    ASSERT_TRUE(refused);
    EXPECT_EQ(json::parse(refused->body)["Result"], json::array()) << refused_query;
  }
  const std::string logs = test::ReadLogs(ProgramPath() / "Logs", "");
  EXPECT_NE(logs.find("Consulta recusada [Placas]: não é uma consulta conhecida"), std::string::npos);
  EXPECT_NE(logs.find("o pedido traz texto SQL, que não é executado"), std::string::npos);
  // Read over a connection of its own, apart from the worker's. The vehicle table must be just as
  // the setup left it, with its single row.
  fb::Database db(Db().Settings());
  fb::Transaction t;
  t.AddDatabase(db);
  t.Start();
  fb::DataSet q(&db, &t, "SELECT COUNT(*) FROM VEICULOS");
  q.Open();
  EXPECT_EQ(q.Fields(0).AsInteger(), 1);
  q.Close();
  t.Commit();
  // Two lanes, each with one attachment, however many requests they answered.
  EXPECT_LE(worker_->ConnectionsOpened(), 2);
}

}  // namespace
}  // namespace quorvel::devicedb
