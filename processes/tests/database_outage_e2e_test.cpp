// The database server stopped, and once killed, and started again while corvane takes a device's
// alarm packets and positions and mistrel turns the alarms into stored alarms: both reconnect by
// themselves within kReconnectBound, every event the device server sent is stored once by
// corvane and once as an alarm by mistrel, every position once by corvane, and failures and
// recoveries are logged per worker pass and connection, not once per packet: their lines over an
// outage stay under bounds that do not depend on the packets.
#ifdef QV_CORVANE_BINARY
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "processes/tests/alarm_road_e2e_fixture.h"
#include "testing/db/private_database_server.h"
#include "testing/db/row_checks.h"
#include "testing/peers/device_server/device_server.h"
#include "testing/peers/scripted_peer.h"
#include "testing/program_process.h"
#include "testing/services.h"
#include "testing/stomp/private_broker.h"
#include "testing/wait.h"

namespace quorvel::processes {
namespace {

using namespace std::chrono_literals;

// From the server's start to the first row stored through a new connection.
constexpr auto kReconnectBound = 30s;
// Failure lines ("Erro em (") of one program over an outage of about 8 s, whatever the packets:
// each worker's pass fails and is logged, the worker ends after its tries and is made anew. More
// than this many packets arrive meanwhile (a packet every 100 ms: about 120).
constexpr int kFailureLinesPerOutage = 60;
// "Conexão Restaurada" lines of one program over an outage: one per connection that came back.
constexpr int kRecoveryLinesPerOutage = 4;

std::unique_ptr<testing::ProgramProcess> StartProgram(const testing::TempFolder& folder,
                                                      const char* binary,
                                                      const testing::PrivateBroker& broker,
                                                      const std::string& identity,
                                                      const std::string& connection) {
  const std::string program = testing::UniqueName("outage");
  auto process = std::make_unique<testing::ProgramProcess>(folder.path(), binary, program);
  process->WriteFile(program + ".dat",
                     fmt::format("[Interface]\nPortaConsole=0\n[Log]\nLevel=stDebug\n"
                                 "[ActiveMQ]\nIP={}\nPorta={}\nIdentificador={}\n",
                                 broker.host(), broker.port(), identity));
  process->WriteFile(program + ".con", connection + "\n");
  EXPECT_TRUE(process->Run());
  return process;
}

// The device server's request for position `n` of S1, `n` seconds after 2026-12-17 10:00 GMT.
std::string PositionRequest(int n) {
  testing::device_server::PositionPacket p;
  p.time_gmt = {2026, 12, 17, 10, n / 60, n % 60};
  p.latitude = -23000000 - n;
  p.longitude = -46000000;
  p.odometer_m = 1000 * n;
  p.type = "P";
  return testing::device_server::PositionRequestBody({}, "S1", p);
}

class DatabaseOutageTest : public test::AlarmRoadFixture {
 protected:
  // The suite's database is not used: the road's rows go to the private server's.
  static void SetUpTestSuite() {}
  static void TearDownTestSuite() {}
  void SetUp() override {}
};

TEST_F(DatabaseOutageTest, StopAndKillOfTheServerLoseAndDoubleNothing) {
  testing::PrivateDatabaseServer server;
  server.Start();
  auto database = server.CreateDatabase("qvoutage");
  AddRoadRows(*database);
  const auto count = [&](const std::string& sql) { return std::stoi(database->Text(sql)); };

  testing::PrivateBroker broker;
  broker.Start();
  testing::TempFolder corvane_folder("qv_outage_corvane");
  testing::TempFolder mistrel_folder("qv_outage_mistrel");
  testing::ScriptedPeer dbclient(broker.host(), broker.port(), "DBClient", "DBClient");
  auto corvane = StartProgram(corvane_folder, QV_CORVANE_BINARY, broker, "Tarnwell",
                              database->ConnectionText());
  auto mistrel = StartProgram(mistrel_folder, QV_MISTREL_BINARY, broker, "ServidorProcessos",
                              database->ConnectionText());
  for (auto* program : {corvane.get(), mistrel.get()})
    ASSERT_TRUE(testing::WaitUntil(
        [&] { return program->Count("Gerenciamento ActiveMQ Ok") > 0; }, 90s, 100ms))
        << program->Tail();

  testing::ScriptedPeer device_server(broker.host(), broker.port(), "AvlVelmira", "AvlVelmira");
  int events = 0;
  int positions = 0;
  // One packet of two events and one position every call: the device keeps reporting through
  // every outage.
  const auto send = [&] {
    device_server.Send({"Tarnwell", "InserirBaixaAlarmes", "", test::PanicPacket(events + 1, 2)});
    events += 2;
    device_server.Send({"Tarnwell", "InformarDadosPeriodico", "", PositionRequest(++positions)});
  };
  // Sends for `period`, a pair of packets every 100 ms.
  const auto stream = [&](std::chrono::milliseconds period) {
    const auto until = std::chrono::steady_clock::now() + period;
    while (std::chrono::steady_clock::now() < until) {
      send();
      std::this_thread::sleep_for(100ms);
    }
  };
  const auto stored_alarms = [&] { return count("SELECT COUNT(*) FROM VEICULOS_ALARMES"); };

  stream(3s);
  ASSERT_TRUE(testing::WaitUntil([&] { return stored_alarms() > 0; }, 60s, 200ms))
      << mistrel->Tail();

  for (const bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "killed" : "stopped");
    const std::string outage = kill ? "killed" : "stopped";
    const int events_before = events;
    const int corvane_failures = corvane->Count("Erro em (");
    const int mistrel_failures = mistrel->Count("Erro em (");
    const int corvane_restored = corvane->Count("Conexão Restaurada");
    const int mistrel_restored = mistrel->Count("Conexão Restaurada");
    if (kill)
      server.Kill();
    else
      server.Stop();
    stream(6s);  // taken by corvane while its database is away
    server.Start();
    const int raw_before = count("SELECT COUNT(*) FROM ALARMES_TEMPOREAL");
    const int alarms_before = stored_alarms();
    send();  // wakes the process server once corvane has stored it
    EXPECT_TRUE(testing::WaitUntil(
        [&] { return count("SELECT COUNT(*) FROM ALARMES_TEMPOREAL") > raw_before; },
        kReconnectBound, 100ms))
        << "corvane did not store within the bound\n" << corvane->Tail();
    EXPECT_TRUE(testing::WaitUntil([&] { return stored_alarms() > alarms_before; },
                                   kReconnectBound, 100ms))
        << "mistrel did not store within the bound\n" << mistrel->Tail();
    stream(2s);
    const int failures = corvane->Count("Erro em (") - corvane_failures;
    const int restored = corvane->Count("Conexão Restaurada") - corvane_restored;
    const int mistrel_failed = mistrel->Count("Erro em (") - mistrel_failures;
    const int mistrel_back = mistrel->Count("Conexão Restaurada") - mistrel_restored;
    RecordProperty("corvane_failure_lines_" + outage, failures);
    RecordProperty("corvane_restored_lines_" + outage, restored);
    RecordProperty("mistrel_failure_lines_" + outage, mistrel_failed);
    RecordProperty("mistrel_restored_lines_" + outage, mistrel_back);
    RecordProperty("events_" + outage, events - events_before);
    ASSERT_GT(events - events_before, kFailureLinesPerOutage);  // a packet pair per event pair
    EXPECT_LE(failures, kFailureLinesPerOutage) << corvane->Tail();
    EXPECT_LE(mistrel_failed, kFailureLinesPerOutage) << mistrel->Tail();
    EXPECT_GE(restored, 1) << corvane->Tail();
    EXPECT_LE(restored, kRecoveryLinesPerOutage) << corvane->Tail();
    EXPECT_LE(mistrel_back, kRecoveryLinesPerOutage) << mistrel->Tail();
  }

