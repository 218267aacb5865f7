// The e-mail sender's life: a sender told to end stops taking alarms, drops (and logs) what is
// still queued, and reports its end so that the worker table makes a new one.
#include <gtest/gtest.h>

#include <atomic>

#include "common/log/quorvel_logger.h"
#include "processes/mail/enviador_email.h"
#include "testing/fake_clock.h"
#include "testing/wait.h"

namespace quorvel::processes {
namespace {

TEST(EmailSenderTest, AFinalisedSenderEndsRefusesAlarmsAndReportsItsEnd) {
  testing::FakeClock clock;
  common::TQuorvelLogger log(clock);
  log.SetDiretorio("Logs");  // beside the test binary
  std::atomic<int> lists{0};
  std::atomic<bool> ended{false};
  TEnviadorEmail::Wiring wiring;
  wiring.clock = &clock;
  wiring.log = &log;
  wiring.make_list = [&] {
    ++lists;
    return std::make_unique<TEmail>(log, EmailOptions{}, std::make_unique<TEmailConfiguracao>(),
                                    std::map<std::string, std::string>{});
  };
  wiring.end_notice = [&] { ended = true; };
  TEnviadorEmail sender(std::move(wiring));
  sender.Start();
  ASSERT_TRUE(testing::WaitUntil([&] { return lists.load() == 1; }));

  TNovoAlarme alarm;
  alarm.CodigoEmpresa = 1;
  alarm.Placa = "ABC1D23";
  sender.InformarNovoAlarme(alarm);
  ASSERT_TRUE(testing::WaitUntil([&] { return sender.Sent() == 1; }));

  sender.AtualizarListaEmail();
  clock.Advance(std::chrono::seconds(TEnviadorEmail::kWaitMs / 1000));
  EXPECT_TRUE(testing::WaitUntil([&] { return lists.load() == 2; }))
      << "a requested rebuild comes at the next wake, within a minute";

  sender.Finalizar();
  EXPECT_TRUE(testing::WaitUntil([&] { return ended.load(); }));
  EXPECT_THROW(sender.InformarNovoAlarme(alarm), std::runtime_error);
  sender.JoinThread();
}

}  // namespace
}  // namespace quorvel::processes
