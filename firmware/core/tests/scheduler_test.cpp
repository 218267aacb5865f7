// The campaign's rules over many jobs, on a fake clock with scripted peers.
#include <gtest/gtest.h>

#include <set>

#include "firmware/core/tests/scripted_peers.h"

namespace quorvel::firmware {
namespace {

using test::CampaignFixture;

// A campaign started ahead of its window must stay silent: 29 minutes pass in five-second steps
// with nothing sent, then the run goes to its end and the first request carries a time no earlier
// than the start.
TEST(FirmwareScheduler, AFutureStartWaitsForItsTime) {
  CampaignFixture f;
  auto params = f.Params("10", CampaignFixture::Keyboards(1));
  params.start = f.clock.Now() + std::chrono::minutes(30);
  // The end has to move with the start. Params sets it to one hour from now, which would leave a
  // start 30 minutes away only half of its window.
  params.end = params.start + std::chrono::hours(1);
  // Copied here because params is moved into Start below and its fields can't be relied on
  // afterwards.
  const auto start = params.start;
  f.Start(std::move(params));
  EXPECT_FALSE(f.RunUntil([&] { return !f.peers.Sent().empty(); }, std::chrono::minutes(29)));
  ASSERT_TRUE(f.RunToEnd());
  EXPECT_GE(f.peers.Sent().front().at, start);
}

// Holding the region writes makes every transfer stop at the same point, so all five slots stay
// taken until Release. Without the hold the peers answer at once and transfers might never
// overlap.
TEST(FirmwareScheduler, TwelveJobsRunAtMostFiveAtOnce) {
  CampaignFixture f;
  f.peers.script.hold_region_writes = true;
  auto jobs = CampaignFixture::Keyboards(12);
  auto params = f.Params("10", jobs);
  params.max_simultaneous = 5;
  f.Start(std::move(params));
  ASSERT_TRUE(
      f.RunUntil([&] { return f.peers.SentOf("EscreverRegiaoDispositivo").size() == 5; }));
  EXPECT_EQ(f.campaign->RunningTransfers(), 5u);
  // Each transfer asks permission before every write: once for the message that precedes the image
  // and once for the image itself, so 5 x 2 = 10.
  EXPECT_TRUE(f.peers.SentOf("Solicitar").size() == 10u);  // INI and PRG of five
  // Release runs on every check of the condition, not once, because transfers that start later get
  // held in their turn. With five slots, twelve jobs need at least three rounds, for example 5 + 5
  // + 2.
  ASSERT_TRUE(f.RunUntil([&] {
    f.peers.Release();
    return !f.campaign->Running();
  }));
  EXPECT_LE(f.peers.MostRunning(), 5);
  // A set drops duplicates, so two tries that shared a code would leave fewer than twelve entries.
  std::set<int> codes;
  for (const auto& r : f.peers.SentOf("EscreverRegiaoDispositivo")) codes.insert(r.command_code);
  EXPECT_EQ(codes.size(), 12u);  // -1 ... -12: every try its own code
  for (const auto& j : jobs) EXPECT_EQ(j->Estado(), kOk);
}

// Zero means no slot at all, not "no limit". The jobs keep waiting and the campaign stays alive,
// since nothing has finished or cancelled them yet.
TEST(FirmwareScheduler, NoSimultaneousSendsStartsNothing) {
  CampaignFixture f;
  auto params = f.Params("10", CampaignFixture::Keyboards(2));
  params.max_simultaneous = 0;
  f.Start(std::move(params));
  EXPECT_FALSE(f.RunUntil([&] { return !f.peers.Sent().empty(); }, std::chrono::minutes(5)));
  EXPECT_TRUE(f.campaign->Running());
}

// A permission answer of 1 is a refusal, so each try costs exactly one "Solicitar" and the
// requests can be counted as tries.
TEST(FirmwareScheduler, AttemptsOverTheMaximumEndTheJobAfterPausedRetries) {
  CampaignFixture f;
  f.peers.script.permission = 1;
  auto jobs = CampaignFixture::Keyboards(1);
  const Job job = jobs[0];
  auto params = f.Params("10", jobs);
  params.max_attempts = 2;
  f.Start(std::move(params));
  ASSERT_TRUE(f.RunToEnd());
  EXPECT_EQ(job->Estado(), kTentativasExcedidas);
  // The bracket shows the attempt count that broke the limit: with a maximum of 2, counts 1 and 2
  // lead to another try and count 3 ends the job.
  EXPECT_EQ(job->Texto(), "Falha: Numero máximo de tentativas Excedido [3]");
  const auto tries = f.peers.SentOf("Solicitar");
  ASSERT_EQ(tries.size(), 3u);
  for (std::size_t i = 1; i < tries.size(); ++i)
    EXPECT_GE(tries[i].at - tries[i - 1].at, std::chrono::minutes(1));
  EXPECT_EQ(f.campaign->Jobs(), 0u);
}

// Both vehicles stay disconnected for the whole ten-minute window, so the only way out for the
// jobs is the window's end. RunToEnd allows two hours of fake time, far more than the window, so a
// campaign that ignored its end would fail here.
TEST(FirmwareScheduler, TheWindowEndCancelsJobsThatNeverGotTheirTurn) {
  CampaignFixture f;
  f.questions.connected = false;
  auto jobs = CampaignFixture::Units(2);
  auto params = f.Params("00", jobs);
  params.end = f.clock.Now() + std::chrono::minutes(10);
  const auto end = params.end;
  f.Start(std::move(params));
  ASSERT_TRUE(f.RunToEnd());
  for (const auto& j : jobs) {
    EXPECT_EQ(j->Estado(), kCancelado);
    EXPECT_EQ(j->Tentativas(), 0);  // a disconnected vehicle spends no attempt
  }
  EXPECT_TRUE(f.peers.SentOf("InserirPendenciaBaixaHistorico").empty());
  EXPECT_GE(f.clock.Now(), end);
}

TEST(FirmwareScheduler, AHistoryCodeForAnotherSerialIsNotTaken) {
  struct Case {
    std::string answer_serial;
    std::optional<int> code;
    uint8_t state_after_first_try;
  };
  // The first case has a good code under a foreign serial. The next two have the right serial
  // (empty echoes the one asked) but codes 0 and -1, which name no download. Only the last has
  // both right.
  const Case cases[] = {
      {"OUTRO0001", 1000, kFalhaComunicacaoTarnwell},
      {"", 0, kFalhaComunicacaoTarnwell},
      {"", -1, kFalhaComunicacaoTarnwell},
      {"", 1000, kAguardandoBaixaHistorico},
  };
  for (const auto& c : cases) {
    // -99 only labels an absent code in the failure trace; it never reaches the peers.
    SCOPED_TRACE(c.answer_serial + " " + std::to_string(c.code.value_or(-99)));
    CampaignFixture f;
    f.peers.script.history_serial = c.answer_serial;
    f.peers.script.history_code = c.code;
    // Status 0 keeps an accepted download unfinished, so the job stays in its waiting state long
    // enough to be observed.
    f.peers.script.statuses = {0};
    auto jobs = CampaignFixture::Units(1);
    const Job job = jobs[0];
    f.Start(f.Params("00", jobs));
    ASSERT_TRUE(f.RunUntil([&] {
      const auto s = job->Estado();
      return s != kProcessando && s != kSolicitandoBaixa;
    }));
    EXPECT_EQ(job->Estado(), c.state_after_first_try);
    // Only the download asked for this job is awaited.
    const bool polled = f.RunUntil(
        [&] { return !f.peers.SentOf("StatusBaixaEnvioFirmware").empty(); }, std::chrono::minutes(1));
    // Checked in both directions: an accepted code must lead to a poll within a minute, and a
    // rejected one must not.
    EXPECT_EQ(polled, c.state_after_first_try == kAguardandoBaixaHistorico);
  }
}

// Job list and transfers are counted separately: a cancelled job leaves the list at once, but the
// campaign counts as running until the transfer working on it has returned.
TEST(FirmwareScheduler, ACancelledJobsTransferEndsBeforeTheCampaign) {
  CampaignFixture f;
  f.peers.script.hold_region_writes = true;
  auto jobs = CampaignFixture::Keyboards(1);
  const Job job = jobs[0];
  f.Start(f.Params("10", jobs));
  ASSERT_TRUE(f.RunUntil([&] { return !f.peers.SentOf("EscreverRegiaoDispositivo").empty(); }));
  // The job leaves the list while its transfer still waits for the tunnel.
  job->SetEstado(kCancelado, f.clock);
  ASSERT_TRUE(f.RunUntil([&] { return f.campaign->Jobs() == 0; }, std::chrono::minutes(1)));
  EXPECT_FALSE(f.RunUntil([&] { return !f.campaign->Running(); }, std::chrono::minutes(1)));
  EXPECT_EQ(f.campaign->RunningTransfers(), 1u);
  // Answers the held write, which lets the transfer finish and the campaign end.
  f.peers.Release();
  ASSERT_TRUE(f.RunToEnd());
  EXPECT_EQ(f.campaign->RunningTransfers(), 0u);
}

// Vehicles are disconnected, so no transfer gets in the way and the states can be set by hand.
// CancelarJob refuses a job in kEnviando and accepts one in kVeiculoDesconectado, even when it is
// the same job a moment later.
TEST(FirmwareScheduler, CancellingTakesOnlyJobsThatAreTriedAgain) {
  CampaignFixture f;
  f.questions.connected = false;
  auto jobs = CampaignFixture::Keyboards(2);
  auto params = f.Params("10", jobs);
  params.check_ignition = false;
  f.Start(std::move(params));
  ASSERT_TRUE(f.RunUntil([&] { return jobs[1]->Estado() == kVeiculoDesconectado; }));
  jobs[0]->SetEstado(kEnviando, f.clock);
  EXPECT_FALSE(f.campaign->CancelarJob(*jobs[0]));
  EXPECT_TRUE(f.campaign->CancelarJob(*jobs[1]));
  jobs[0]->SetEstado(kVeiculoDesconectado, f.clock);
  EXPECT_TRUE(f.campaign->CancelarJob(*jobs[0]));
  // The one-minute limit proves that the cancellations end the campaign, since its window stays
  // open for an hour.
  ASSERT_TRUE(f.RunToEnd(std::chrono::minutes(1)));
  EXPECT_EQ(jobs[0]->Estado(), kCancelado);
}

// The size check sits in the constructor, so a bad image fails before Start and before the router
// knows the campaign. For a keyboard, 65536 is one more than the two length bytes of the region
// write can express.
TEST(FirmwareScheduler, AnImageTheDevicesCannotTakeIsRefusedBeforeAnythingIsSent) {
  CampaignFixture f;
  EXPECT_THROW(TAtualizadorFirmware(f.env, f.Params("10", CampaignFixture::Keyboards(1), 65536)),
               std::invalid_argument);
  auto params = f.Params("00", CampaignFixture::Units(1), 65527);
  params.long_length = true;
  EXPECT_THROW(TAtualizadorFirmware(f.env, std::move(params)), std::invalid_argument);
  EXPECT_TRUE(f.peers.Sent().empty());
}

}  // namespace
}  // namespace quorvel::firmware
