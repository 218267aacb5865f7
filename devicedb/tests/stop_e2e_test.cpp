// corvane stopped with SIGTERM while its database connections are open: at once after its start,
// while alarm packets stream in, and while its database server is down. Every stop ends with exit
// code 0 and the ordered stop in the main log, and every packet corvane took is stored.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <string>

#include "devicedb/tests/corvane_e2e_support.h"
#include "testing/db/alarm_tracker_rows.h"
#include "testing/db/private_database_server.h"
#include "testing/db/row_checks.h"
#include "testing/peers/alarm_packet.h"
#include "testing/peers/scripted_peer.h"
#include "testing/program_process.h"
#include "testing/services.h"
#include "testing/stop_order.h"
#include "testing/wait.h"

namespace quorvel::devicedb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kTaken = "InserirComandoAlarmeV2[LISTAEVENTOS.COUNT = ";
constexpr int kEventsPerPacket = 1000;

// A corvane of its own on the shared broker: requests reach it only when addressed to its name.
struct StoppableCorvane {
  explicit StoppableCorvane(const std::string& connection_text, const std::string& switches = "")
      : program(folder.path(), QV_CORVANE_BINARY, testing::UniqueName("corvane_stop")) {
    if (!switches.empty())
      program.WriteFile("ConfigQuorvelServers.dat", "[HABILITADO]\n" + switches);
    const testing::StompEndpoint broker = testing::BrokerEndpoint();
    program.WriteFile(program.name() + ".dat",
                      fmt::format("[Interface]\nPortaConsole=0\n[Log]\nLevel=stDebug\n"
                                  "[ActiveMQ]\nIP={}\nPorta={}\nIdentificador={}\n",
                                  broker.host, broker.port, identity));
    program.WriteFile(program.name() + ".con", connection_text + "\n");
    EXPECT_TRUE(program.Run("saida.txt"));
  }
  std::string MainLog() const { return test::MainLog(folder.path()); }
  // How often `text` stands in the logs of the worker `worker_class`.
  int CountInWorkerLog(const std::string& worker_class, const std::string& text) const {
    const std::string log = testing::ReadLogs(folder.path() / "Logs", worker_class,
                                              testing::LogDepth::kWholeSubtree);
    int n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
      ++n;
    return n;
  }
  bool WaitForMainLine(const std::string& text, std::chrono::seconds limit) const {
    return testing::WaitUntil([&] { return MainLog().find(text) != std::string::npos; }, limit,
                              50ms);
  }
  // SIGTERM; the exit code is 0, nothing aborted and the main log shows the stop in its order.
  void StopAndCheck() {
    EXPECT_EQ(program.Stop(), 0) << program.Tail();
    EXPECT_EQ(testing::AbortShown(folder.path() / "saida.txt"), "");
    EXPECT_EQ(testing::MissingInOrder(MainLog(), {"Finalizando servidor",
                                                  "Conexão principal encerrada",
                                                  "Servidor finalizado"}),
              "")
        << MainLog();
  }

  const std::string identity = testing::UniqueName("Tarnwell");
  testing::TempFolder folder{"qv_corvane_stop"};
  testing::ProgramProcess program;
};

class CorvaneStopTest : public test::CorvaneDatabaseTest {
 protected:
  static void SetUpTestSuite() {
    CorvaneDatabaseTest::SetUpTestSuite();
    if (HasDatabase()) testing::AddAlarmTracker(Db());
  }
  void SetUp() override {
    CorvaneDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    Db().Execute("DELETE FROM ALARMES_TEMPOREAL_INF_DIN");
    Db().Execute("DELETE FROM ALARMES_TEMPOREAL");
    Db().Execute("UPDATE DISPOSITIVOS_INFO_ALARMES SET ULTIMO_PACOTE_ALARME = 0, "
                 "DATAHORA_ULTIMO_PACOTE_ALARME = NULL");
  }
};

