// mistrel stopped with SIGTERM while its database connections are open: at once after its start,
// while its alarm thread turns a stream of device alarms into stored alarms, and while its
// database server is down. Each stop ends with exit code 0, the ordered stop with the alarm
// thread's "* * * * FINALIZAR!!!!", and no raw alarm is lost or stored twice.
#ifdef QV_CORVANE_BINARY
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <string>

#include "processes/tests/alarm_road_e2e_fixture.h"
#include "processes/tests/process_test_support.h"
#include "testing/db/private_database_server.h"
#include "testing/db/row_checks.h"
#include "testing/peers/scripted_peer.h"
#include "testing/program_process.h"
#include "testing/services.h"
#include "testing/stomp/private_broker.h"
#include "testing/stop_order.h"
#include "testing/wait.h"

namespace quorvel::processes {
namespace {

using namespace std::chrono_literals;

std::string Logs(const testing::ProgramProcess& mistrel, const std::string& prefix) {
  return test::ReadLogs(mistrel.folder() / "Logs" / "ServidorProcessos", prefix);
}

// SIGTERM; exit code 0, nothing aborted, the ordered stop in the main log and the alarm thread's
// end in its own.
void StopAndCheck(testing::ProgramProcess& mistrel) {
  EXPECT_EQ(mistrel.Stop(), 0) << mistrel.Tail();
  EXPECT_EQ(testing::AbortShown(mistrel.folder() / "output.txt"), "");
  const std::string main = Logs(mistrel, "LogServidorProcessos_");
  EXPECT_EQ(testing::MissingInOrder(
                main, {"[DESTROY] Desativar Servidor", "[DESTROY] Desligar AutoReconenct FIB",
                       "[DESTROY] Desligar Timers", "[DESTROY] Terminar Thread Alarmes",
                       "[DESTROY] Terminar Thread Email", "[DESTROY] Liberar RegrasAlarmes",
                       "[DESTROY] Terminar Comunicação AMQ", "[DESTROY] Verificar Conexão",
                       "[DESTROY] THE END"}),
            "")
      << main;
  EXPECT_EQ(Logs(mistrel, "LogAlarmes_").find("* * * * FINALIZAR!!!!") == std::string::npos,
            false)
      << mistrel.Tail();
}

class MistrelStopTest : public test::AlarmRoadFixture {
 protected:
  // mistrel in `folder` with `connection`, on `broker` (host, port) as `identity`.
  static std::unique_ptr<testing::ProgramProcess> StartMistrel(
      const testing::TempFolder& folder, const std::string& host, int port,
      const std::string& identity, const std::string& connection) {
    const std::string program = testing::UniqueName("mistrel_stop");
    auto mistrel = std::make_unique<testing::ProgramProcess>(folder.path(), QV_MISTREL_BINARY, program);
    mistrel->WriteFile(program + ".dat",
                       fmt::format("[Interface]\nPortaConsole=0\n[Log]\nLevel=stDebug\n"
                                   "[ActiveMQ]\nIP={}\nPorta={}\nIdentificador={}\n",
                                   host, port, identity));
    mistrel->WriteFile(program + ".con", connection + "\n");
    EXPECT_TRUE(mistrel->Run());
    return mistrel;
  }
  static bool WaitForLine(const testing::ProgramProcess& program, const std::string& text,
                          std::chrono::seconds limit) {
    return testing::WaitUntil([&] { return program.Count(text) > 0; }, limit, 50ms);
  }
};

TEST_F(MistrelStopTest, AtOnceAfterStart) {
  testing::RequireBroker();
  const testing::StompEndpoint broker = testing::BrokerEndpoint();
  // While the first workers open their connections, and once the broker manager runs.
  for (const char* moment : {"Criando ", "Gerenciamento ActiveMQ Ok"}) {
    testing::TempFolder folder("qv_mistrel_stop");
    auto mistrel = StartMistrel(folder, broker.host, broker.port,
                                testing::UniqueName("ServidorProcessosStop"), Db().ConnectionText());
    ASSERT_TRUE(WaitForLine(*mistrel, moment, 60s)) << mistrel->Tail();
    StopAndCheck(*mistrel);
  }
}

// Every device alarm corvane stored becomes one stored alarm: those mistrel had not finished when
// it stopped are taken by the next mistrel.
TEST_F(MistrelStopTest, DuringAStreamOfAlarmsLosesAndDoublesNone) {
  testing::PrivateBroker broker;
  broker.Start();
  testing::TempFolder corvane_folder("qv_mistrel_stop_corvane");
  testing::TempFolder mistrel_folder("qv_mistrel_stop");
  testing::TempFolder next_folder("qv_mistrel_stop_next");
  testing::ScriptedPeer dbclient(broker.host(), broker.port(), "DBClient", "DBClient");
  auto corvane = Start(broker, corvane_folder, QV_CORVANE_BINARY,
                       testing::UniqueName("corvane_stop"), "Tarnwell");
  auto mistrel = StartMistrel(mistrel_folder, broker.host(), broker.port(), "ServidorProcessos",
                              Db().ConnectionText());
  ASSERT_TRUE(WaitForLine(*corvane, "Gerenciamento ActiveMQ Ok", 90s)) << corvane->Tail();
  ASSERT_TRUE(WaitForLine(*mistrel, "Gerenciamento ActiveMQ Ok", 90s)) << mistrel->Tail();

  testing::ScriptedPeer device_server(broker.host(), broker.port(), "AvlVelmira", "AvlVelmira");
  constexpr int kPackets = 12;
  constexpr int kEvents = 25;
  const auto stored = [] { return std::stoi(Text("SELECT COUNT(*) FROM VEICULOS_ALARMES")); };
  // The next packet once corvane stored the one before (a packet past a gap is not stored);
  // mistrel is stopped as soon as it has stored its first alarms, while packets still come.
  bool stopped = false;
  for (int i = 0; i < kPackets; ++i) {
    device_server.Send(
        {"Tarnwell", "InserirBaixaAlarmes", "", test::PanicPacket(1 + i * kEvents, kEvents)});
    ASSERT_TRUE(testing::WaitUntil(
        [&] { return Text("SELECT COUNT(*) FROM ALARMES_TEMPOREAL") == std::to_string((i + 1) * kEvents); },
        30s, 20ms))
        << corvane->Tail();
    if (!stopped && stored() > 0) {
      StopAndCheck(*mistrel);
      stopped = true;
    }
  }
  ASSERT_TRUE(stopped) << mistrel->Tail();

  auto next = StartMistrel(next_folder, broker.host(), broker.port(), "ServidorProcessos",
                           Db().ConnectionText());
  ASSERT_TRUE(WaitForLine(*next, "Gerenciamento ActiveMQ Ok", 90s)) << next->Tail();
  // corvane's next notice wakes the new process server.
  device_server.Send({"Tarnwell", "InserirBaixaAlarmes", "",
                      test::PanicPacket(1 + kPackets * kEvents, 1)});
  const int total = kPackets * kEvents + 1;
  EXPECT_TRUE(testing::WaitUntil([&] { return stored() >= total; }, 120s, 200ms))
      << "stored " << stored() << " of " << total << "\n" << Logs(*next, "LogAlarmes_").substr(0, 4000);
  EXPECT_EQ(stored(), total);
  EXPECT_EQ(testing::RepeatedValues(Db(), "VEICULOS_ALARMES", "DATAHORA_GMT"), 0);
  StopAndCheck(*next);
  EXPECT_EQ(corvane->Stop(), 0);
}

TEST_F(MistrelStopTest, WhileItsDatabaseServerIsDown) {
  testing::RequireBroker();
  const testing::StompEndpoint broker = testing::BrokerEndpoint();
  testing::PrivateDatabaseServer server;
  server.Start();
  auto database = server.CreateDatabase("qvmistrelstop");
  {
    testing::TempFolder folder("qv_mistrel_stop");
    auto mistrel = StartMistrel(folder, broker.host, broker.port,
                                testing::UniqueName("ServidorProcessosStop"),
                                database->ConnectionText());
    ASSERT_TRUE(WaitForLine(*mistrel, "Gerenciamento ActiveMQ Ok", 60s)) << mistrel->Tail();
    const int failures = mistrel->Count("Erro em (");
    server.Kill();
    // A worker's next database pass finds the connection broken (the periodic pump's comes
    // about a minute apart).
    EXPECT_TRUE(testing::WaitUntil([&] { return mistrel->Count("Erro em (") > failures; }, 150s,
                                   100ms))
        << mistrel->Tail();
    StopAndCheck(*mistrel);
  }
  server.Start();
  database.reset();
}

}  // namespace
}  // namespace quorvel::processes
#endif
