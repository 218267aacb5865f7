// The replication page: the configured replicas with their status, added and removed through its
// two commands, with writers that need no broker.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/manager/communication_manager.h"
#include "platform/console/console.h"
#include "platform/console/console_password.h"
#include "testing/broker/fake_broker_threads.h"
#include "testing/fake_clock.h"
#include "testing/services.h"
#include "tunnel/replication/replica_keeper.h"

namespace quorvel::tunnel {
namespace {

// Follows one replica through its life over HTTP: added by command, seen in the table with its
// status, removed by command, gone from the table.
TEST(ReplicaPage, ListsTheReplicasWithTheirStatusAndChangesThemThroughItsCommands) {
  testing::TempFolder folder("replica_page");
  testing::FakeClock clock;
  // The thread factory shares these events, so they are held by a shared pointer.
  auto events = std::make_shared<testing::ThreadEvents>();
  common::CommunicationManager manager(clock,
                                       std::make_unique<testing::FakeThreadFactory>(events));
  common::StartParameters start;
  start.Aplicacao = start.Identificador = "TunelVelmira";
  // The manager is started before the replication is built on top of it.
  manager.IniciarGerenciamentoComunicacao(start);
  TunnelReplication replication(manager, clock,
                                ReplicationOptions{"TunelVelmira", folder.path() / "Logs", {}, false});
  // The editor asks for the main broker through a callable, and works on a settings file inside
  // the temporary folder, so nothing outlives the test.
  ReplicaEditor editor(replication, folder.path() / "gastrow.dat",
                       [] { return ReplicaEditor::MainBroker{"127.0.0.1", 61613}; }, {},
                       "127.0.0.1");

  platform::ScreenLog log;
  platform::Console console({"gastrow", 0, platform::HashConsolePassword("senha")}, log);
  // The commands and the page reach the editor and the replication through callables that return
  // pointers to these locals. Both objects must therefore exist for as long as the console serves
  // requests.
  for (auto& command : ReplicaCommands([&] { return &editor; })) console.AddCommand(command);
  DeclareReplicaPage(console, [&] { return &editor; }, [&] { return &replication; });
  // The console was given port 0, so the system picks a free one and the client must use the
  // number returned here.
  const int port = console.Start();

  httplib::Client client("127.0.0.1", port);
  const httplib::Headers headers{{platform::kConsoleTokenHeader, console.Token()},
                                 {platform::kConsolePasswordHeader, "senha"}};
  // The argument packs three fields separated by semicolons. The first one, Espelho, is the name
  // that the table shows and that the removal below uses alone.
  const auto added = client.Post("/api/commands/replica-add", headers,
                                 nlohmann::json{{"argument", "Espelho;10.0.0.2;61614"}}.dump(),
                                 "application/json");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->status, 200) << added->body;
  const auto table = client.Get("/api/tables/replicas");
  ASSERT_TRUE(table);
  EXPECT_NE(table->body.find("Espelho"), std::string::npos) << table->body;
  EXPECT_NE(table->body.find("Conectado - Desde: "), std::string::npos) << table->body;
  EXPECT_NE(client.Get("/api/pages")->body.find("Replicação"), std::string::npos);

  const auto removed = client.Post("/api/commands/replica-remove", headers,
                                   nlohmann::json{{"argument", "Espelho"}}.dump(),
                                   "application/json");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status, 200);
  // The table is asked again after the removal, so the check covers what the page shows and not
  // just the command's answer.
  EXPECT_EQ(client.Get("/api/tables/replicas")->body.find("Espelho"), std::string::npos);
  console.Stop();
}

}  // namespace
}  // namespace quorvel::tunnel
