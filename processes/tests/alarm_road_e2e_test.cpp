// The main road of an alarm with the real programs, broker and database: a device server's
// "InserirBaixaAlarmes" to corvane becomes a row of ALARMES_TEMPOREAL and a "NovosAlarmes" to the
// process server; mistrel turns it into a raw alarm, validates it against the rules it loaded,
// stores it with its dynamic information and reports it to "DBClient".
#ifdef QV_CORVANE_BINARY

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "processes/tests/alarm_road_e2e_fixture.h"
#include "processes/tests/process_test_support.h"
#include "testing/peers/scripted_peer.h"
#include "testing/wait.h"

namespace quorvel::processes {
namespace {

class AlarmRoadE2eTest : public test::AlarmRoadFixture {};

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
  const std::string packet = test::PanicPacket(1, 1);
  testing::ScriptedPeer device_server(broker.host(), broker.port(), "AvlVelmira", "AvlVelmira");
  ASSERT_TRUE(testing::WaitUntil([&] { return corvane->Count("Gerenciamento ActiveMQ Ok") > 0; },
                                 std::chrono::seconds(90), std::chrono::milliseconds(100)))
      << corvane->Tail();
  ASSERT_TRUE(testing::WaitUntil([&] { return mistrel->Count("Gerenciamento ActiveMQ Ok") > 0; },
                                 std::chrono::seconds(90), std::chrono::milliseconds(100)))
      << mistrel->Tail();
  device_server.Send({"Tarnwell", "InserirBaixaAlarmes", "", packet});
  ASSERT_TRUE(
      testing::WaitUntil([&] { return Text("SELECT COUNT(*) FROM ALARMES_TEMPOREAL") == "1"; },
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
  ASSERT_TRUE(report) <<
      [&] {
        const std::string log = test::ReadLogs(mistrel_folder.path() / "Logs", "LogAlarmes_");
        return log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
      }()
                      << "\nraw alarms: " << Text("SELECT COUNT(*) FROM VEICULOS_ALARMES_TEMP")
                      << "; read: " << Text("SELECT COUNT(*) FROM ALARMES_TEMPOREAL_LIDOS")
                      << "; event: " << Text("SELECT IDENTIFICADOR_EVENTO FROM ALARMES_TEMPOREAL");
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