  EXPECT_TRUE(testing::WaitUntil(
      [&] { return count("SELECT COUNT(*) FROM ALARMES_TEMPOREAL") == events; }, 60s, 200ms))
      << count("SELECT COUNT(*) FROM ALARMES_TEMPOREAL") << " of " << events << " events\n"
      << corvane->Tail();
  EXPECT_TRUE(testing::WaitUntil([&] { return stored_alarms() == events; }, 90s, 200ms))
      << stored_alarms() << " of " << events << " alarms\n" << mistrel->Tail();
  // corvane stores positions in a buffer table that mistrel's periodic pump moves on.
  const std::string all_positions =
      "(SELECT DATAHORA_GMT FROM RASTREAMENTO_PERIODICO_TEMP UNION ALL SELECT DATAHORA_GMT FROM "
      "RASTREAMENTO_PERIODICO WHERE DATAHORA_GMT IS NOT NULL) P";
  const auto stored_positions = [&] { return count("SELECT COUNT(*) FROM " + all_positions); };
  EXPECT_TRUE(testing::WaitUntil([&] { return stored_positions() == positions; }, 60s, 200ms))
      << stored_positions() << " of " << positions << " positions\n" << corvane->Tail();
  EXPECT_EQ(testing::RepeatedValues(*database, all_positions, "DATAHORA_GMT"), 0);
  EXPECT_EQ(corvane->Count("descartada"), 0) << corvane->Tail();
  EXPECT_EQ(testing::RepeatedValues(*database, "ALARMES_TEMPOREAL", "DATAHORA_GMT"), 0);
  EXPECT_EQ(testing::RepeatedValues(*database, "VEICULOS_ALARMES", "DATAHORA_GMT"), 0);

  EXPECT_EQ(mistrel->Stop(), 0);
  EXPECT_EQ(corvane->Stop(), 0);
  database.reset();
}

}  // namespace
}  // namespace quorvel::processes
#endif
