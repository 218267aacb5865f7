// corvane on a broker of the test's own and a fresh database, fed as a device server feeds it:
// an alarm packet published on "Tarnwell" becomes rows of ALARMES_TEMPOREAL and one "NovosAlarmes"
// at the process server; with the broker restarted while a packet is being stored, every packet
// before, during and after the restart is stored and the notice still comes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/firebird/query.h"
#include "platform/firebird/transaction.h"
#include "testing/db/alarm_tracker_rows.h"
#include "testing/db/test_database.h"
#include "testing/peers/alarm_packet.h"
#include "testing/peers/scripted_peer.h"
#include "testing/program_process.h"
#include "testing/services.h"
#include "testing/stomp/private_broker.h"
#include "testing/wait.h"

namespace quorvel::devicedb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// `count` events of tracker S1 numbered from `first`, one second apart.
std::string AlarmPacket(int first, int count) {
  return testing::AlarmPacket(first, count, first, 1);
}

class AlarmIngestBrokerTest : public testing::DatabaseTest {
 protected:
  static void SetUpTestSuite() {
    DatabaseTest::SetUpTestSuite();
    if (!HasDatabase()) return;
    testing::AddAlarmTracker(Db());
  }

  void SetUp() override {
    DatabaseTest::SetUp();
    if (HasDatabase()) {
      Db().Execute("DELETE FROM ALARMES_TEMPOREAL_INF_DIN");
      Db().Execute("DELETE FROM ALARMES_TEMPOREAL");
      Db().Execute(
          "UPDATE OR INSERT INTO DISPOSITIVOS_INFO_ALARMES (CODIGODISPOSITIVO, "
          "ULTIMO_PACOTE_ALARME, DATAHORA_ULTIMO_PACOTE_ALARME) VALUES (1, 0, NULL) "
          "MATCHING (CODIGODISPOSITIVO)");
    }
  }

  static std::string Text(const std::string& sql) { return Db().Text(sql); }
  static bool Rows(int events) {
    return Text("SELECT COUNT(*) FROM ALARMES_TEMPOREAL") == std::to_string(events) &&
           Text("SELECT COUNT(*) FROM ALARMES_TEMPOREAL_INF_DIN") == std::to_string(2 * events);
  }

  // corvane in `folder` on `broker`, with its messages marked by its own name.
  std::unique_ptr<testing::ProgramProcess> StartCorvane(const testing::TempFolder& folder,
                                               const testing::PrivateBroker& broker) {
    // A name of its own: one program file of a name runs at a time on the machine.
    const std::string program = testing::UniqueName("corvane_ingest");
    auto corvane = std::make_unique<testing::ProgramProcess>(folder.path(), QV_CORVANE_BINARY, program);
    corvane->WriteFile(program + ".dat",
                       fmt::format("[Interface]\nPortaConsole=0\n[Log]\nLevel=stDebug\n"
                                   "[ActiveMQ]\nIP={}\nPorta={}\nIdentificador={}\n",
                                   broker.host(), broker.port(), name_));
    corvane->WriteFile(program + ".con", Db().ConnectionText() + "\n");
    EXPECT_TRUE(corvane->Run());
    return corvane;
  }

  std::function<bool(const platform::StompFrame&)> Notice() const {
    return [this](const platform::StompFrame& f) {
      return f.Header("Funcao") == "NovosAlarmes" && f.Header("Sender") == name_;
    };
  }
  int Notices(const testing::ScriptedPeer& peer) const {
    int n = 0;
    for (const auto& f : peer.Received()) n += Notice()(f) ? 1 : 0;
    return n;
  }

  const std::string name_ = testing::UniqueName("Tarnwell");
};