TEST_F(CorvaneStopTest, AtOnceAfterStart) {
  testing::RequireBroker();
  // Right after the main connection is made, and right after the workers are made.
  for (const char* moment : {"Conexão FIB em ", "Gerenciamento ActiveMQ "}) {
    StoppableCorvane corvane(Db().ConnectionText());
    ASSERT_TRUE(corvane.WaitForMainLine(moment, 30s)) << corvane.MainLog();
    corvane.StopAndCheck();
  }
}

// The broker stops first, so what corvane took before the stop is all it will have: each taken
// packet is stored once, whole, before the program ends. The device server sends the next packet
// once corvane has taken the one before (request tasks may run out of order, and a packet past a
// gap waits for a download instead of being stored).
TEST_F(CorvaneStopTest, DuringAStreamOfAlarmPacketsStoresEveryPacketItTook) {
  testing::RequireBroker();
  StoppableCorvane corvane(Db().ConnectionText());
  ASSERT_TRUE(corvane.WaitForMainLine("Gerenciamento ActiveMQ Ok", 30s)) << corvane.MainLog();
  const testing::StompEndpoint broker = testing::BrokerEndpoint();
  testing::ScriptedPeer device_server(broker.host, broker.port, "AvlVelmira", "AvlVelmira");
  const auto taken = [&] {
    const std::string log = testing::ReadLogs(corvane.folder.path() / "Logs",
                                              "TProcessarAlarmes_V2",
                                              testing::LogDepth::kWholeSubtree);
    int n = 0;
    for (std::size_t at = log.find(kTaken); at != std::string::npos; at = log.find(kTaken, at + 1))
      ++n;
    return n;
  };
  constexpr int kPackets = 8;
  for (int sent = 0; sent < kPackets; ++sent) {
    device_server.Send({"Tarnwell", "InserirBaixaAlarmes", corvane.identity,
                        testing::AlarmPacket(1 + sent * kEventsPerPacket, kEventsPerPacket,
                                             1 + sent * kEventsPerPacket, 1)});
    ASSERT_TRUE(testing::WaitUntil([&] { return taken() > sent; }, 20s, 5ms))
        << corvane.program.Tail();
  }
  corvane.StopAndCheck();

  EXPECT_EQ(taken(), kPackets);
  EXPECT_EQ(Db().Text("SELECT COUNT(*) FROM ALARMES_TEMPOREAL"),
            std::to_string(kPackets * kEventsPerPacket))
      << corvane.program.Tail();
  EXPECT_EQ(testing::RepeatedValues(Db(), "ALARMES_TEMPOREAL", "DATAHORA_GMT"), 0);
}

