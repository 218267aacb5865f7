// The batching sender on the real broker: a "DBClient" stand-in reads what one pass sends.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/log/quorvel_logger.h"
#include "common/manager/communication_manager.h"
#include "devicedb/workers/tests/worker_test_support.h"
#include "testing/broker/recording_broker.h"
#include "devicedb/tests/cmd_dbc_test_support.h"
#include "platform/clock/clock.h"
#include "platform/process/program_path.h"
#include "testing/fake_clock.h"
#include "testing/peers/scripted_peer.h"
#include "testing/services.h"

namespace quorvel::devicedb {
namespace {

using namespace std::chrono_literals;
using test::Codes;
using test::MakeCommand;
using test::PassCountingSender;
using test::WaitFor;

TEST(CmdDbcSenderBroker, DBClientGetsTheCommandsOfFourThreadsAsOneRequestInAddOrder) {
  testing::RequireBroker();
  testing::TempFolder folder("qv_cmd_dbc_broker");
  platform::SetProgramFileForTests(folder.path() / "corvane");
  const auto ep = testing::BrokerEndpoint();
  const std::string own_name = testing::UniqueName("Tarnwell");
  testing::ScriptedPeer dbclient(ep.host, ep.port, "DBClient", "DBClient");

  common::CommunicationManager manager(
      platform::RealClock(), common::NewBrokerThreadFactory(platform::RealClock()));
  common::StartParameters start;
  start.Aplicacao = "Tarnwell";
  start.Identificador = own_name;
  start.IP = ep.host;
  start.Porta = ep.port;
  start.LogEscritor = std::make_shared<common::TQuorvelLogger>();
  start.LogEscritor->SetDiretorio("Logs\\ActiveMQ\\Escritor\\");
  manager.IniciarGerenciamentoComunicacao(start);
  ASSERT_TRUE(manager.HasWriter());

  testing::FakeClock clock;
  WorkerEnvironment environment;
  environment.clock = &clock;
  auto sender = TProcessar::Create<PassCountingSender>(environment, 1000, manager);
  ASSERT_TRUE(WaitFor([&] { return sender->passes == 1 && clock.Waiters() > 0; }));

  std::mutex order_mutex;
  std::vector<int> order;
  {
    std::vector<std::jthread> producers;
    for (int t = 0; t < 4; ++t)
      producers.emplace_back([&, t] {
        for (int i = 0; i < 10; ++i) {
          std::lock_guard lock(order_mutex);
          sender->EnviarComandoDBC(MakeCommand(t * 100 + i));
          order.push_back(t * 100 + i);
        }
      });
  }
  for (int pass = 0; pass < 2; ++pass) {  // the second pass has nothing to send
    const int before = sender->passes;
    clock.Advance(1000ms);
    ASSERT_TRUE(WaitFor([&] { return sender->passes > before && clock.Waiters() > 0; }));
  }

  auto ours = [&](const platform::StompFrame& f) { return f.Header("Sender") == own_name; };
  const auto frame = dbclient.WaitFor(ours);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->Header("Funcao"), "EnviarComandosDispositivo");
  EXPECT_FALSE(frame->HasHeader("Receiver"));
  EXPECT_EQ(Codes(frame->body), order);
  EXPECT_FALSE(dbclient.WaitFor(
      [&](const platform::StompFrame& f) { return ours(f) && f.body != frame->body; }, 500));
  int received = 0;
  for (const auto& f : dbclient.Received()) received += ours(f) ? 1 : 0;
  EXPECT_EQ(received, 1);

  sender.reset();
  manager.TerminarGerenciamentoComunicacao();
  platform::SetProgramFileForTests({});
}

}  // namespace
}  // namespace quorvel::devicedb
