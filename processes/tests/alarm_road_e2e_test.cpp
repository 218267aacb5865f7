// The main road of an alarm with the real programs, broker and database: a device server's
// "InserirBaixaAlarmes" to corvane becomes a row of ALARMES_TEMPOREAL and a "NovosAlarmes" to the
// process server; mistrel turns it into a raw alarm, validates it against the rules it loaded,
// stores it with its dynamic information and reports it to "DBClient".
#ifdef QV_CORVANE_BINARY

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/firebird/query.h"
#include "platform/firebird/transaction.h"
#include "processes/tests/process_test_support.h"
#include "testing/db/test_database.h"
#include "testing/peers/scripted_peer.h"
#include "testing/program_process.h"
#include "testing/services.h"
#include "testing/stomp/private_broker.h"
#include "testing/wait.h"

namespace quorvel::processes {
namespace {

namespace fs = std::filesystem;

class AlarmRoadE2eTest : public testing::DatabaseTest {
 protected:
  static void SetUpTestSuite() {
    DatabaseTest::SetUpTestSuite();
    if (!HasDatabase()) return;
    for (const char* sql : {
             // What corvane needs to store the device's alarms.
             "INSERT INTO TECNOLOGIAS (CODIGO, IDENTIFICADOR) VALUES (1, '10')",
             "INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA, RASTREADOR) "
             "VALUES (1, '00', 1, 'T')",
             "INSERT INTO TIPOS_DISPOSITIVOS_CG (CODIGO, CODIGOTIPO_DISPOSITIVO, IDENTIFICAO) "
             "VALUES (1, 1, '$51')",
             "INSERT INTO CG_GERAL (CODIGO) VALUES (1)",
             "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO, "
             "HODOMETROCALIBRADO) VALUES (1, 'S1', 1, 'T')",
             "INSERT INTO DISPOSITIVOS_INFO_ALARMES (CODIGODISPOSITIVO, ULTIMO_PACOTE_ALARME) "
             "VALUES (1, 0)",
             "INSERT INTO EMPRESAS (CODIGO, DESCRICAO) VALUES (1, 'Empresa')",
             "INSERT INTO VEICULOS (CODIGO, CODIGO_GRUPO_CG, PLACA, CODIGOEMPRESA, IDENTIFICADOR) "
             "VALUES (1, 1, 'QVE2E01', 1, 'V1')",
             "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO) VALUES "
             "(1, 1, 1)",
             // One operation whose alarm profile raises device event 5 for the operator.
             "INSERT INTO OPERACOES (CODIGO, DESCRICAO, CODIGOEMPRESA) VALUES (1, 'Op 1', 1)",
             "INSERT INTO OPERACOES_TECNOLOGIA (CODIGO, CODIGOOPERACOES) VALUES (11, 1)",
             "INSERT INTO ALARMES (CODIGO, DESCRICAO, CODIGOOPERACOES) VALUES (5, 'Perfil', 11)",
             "INSERT INTO GRUPOSCONTROLE_VEICULOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, "
             "CODIGOOPERACOES, CODIGOALARMES, CODIGOGRUPOCONTROLE) VALUES (40, 1, 1, 11, 5, 1)",
             "INSERT INTO RASTREAMENTO_PERIODICO (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, "
             "DATAHORA, LATITUDE, LONGITUDE) VALUES (50, 1, 1, '2026-12-17 09:00:00', -23550520, "
             "-46633309)",
             "INSERT INTO VEICULOSDISPOSITIVOS_PERIODICO VALUES (1, 50)",
             "INSERT INTO DISPOSITIVOS_EVENTOS (CODIGO, IDENTIFICADOR, DESCRICAO, "
             "CODIGOTIPODISPOSITIVO) VALUES (60, '05', 'Pânico', 1)",
             "INSERT INTO TIPOSUSUARIOS_EVENTOS (CODIGOOPERACOES, CODIGODISPOSITIVOEVENTO) VALUES "
             "(11, 60)",
             "INSERT INTO ALARMES_EVENTOS (CODIGO, CODIGOALARME, CODIGOEVENTO, ALARME, "
             "DESCRICAO_USUARIO) VALUES (700, 5, 60, 1, 'Botão de pânico')",
         })
      Db().Execute(sql);
  }

  static std::string Text(const std::string& sql) {
    platform::firebird::Database connection(Db().Settings());
    connection.Connect();
    auto transaction = testing::ReadCommittedTransaction(connection);
    transaction->Start();
    platform::firebird::DataSet query(nullptr, transaction.get(), sql);
    query.Open();
    std::string value = query.Eof() ? "<none>" : query.Fields(0).AsString();
    query.Close();
    transaction->Commit();
    transaction.reset();
    connection.Disconnect();
    return value;
  }