TEST_F(AlarmIngestBrokerTest, APacketOnTarnwellBecomesRowsAndOneNoticeToTheProcessServer) {
  testing::PrivateBroker broker;
  broker.Start();
  testing::TempFolder folder("qv_alarm_ingest");
  testing::ScriptedPeer processes(broker.host(), broker.port(), "ServidorProcessos",
                                  "ServidorProcessos");
  testing::ScriptedPeer device_server(broker.host(), broker.port(), "AvlVelmira", "AvlVelmira");
  auto corvane = StartCorvane(folder, broker);
  // The notice raised at start-up comes first, once the broker manager runs.
  ASSERT_TRUE(processes.WaitFor(Notice(), 30000)) << corvane->Tail();
  ASSERT_TRUE(testing::WaitUntil([&] { return corvane->Count("Gerenciamento ActiveMQ Ok") > 0; },
                                 10s, 50ms));

  device_server.Send({"Tarnwell", "InserirBaixaAlarmes", "", AlarmPacket(1, 3)});
  ASSERT_TRUE(testing::WaitUntil([] { return Rows(3); }, 20s, 100ms)) << corvane->Tail();
  EXPECT_EQ(
      Text(
          "SELECT ULTIMO_PACOTE_ALARME FROM DISPOSITIVOS_INFO_ALARMES WHERE CODIGODISPOSITIVO = 1"),
      "3");
  EXPECT_EQ(Text("SELECT MIN(HODOMETRO) || '/' || MIN(HODOMETRO_SOBRA) || '/' || "
                 "MIN(IDENTIFICADOR_EVENTO) FROM ALARMES_TEMPOREAL"),
            "1/1/05");
  ASSERT_TRUE(testing::WaitUntil([&] { return Notices(processes) == 2; }, 10s)) << corvane->Tail();
  std::this_thread::sleep_for(3s);  // three more alarm ticks: nothing else to tell
  EXPECT_EQ(Notices(processes), 2);
  const auto notice = processes.Received().back();
  EXPECT_EQ(notice.body, "");
  EXPECT_FALSE(notice.HasHeader("Receiver"));
  EXPECT_EQ(corvane->Stop(), 0);
}

TEST_F(AlarmIngestBrokerTest, ABrokerRestartWhileAPacketIsStoredLosesNothing) {
  testing::PrivateBroker broker;
  broker.Start();
  testing::TempFolder folder("qv_alarm_ingest_restart");
  auto processes = std::make_unique<testing::ScriptedPeer>(
      broker.host(), broker.port(), "ServidorProcessos", "ServidorProcessos");
  auto device_server = std::make_unique<testing::ScriptedPeer>(broker.host(), broker.port(),
                                                               "AvlVelmira", "AvlVelmira");
  auto corvane = StartCorvane(folder, broker);
  ASSERT_TRUE(processes->WaitFor(Notice(), 30000)) << corvane->Tail();

  // Before the restart: stored and told.
  device_server->Send({"Tarnwell", "InserirBaixaAlarmes", "", AlarmPacket(1, 3)});
  ASSERT_TRUE(testing::WaitUntil([] { return Rows(3); }, 20s, 100ms)) << corvane->Tail();
  ASSERT_TRUE(testing::WaitUntil([&] { return Notices(*processes) == 2; }, 10s));

  // A long packet taken by corvane, and the broker stopped at once: it is stored meanwhile.
  const std::string received = "InserirComandoAlarmeV2[LISTAEVENTOS.COUNT = 1]";
  const int received_before = corvane->Count(received);
  device_server->Send({"Tarnwell", "InserirBaixaAlarmes", "", AlarmPacket(4, 1200)});
  ASSERT_TRUE(
      testing::WaitUntil([&] { return corvane->Count(received) > received_before; }, 20s, 50ms))
      << corvane->Tail();
  processes.reset();
  device_server.reset();
  broker.Stop();
  ASSERT_TRUE(testing::WaitUntil([] { return Rows(1203); }, 60s, 200ms)) << corvane->Tail();
  broker.Start();

  // Once corvane reads again (its manager waits out the quick-restart rule), the next packet
  // is stored too, and the process server hears of the new alarms.
  testing::ScriptedPeer processes_after(broker.host(), broker.port(), "ServidorProcessos",
                                        "ServidorProcessos");
  testing::ScriptedPeer device_server_after(broker.host(), broker.port(), "AvlVelmira",
                                            "AvlVelmira");
  ASSERT_TRUE(testing::WaitUntil([&] { return corvane->Count("Gerenciamento ActiveMQ Ok") >= 2; },
                                 120s, 200ms))
      << corvane->Tail();
  device_server_after.Send({"Tarnwell", "InserirBaixaAlarmes", "", AlarmPacket(1204, 2)});
  ASSERT_TRUE(testing::WaitUntil([] { return Rows(1205); }, 30s, 100ms)) << corvane->Tail();
  EXPECT_EQ(
      Text(
          "SELECT ULTIMO_PACOTE_ALARME FROM DISPOSITIVOS_INFO_ALARMES WHERE CODIGODISPOSITIVO = 1"),
      "1205");
  EXPECT_TRUE(processes_after.WaitFor(Notice(), 15000)) << corvane->Tail();
  EXPECT_EQ(corvane->Stop(), 0);
}

}  // namespace
}  // namespace quorvel::devicedb
