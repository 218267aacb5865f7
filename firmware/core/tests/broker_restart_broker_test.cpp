// The updater's broker connection outlives a broker restart: once started, it is watched and
// started again when the broker went away and came back, so that the tunnel's answers keep
// reaching a running campaign.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>

#include "firmware/core/dm_principal.h"
#include "firmware/core/tests/scripted_peers.h"
#include "platform/clock/clock.h"
#include "testing/services.h"
#include "testing/stomp/private_broker.h"
#include "testing/wait.h"

namespace quorvel::firmware {
namespace {

using namespace std::chrono_literals;

TEST(BrondelBrokerRestart, TheConnectionIsStartedAgainAfterTheBrokerCameBack) {
  testing::PrivateBroker broker;
  broker.Start();
  testing::TempFolder folder("brondel_restart");
  const auto settings = folder.path() / "brondel.dat";
  std::ofstream(settings) << "[ActiveMQ]\nIP=" << broker.host() << "\nPorta=" << broker.port()
                          << "\nIdentificador=AtualizadorFirmware\n";
  TdmPrincipal dm(platform::RealClock(), settings, std::make_unique<test::ScriptedQuestions>());
  dm.StartBroker();
  common::BrokerLink* link = dm.Environment().broker;
  ASSERT_NE(link, nullptr);
  ASSERT_TRUE(testing::WaitUntil([&] { return dm.BrokerStarted() && link->GerenciamentoIniciado(); },
                                 60s, 100ms));

  broker.Stop();
  ASSERT_TRUE(testing::WaitUntil([&] { return !link->GerenciamentoIniciado(); }, 30s, 100ms));
  broker.Start();
  // A start within 30 s of the previous one waits out the manager's one-minute hold-off.
  EXPECT_TRUE(testing::WaitUntil([&] { return link->GerenciamentoIniciado(); }, 120s, 200ms))
      << "the reader that ended with the broker was never started again";
}

}  // namespace
}  // namespace quorvel::firmware