  static std::unique_ptr<testing::ProgramProcess> Start(const testing::PrivateBroker& broker,
                                                        const testing::TempFolder& folder,
                                                        const char* binary,
                                                        const std::string& program,
                                                        const std::string& identity) {
    auto process = std::make_unique<testing::ProgramProcess>(folder.path(), binary, program);
    process->WriteFile(program + ".dat",
                       fmt::format("[Interface]\nPortaConsole=0\n[Log]\nLevel=stDebug\n"
                                   "[ActiveMQ]\nIP={}\nPorta={}\nIdentificador={}\n",
                                   broker.host(), broker.port(), identity));
    process->WriteFile(program + ".con", Db().ConnectionText() + "\n");
    EXPECT_TRUE(process->Run());
    return process;
  }
};

TEST_F(AlarmRoadE2eTest, ADeviceAlarmThroughCorvaneIsStoredAndReportedByMistrel) {
  // A broker of the test's own: the device server's topic is a fixed name.
  testing::PrivateBroker broker;
  broker.Start();
  testing::TempFolder corvane_folder("qv_alarm_road_corvane");
  testing::TempFolder mistrel_folder("qv_alarm_road_mistrel");
  testing::ScriptedPeer dbclient(broker.host(), broker.port(), "DBClient", "DBClient");
  auto mistrel = Start(broker, mistrel_folder, QV_MISTREL_BINARY,
                       testing::UniqueName("mistrel_road"), "ServidorProcessos");
  auto corvane = Start(broker, corvane_folder, QV_CORVANE_BINARY,
                       testing::UniqueName("corvane_road"), "Tarnwell");

  // A device server's packet: one panic event with two dynamic information texts.
  const double gmt = 46373.5;
  const std::string packet = fmt::format(
      R"({{"NumeroSerie":"S1","Tecnologia":"10","IdentificadorDispositivo":"00",)"
      R"("ListaAlarmes":[{{"DataHora":{},"DataHoraGMT":{},"Evento":5,"Hodometro":"1000",)"
      R"("Horimetro":"","Informacoes_Dinamicas":["45","x"],"Latitude":-23550520,)"
      R"("Longitude":-46633309,"Motorista":"","Nivel_Celular":0,"Precisao_GPS":9,)"
      R"("Serial_Sincronizacao":1,"Sincronizador_Evento":0,"Velocidade":40}}],)"
      R"("InformacaoAdicional":"","TipoBaixa":false}})",
      gmt - 0.125, gmt);
  testing::ScriptedPeer device_server(broker.host(), broker.port(), "AvlVelmira", "AvlVelmira");
  ASSERT_TRUE(testing::WaitUntil([&] { return corvane->Count("Gerenciamento ActiveMQ Ok") > 0; },
                                 std::chrono::seconds(90), std::chrono::milliseconds(100)))
      << corvane->Tail();
  ASSERT_TRUE(testing::WaitUntil([&] { return mistrel->Count("Gerenciamento ActiveMQ Ok") > 0; },
                                 std::chrono::seconds(90), std::chrono::milliseconds(100)))
      << mistrel->Tail();
  device_server.Send({"Tarnwell", "InserirBaixaAlarmes", "", packet});
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return Text("SELECT COUNT(*) FROM ALARMES_TEMPOREAL") == "1"; },
      std::chrono::seconds(60), std::chrono::milliseconds(200)))
      << [&] {
           const std::string log = test::ReadLogs(corvane_folder.path() / "Logs", "");
           return log.substr(log.size() > 5000 ? log.size() - 5000 : 0);
         }();

  const auto report = dbclient.WaitFor(
      [](const platform::StompFrame& f) {
        return f.Header("Funcao") == "InformarNovosAlarmes" &&
               f.body.find("QVE2E01") != std::string::npos;
      },
      60000);
  ASSERT_TRUE(report) << [&] {
    const std::string log = test::ReadLogs(mistrel_folder.path() / "Logs", "LogAlarmes_");
    return log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
  }() << "\nraw alarms: " << Text("SELECT COUNT(*) FROM VEICULOS_ALARMES_TEMP") << "; read: "
                      << Text("SELECT COUNT(*) FROM ALARMES_TEMPOREAL_LIDOS") << "; event: "
                      << Text("SELECT IDENTIFICADOR_EVENTO FROM ALARMES_TEMPOREAL");
  EXPECT_NE(report->body.find("Botão de pânico"), std::string::npos) << report->body;
  EXPECT_EQ(Text("SELECT COUNT(*) FROM VEICULOS_ALARMES WHERE CODIGOVEICULO = 1 AND "
                 "CODIGOALARMEEVENTO = 700 AND CODIGOAVL = 1"),
            "1");
  EXPECT_EQ(Text("SELECT COUNT(*) FROM VEICULOS_ALARMES_INF_DIN"), "2");
  EXPECT_EQ(Text("SELECT COUNT(*) FROM VEICULOS_ALARMES_TEMP"), "0");
  EXPECT_EQ(mistrel->Stop(), 0);
  EXPECT_EQ(corvane->Stop(), 0);
}

}  // namespace
}  // namespace quorvel::processes

#endif  // QV_CORVANE_BINARY
