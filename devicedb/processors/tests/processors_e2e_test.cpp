// The real corvane binary on the real broker and a fresh database: device-data requests
// published on "Tarnwell" reach their processors, leave their rows, and a connection report
// reaches the "DBClient" peer as a vehicle status.
#include <gtest/gtest.h>

#include "devicedb/tests/corvane_e2e_support.h"
#include "testing/peers/scripted_peer.h"
#include "testing/program_process.h"
#include "testing/services.h"

namespace quorvel::devicedb {
namespace {

using ProcessorsE2eTest = test::CorvaneDatabaseTest;

// One peer plays the device server and publishes requests; the other listens as DBClient. The
// program under test sits between them, and the test checks its effects in the database and on the
// broker.
TEST_F(ProcessorsE2eTest, RequestsOnTheBrokerLeaveTheirRowsAndStatuses) {
  testing::RequireBroker();
  const testing::StompEndpoint broker = testing::BrokerEndpoint();
  // The unique name goes into the program's settings and into each request. The status check
  // compares the Sender header with it, so frames from other runs on the same broker are not
  // mistaken for this one's.
  const std::string name = testing::UniqueName("ProcessorsE2e");
  testing::ScriptedPeer device_server(broker.host, broker.port, "TunelVelmira", "TunelVelmira");
  // Connected before the program starts, so it is already listening when the status is published.
  testing::ScriptedPeer dbclient(broker.host, broker.port, "DBClient", "DBClient");

  testing::TempFolder folder("qv_processors_e2e");
  const std::string program = testing::UniqueName("corvane_processors");
  testing::ProgramProcess corvane(folder.path(), QV_CORVANE_BINARY, program);
  // The settings must be on disk before Run. The four switches turn on the APC, RFID, Mifare and
  // Teclado processing.
  WriteBrokerSettings(corvane, folder.path(), program, broker, name,
                      "APC=T\nRFID=T\nMifare=T\nTeclado=T\n");
  // Inserted before the program starts, so it finds them when it first loads its vehicles. Three
  // values set up the checks below: last APC packet 41, CONECTADO 'F', and HODOMETROCALIBRADO 'T',
  // which makes the odometer count in metres.
  for (const char* sql : {
           "INSERT INTO TECNOLOGIAS (CODIGO, IDENTIFICADOR) VALUES (1, '10')",
           "INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA, RASTREADOR) "
           "VALUES (1, '00', 1, 'T')",
           "INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA) VALUES (2, "
           "'28', 1)",
           "INSERT INTO TIPOS_DISPOSITIVOS_CG (CODIGO, CODIGOTIPO_DISPOSITIVO, IDENTIFICAO) VALUES "
           "(1, 1, '$51')",
           "INSERT INTO CG_GERAL (CODIGO) VALUES (1)",
           "INSERT INTO VEICULOS (CODIGO, CODIGO_GRUPO_CG) VALUES (1, 1)",
           "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO, CONECTADO, "
           "HODOMETROCALIBRADO) VALUES (1, 'U1', 1, 'F', 'T')",
           "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) VALUES (11, "
           "'P1', 2)",
           "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, "
           "CODIGOAVLS) VALUES (1, 1, 1, 0)",
           "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, "
           "CODIGOAVLS) VALUES (11, 1, 11, 1)",
           "INSERT INTO DISPOSITIVOS_INFO_APC (CODIGODISPOSITIVO, ULTIMO_PACOTE_APC) VALUES (1, "
           "41)",
           "INSERT INTO VEICULOS_CG_CRC (CODIGO_VEICULO, DISPOSITIVO_IDENTIFICADOR, CRC) VALUES "
           "(1, '28', 100)",
       })
    Db().Execute(sql);
  ASSERT_TRUE(corvane.Run("saida.txt"));
  // Reads the log anew at each call, so it serves both the polling and the failure messages.
  const auto log = [&] { return test::MainLog(folder.path()); };
  // Requests are held back until the program reports that its broker connection is up.
  ASSERT_TRUE(test::WaitFor([&] {
    return log().find("Gerenciamento ActiveMQ Ok") != std::string::npos;
  })) << log();

  // A passenger-counter packet in sequence, with two doors.
  device_server.Send(
      {"Tarnwell", "APCInserirEventos", name,
       R"({"NumeroSerie":"U1","Tecnologia":"10","IdentificadorDispositivo":"28",)"
       R"("TipoBaixa":false,"InformacaoAdicional":"","ListaEventos":[)"
       R"({"Serial_Sincronizacao":42,"DataHora":46000.5,"DataHoraGMT":46000.625,)"
       R"("Hodometro":1234567,"QtdePessoas":3,"Informacoes_Dinamicas":[)"
       R"({"Porta":"1","QtdeEntrada":2,"QtdeSaida":0},{"Porta":"2","QtdeEntrada":1,"QtdeSaida":1}]}]})"});
  // Packet 42 follows the stored 41 and is accepted without a download. The number doubles as the
  // signal that the packet was worked; the event rows are then read without another wait, so they
  // must be committed no later than it.
  EXPECT_TRUE(test::WaitFor([&] {
    return FirstValue(
               "SELECT ULTIMO_PACOTE_APC FROM DISPOSITIVOS_INFO_APC WHERE CODIGODISPOSITIVO = 1") ==
           "42";
  })) << log();
  // The calibrated reading of 1234567 metres splits into 1234 km and 567 m; the 3 is QtdePessoas.
  EXPECT_EQ(
      FirstValue(
          "SELECT HODOMETRO || '/' || HODOMETRO_SOBRA || '/' || TOTALPESSOAS FROM APC_EVENTOS"),
      "1234/567/3");
  // One row for each of the two doors in Informacoes_Dinamicas.
  EXPECT_EQ(FirstValue("SELECT COUNT(*) FROM APC_EVENTOS_INF_DIN"), "2");

  // The unit connects: the database changes and DBClient hears the vehicle's new status.
  device_server.Send(
      {"Tarnwell", "SetarVeiculoLogado", name,
       R"({"NumeroSerie":"U1","Versao_FW":"h80","Versao_HW":"2","Serial_Chip_GSM":"",)"
       R"("Tecnologia":"10","Imei":"356","Logado":true})"});
  const auto status = dbclient.WaitFor(
      [&](const platform::StompFrame& f) {
        return f.Header("Funcao") == "InformarNovoStatusVeiculo" && f.Header("Sender") == name;
      },
      20000);
  // Fatal on purpose: the lines below dereference the frame.
  ASSERT_TRUE(status.has_value()) << log();
  EXPECT_NE(status->body.find("\"NumeroSerie\":\"U1\""), std::string::npos) << status->body;
  EXPECT_NE(status->body.find("\"Conectado\":\"T\""), std::string::npos) << status->body;
  // Read once, without polling, so the device row must already be committed when the status goes
  // out. CONECTADO was seeded as 'F', so the 'T' comes from this report.
  EXPECT_EQ(
      FirstValue(
          "SELECT CONECTADO || '/' || VERSAO_FW || '/' || IMEI FROM DISPOSITIVOS WHERE CODIGO = 1"),
      "T/h80/356");
  corvane.Stop();
}

}  // namespace
}  // namespace quorvel::devicedb
