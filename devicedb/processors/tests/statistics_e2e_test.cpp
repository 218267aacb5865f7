// The real corvane binary on the real broker and a fresh database: statistics packets published
// on "Tarnwell" leave their rows; a firmware download request is answered with a command code.
#include <gtest/gtest.h>

#include "devicedb/tests/corvane_e2e_support.h"
#include "testing/peers/scripted_peer.h"
#include "testing/program_process.h"
#include "testing/services.h"

namespace quorvel::devicedb {
namespace {

using StatisticsE2eTest = test::CorvaneDatabaseTest;

// One packet is followed through two workers: the first stores it and moves the device's last
// packet number on, the second fills in the operation and clears the queue entry. The database is
// the only place the result is observed, so the test polls it for each stage.
TEST_F(StatisticsE2eTest, PacketsOnTheBrokerLeaveTheirRows) {
  testing::RequireBroker();
  const testing::StompEndpoint broker = testing::BrokerEndpoint();
  const std::string name = testing::UniqueName("StatisticsE2e");
  // Plays the device server that publishes the packets; it is created before the process starts.
  testing::ScriptedPeer device_server(broker.host, broker.port, "TunelVelmira", "TunelVelmira");

  testing::TempFolder folder("qv_statistics_e2e");
  const std::string program = testing::UniqueName("corvane_statistics");
  testing::ProgramProcess corvane(folder.path(), QV_CORVANE_BINARY, program);
  WriteBrokerSettings(corvane, folder.path(), program, broker, name, "Estatistico_TR=T\n");
  // The company and the vehicle both have real-time operations switched on, which sends the record
  // through the queue. The operation period from 2025 to 2030 has to contain the packet's time,
  // and operation 2 leads to 102 through OPERACOES_TECNOLOGIA.
  for (const char* sql : {
           "INSERT INTO TECNOLOGIAS (CODIGO, IDENTIFICADOR) VALUES (1, '10')",
           "INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA, RASTREADOR) "
           "VALUES (1, '00', 1, 'T')",
           "INSERT INTO EMPRESAS (CODIGO, UTILIZA_OPERACAO_TEMPOREAL, "
           "CODIGO_OPERACAO_DESLOCAMENTO) VALUES (5, 'T', 2)",
           "INSERT INTO OPERACOES (CODIGO, CODIGOEMPRESA) VALUES (2, 5)",
           "INSERT INTO OPERACOES_TECNOLOGIA (CODIGO, CODIGOOPERACOES) VALUES (102, 2)",
           "INSERT INTO CG_GERAL (CODIGO) VALUES (1)",
           "INSERT INTO TIPOS_DISPOSITIVOS_CG (CODIGO, CODIGOTIPO_DISPOSITIVO, IDENTIFICAO) "
           "VALUES (1, 1, '$51')",
           "INSERT INTO VEICULOS (CODIGO, CODIGOEMPRESA, UTILIZA_OPERACAO_TEMPOREAL, "
           "CODIGO_GRUPO_CG) VALUES (1, 5, 'T', 1)",
           "INSERT INTO GRUPOSCONTROLE_VEICULOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, "
           "CODIGOOPERACOES) VALUES (1, 1, 1, 102)",
           "INSERT INTO VEICULOS_OPERACAO_REALIZADA (CODIGO_VEICULO, CODIGO_OPERACAO, "
           "DATA_HORA_INI, DATA_HORA_FIM) VALUES (1, 2, '2025-01-01', '2030-01-01')",
           "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO, VERSAO_FW, "
           "HODOMETROCALIBRADO) VALUES (1, 'U1', 1, 'h80', 'T')",
           "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO) VALUES "
           "(1, 1, 1)",
           "INSERT INTO DISPOSITIVOS_INFO_ESTATISTICOS (CODIGODISPOSITIVO, "
           "ULTIMO_PACOTE_ESTATISTICO) VALUES (1, 41)",
       })
    Db().Execute(sql);
  ASSERT_TRUE(corvane.Run("saida.txt"));
  const auto log = [&] { return test::MainLog(folder.path()); };
  // The packet is sent only once the log reports the broker connection, since a message published
  // before the process listens could be missed.
  ASSERT_TRUE(test::WaitFor([&] {
    return log().find("Gerenciamento ActiveMQ Ok") != std::string::npos;
  })) << log();

  // Packet 42 follows the stored 41: stored with its speed band, queued for its operation,
  // which the assignment worker then fills in.
  device_server.Send({"Tarnwell", "InformarDadosEstatisticos", name,
                      R"({"NumeroSerie":"U1","IdentificadorDispositivo":"00","Tecnologia":"10",)"
                      R"("TipoBaixa":false,"Estatistico":[{"IDPacote":42,"DataHora":46000.5,)"
                      R"("DataHoraGMT":46000.625,"HodometroAcumulado":1234567,"Versao":3,)"
                      R"("TempoFaixaVelocidade":{"TempoFaixaVelocidade2":30}}]})"});
  // The stored packet number moving from 41 to 42 is the sign that the packet was processed; the
  // rows below are then read once, without waiting.
  EXPECT_TRUE(test::WaitFor([&] {
    return FirstValue("SELECT ULTIMO_PACOTE_ESTATISTICO FROM DISPOSITIVOS_INFO_ESTATISTICOS") ==
           "42";
  })) << log();
  // The odometer arrives in metres and is split into kilometres and a remainder: 1234567 gives
  // 1234 and 567.
  EXPECT_EQ(FirstValue("SELECT HODOMETRO || '/' || HODOMETRO_SOBRA FROM ESTATISTICOS_AVLS"),
            "1234/567");
  EXPECT_EQ(FirstValue("SELECT FAIXAVELOCIDADE2 FROM ESTATISTICOS_AVLS_FAIXAVEL"), "30");
  // Waited for separately, because another worker assigns the operation after the record is
  // stored. The column holds 102, the technology's operation code, not the 2 of the vehicle's
  // operation period.
  EXPECT_TRUE(test::WaitFor([&] {
    return FirstValue("SELECT CODIGOOPERACAO FROM ESTATISTICOS_AVLS") == "102";
  })) << log();
  // The queue entry must already be gone when the operation becomes visible, as this is read
  // without a further wait.
  EXPECT_EQ(FirstValue("SELECT COUNT(*) FROM ESTAT_AVLS_OPTEMPOREAL"), "0");
  corvane.Stop();
}

}  // namespace
}  // namespace quorvel::devicedb
