// The batching sender on the real broker: a "DBClient" stand-in reads what one pass sends, and
// what is added while a broker of the test's own is down arrives once it is back.
#include <gtest/gtest.h>

#include <map>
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
#include "testing/stomp/private_broker.h"

namespace quorvel::devicedb {
namespace {

using namespace std::chrono_literals;
using test::Codes;
using test::MakeCommand;
using test::PassCountingSender;
using test::WaitFor;

// Sets a logger for the writer only. The name passed in comes back as the Sender header of the
// frames, which is how the tests tell their own messages from others on the same broker.
common::StartParameters WriterOnly(const std::string& host, int port, const std::string& name) {
  common::StartParameters start;
  start.Aplicacao = "Tarnwell";
  start.Identificador = name;
  start.IP = host;
  start.Porta = port;
  start.LogEscritor = std::make_shared<common::TQuorvelLogger>();
  start.LogEscritor->SetDiretorio("Logs\\ActiveMQ\\Escritor\\");
  return start;
}

TEST(CmdDbcSenderBroker, DBClientGetsTheCommandsOfFourThreadsAsOneRequestInAddOrder) {
  testing::RequireBroker();
  testing::TempFolder folder("qv_cmd_dbc_broker");
  platform::SetProgramFileForTests(folder.path() / "corvane");
  const auto ep = testing::BrokerEndpoint();
  const std::string own_name = testing::UniqueName("Tarnwell");
  // Connected before the sender exists, so the request cannot go out while nobody is listening.
  testing::ScriptedPeer dbclient(ep.host, ep.port, "DBClient", "DBClient");

  // The manager talks to a real broker and so runs on real time; only the sender's interval hangs
  // on the fake clock, which lets the test decide when a pass happens.
  common::CommunicationManager manager(
      platform::RealClock(), common::NewBrokerThreadFactory(platform::RealClock()));
  manager.IniciarGerenciamentoComunicacao(WriterOnly(ep.host, ep.port, own_name));
  ASSERT_TRUE(manager.HasWriter());

  testing::FakeClock clock;
  WorkerEnvironment environment;
  environment.clock = &clock;
  auto sender = TProcessar::Create<PassCountingSender>(environment, 1000, manager);
  // The first pass runs on an empty queue. Waiting until the worker sleeps on the clock matters,
  // because an advance made earlier could be missed.
  ASSERT_TRUE(WaitFor([&] { return sender->passes == 1 && clock.Waiters() > 0; }));

  std::mutex order_mutex;
  std::vector<int> order;
  {
    // The jthreads join at the end of this block, so all 40 commands are queued before the clock
    // moves.
    std::vector<std::jthread> producers;
    for (int t = 0; t < 4; ++t)
      producers.emplace_back([&, t] {
        for (int i = 0; i < 10; ++i) {
          // One lock covers both the add and the note of it; with two separate steps the recorded
          // order could differ from the queue's.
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
  // Half a second is allowed for a second request with another body. An identical copy would slip
  // past this check, which is why the frames are also counted below.
  EXPECT_FALSE(dbclient.WaitFor(
      [&](const platform::StompFrame& f) { return ours(f) && f.body != frame->body; }, 500));
  int received = 0;
  for (const auto& f : dbclient.Received()) received += ours(f) ? 1 : 0;
  EXPECT_EQ(received, 1);

  // The sender ends before the manager stops, since a sender that ends hands over what it still
  // holds and needs a manager to take it.
  sender.reset();
  manager.TerminarGerenciamentoComunicacao();
  platform::SetProgramFileForTests({});
}


// Three batches of five codes are followed through the outage: 1 to 5 before it, 101 to 105 and
// 201 to 205 during it. Two peers read them, one on each side of the restart.
TEST(CmdDbcSenderBroker, CommandsAddedWhileTheBrokerIsDownArriveOnceInOrderAfterItReturns) {
  testing::RequireBroker();
  testing::TempFolder folder("qv_cmd_dbc_outage");
  platform::SetProgramFileForTests(folder.path() / "corvane");
  testing::PrivateBroker broker;
  broker.Start();
  const std::string own_name = testing::UniqueName("Tarnwell");
  const auto start = WriterOnly(broker.host(), broker.port(), own_name);
  // Held by pointer so that it can be dropped before the broker it is connected to stops.
  auto before = std::make_unique<testing::ScriptedPeer>(broker.host(), broker.port(), "DBClient",
                                                        "DBClient");
  common::CommunicationManager manager(
      platform::RealClock(), common::NewBrokerThreadFactory(platform::RealClock()));
  manager.IniciarGerenciamentoComunicacao(start);
  ASSERT_TRUE(manager.HasWriter());

  testing::FakeClock clock;
  WorkerEnvironment environment;
  environment.clock = &clock;
  auto sender = TProcessar::Create<PassCountingSender>(environment, 1000, manager);
  ASSERT_TRUE(WaitFor([&] { return sender->passes == 1 && clock.Waiters() > 0; }));
  // Lets one interval go by and reports whether the worker finished a pass and went back to sleep.
  auto pass = [&] {
    const int done = sender->passes;
    clock.Advance(1000ms);
    return WaitFor([&] { return sender->passes > done && clock.Waiters() > 0; });
  };
  std::vector<int> added;
  auto add = [&](int first) {
    for (int codigo = first; codigo < first + 5; ++codigo) {
      sender->EnviarComandoDBC(MakeCommand(codigo));
      added.push_back(codigo);
    }
  };
  auto ours = [&](const platform::StompFrame& f) { return f.Header("Sender") == own_name; };
  std::vector<int> received;
  // Appends the codes in arrival order to one list shared by both peers, so the final comparison
  // spans the restart.
  auto collect = [&](const testing::ScriptedPeer& peer) {
    for (const auto& f : peer.Received()) {
      if (!ours(f)) continue;
      EXPECT_EQ(f.Header("Funcao"), "EnviarComandosDispositivo");
      for (int codigo : Codes(f.body)) received.push_back(codigo);
    }
  };

  add(1);
  ASSERT_TRUE(pass());
  ASSERT_TRUE(before->WaitFor(ours));
  collect(*before);
  before.reset();

  broker.Stop();
  // The first batch of the outage may find the writer not yet aware of it and go to the manager;
  // the second finds no writer and stays with the sender.
  add(101);
  ASSERT_TRUE(pass());
  // The manager notices the lost connection in its own time. Adding the next batch before that
  // could send it down the same uncertain path as the first.
  ASSERT_TRUE(WaitFor([&] { return !manager.HasWriter(); }));
  add(201);
  ASSERT_TRUE(pass());
  // At least five, not exactly five: 201 to 205 are surely held here, and 101 to 105 may be too if
  // the writer was already gone at their pass.
  EXPECT_GE(sender->Pending().commands, 5u);

  broker.Start();
  // Listens before the manager starts again, so that whatever is sent on reconnection is seen.
  testing::ScriptedPeer after(broker.host(), broker.port(), "DBClient", "DBClient");
  // Past the quick-restart window, so that the start does not hold off for a minute.
  while (platform::RealClock().Now() < manager.DataHoraUltimoInicio() + 31s)
    std::this_thread::sleep_for(200ms);
  manager.IniciarGerenciamentoComunicacao(start);
  ASSERT_TRUE(manager.HasWriter());
  ASSERT_TRUE(pass());
  EXPECT_EQ(sender->Pending().Total(), 0u);
  // Counts codes rather than frames, because the ten codes of the outage may arrive in one request
  // or in two.
  auto all_arrived = [&] {
    std::size_t codes = 0;
    for (const auto& f : after.Received())
      if (ours(f)) codes += Codes(f.body).size();
    return codes >= 10;
  };
  ASSERT_TRUE(WaitFor(all_arrived));
  std::this_thread::sleep_for(500ms);  // nothing more may follow
  collect(after);
  // Comparing the whole lists catches a lost code, a repeated one and a changed order at once.
  EXPECT_EQ(received, added);

  sender.reset();
  manager.TerminarGerenciamentoComunicacao();
  platform::SetProgramFileForTests({});
}

}  // namespace
}  // namespace quorvel::devicedb