// Positions wait in their writer for its next pass and messages for theirs: taken before the
// stop, each is stored once before the program ends.
TEST_F(CorvaneStopTest, PositionsAndMessagesTakenBeforeTheStopAreEachStoredOnce) {
  testing::RequireBroker();
  for (const char* sql : {
           "DELETE FROM RASTREAMENTO_PERIODICO_TEMP",
           "DELETE FROM MENSAGENS",
           "DELETE FROM VEICULOS_DISPOSITIVOS WHERE CODIGO = 7001",
           "DELETE FROM DISPOSITIVOS WHERE CODIGO = 7001",
           "DELETE FROM VEICULOS WHERE CODIGO = 7001",
           "DELETE FROM TIPOS_DISPOSITIVOS WHERE CODIGO = 7001",
           "DELETE FROM TECNOLOGIAS WHERE CODIGO = 7001",
           "INSERT INTO TECNOLOGIAS (CODIGO, IDENTIFICADOR) VALUES (7001, '10')",
           "INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA, RASTREADOR)"
           " VALUES (7001, '00', 7001, 'T')",
           "INSERT INTO VEICULOS (CODIGO, PLACA) VALUES (7001, 'STP7001')",
           "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) VALUES"
           " (7001, 'STOP7001', 7001)",
           "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO) VALUES"
           " (7001, 7001, 7001)",
       })
    Db().Execute(sql);
  StoppableCorvane corvane(Db().ConnectionText(), "Teclado=T\n");
  ASSERT_TRUE(corvane.WaitForMainLine("Gerenciamento ActiveMQ Ok", 30s)) << corvane.MainLog();
  const testing::StompEndpoint broker = testing::BrokerEndpoint();
  testing::ScriptedPeer device_server(broker.host, broker.port, "AvlVelmira", "AvlVelmira");
  constexpr int kPositions = 400;
  constexpr int kMessages = 40;
  for (int i = 1; i <= kPositions; ++i)
    device_server.Send({"Tarnwell", "InformarDadosPeriodico", corvane.identity,
                        fmt::format(R"({{"NumeroSerie":"STOP7001","Tecnologia":"10",)"
                                    R"("Posicao":{{"DataHora":46000.5,"Latitude":{},)"
                                    R"("Longitude":-46000000,"Tipo":"P"}},"Parado":false,)"
                                    R"("Status":false,"PossuiHistorico":false}})",
                                    -23000000 - i)});
  for (int i = 1; i <= kMessages; ++i)
    device_server.Send({"Tarnwell", "AdicionarMensagemHistorico", corvane.identity,
                        fmt::format(R"({{"NumeroSerie":"STOP7001","Tecnologia":"10",)"
                                    R"("CodigoUsuario":0,"Origem":"Central","Mensagem":"m{}",)"
                                    R"("ResultadoComando":"S"}})",
                                    i)});
  // Stopped as soon as the writers hold all of them.
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        return corvane.CountInWorkerLog("TProcessarPeriodico", "InformarDadosPeriodico[STOP7001]") ==
                   kPositions &&
               corvane.CountInWorkerLog("TProcessarMensagens",
                                        "AdicionarMensagemHistorico[STOP7001]") == kMessages;
      },
      30s, 5ms))
      << corvane.program.Tail();
  corvane.StopAndCheck();

  EXPECT_EQ(Db().Text("SELECT COUNT(*) FROM RASTREAMENTO_PERIODICO_TEMP"),
            std::to_string(kPositions));
  EXPECT_EQ(Db().Text("SELECT COUNT(DISTINCT LATITUDE) FROM RASTREAMENTO_PERIODICO_TEMP"),
            std::to_string(kPositions));
  EXPECT_EQ(Db().Text("SELECT COUNT(*) FROM MENSAGENS"), std::to_string(kMessages));
  EXPECT_EQ(Db().Text("SELECT COUNT(DISTINCT MENSAGEM) FROM MENSAGENS"),
            std::to_string(kMessages));
}

TEST_F(CorvaneStopTest, WhileItsDatabaseServerIsDown) {
  testing::RequireBroker();
  testing::PrivateDatabaseServer server;
  server.Start();
  auto database = server.CreateDatabase("qvcorvanestop");
  testing::AddAlarmTracker(*database);
  {
    StoppableCorvane corvane(database->ConnectionText());
    ASSERT_TRUE(corvane.WaitForMainLine("Gerenciamento ActiveMQ Ok", 30s)) << corvane.MainLog();
    const testing::StompEndpoint broker = testing::BrokerEndpoint();
    testing::ScriptedPeer device_server(broker.host, broker.port, "AvlVelmira", "AvlVelmira");
    device_server.Send(
        {"Tarnwell", "InserirBaixaAlarmes", corvane.identity, testing::AlarmPacket(1, 3, 1, 1)});
    ASSERT_TRUE(testing::WaitUntil(
        [&] { return database->Text("SELECT COUNT(*) FROM ALARMES_TEMPOREAL") == "3"; }, 30s,
        100ms))
        << corvane.program.Tail();
    server.Kill();
    // A packet taken while the server is down fails the writer's pass on its broken connection.
    const std::string failure = "Erro em (Processar AlarmeV2";
    const int failures = corvane.program.Count(failure);
    device_server.Send(
        {"Tarnwell", "InserirBaixaAlarmes", corvane.identity, testing::AlarmPacket(4, 3, 4, 1)});
    EXPECT_TRUE(testing::WaitUntil([&] { return corvane.program.Count(failure) > failures; }, 30s,
                                   100ms))
        << corvane.program.Tail();
    corvane.StopAndCheck();
  }
  server.Start();
  database.reset();
}

}  // namespace
}  // namespace quorvel::devicedb
