// One try on one device, through the scheduler with scripted peers on a fake clock.
#include <gtest/gtest.h>

#include "firmware/core/tests/scripted_peers.h"

namespace quorvel::firmware {
namespace {

using test::CampaignFixture;
using test::SentRequest;

// Builds the string byte by byte because the expected messages contain zeros, which would end a
// string made from a plain literal.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// Reduces the requests to their function names in sending order, so a whole exchange can be
// compared at once.
std::vector<std::string> Functions(const std::vector<SentRequest>& sent) {
  std::vector<std::string> out;
  for (const auto& r : sent) out.push_back(r.function);
  return out;
}

// Follows one complete try on a keyboard. Each of its four writes has its own permission request,
// which is why the names alternate and the writes sit at the odd indexes.
TEST(FirmwareTransfer, PeripheralGoesInProgrammingModeSendsTheImageAndLeavesIt) {
  CampaignFixture f;
  auto params = f.Params("10", CampaignFixture::Keyboards(1), 300);
  // Kept for the comparison below, since params is moved into the campaign.
  const std::string image = params.image;
  f.Start(std::move(params));
  ASSERT_TRUE(f.RunToEnd());
  const auto sent = f.peers.Sent();
  ASSERT_EQ(Functions(sent),
            (std::vector<std::string>{"Solicitar", "Escrever", "Solicitar",
                                      "EscreverRegiaoDispositivo", "Solicitar", "Escrever",
                                      "Solicitar", "Escrever"}));
  // The first and last writes go to destination 0 and differ only in their final byte: 0 before
  // the image, 1 after it. The two between them go to destination 10, the keyboard itself.
  EXPECT_EQ(sent[1].bytes, Bytes({0x6B, 0x06, 0x00}));
  EXPECT_EQ(sent[1].destination, 0);
  // The header ends with the image length, high byte first: 0x01 0x2C is 1 x 256 + 44 = 300. The
  // image follows unchanged.
  EXPECT_EQ(sent[3].bytes, Bytes({0x70, 0x07, 0x06, 0x00, 0x00, 0x01, 0x2C}) + image);
  EXPECT_EQ(sent[3].destination, 10);
  // The write after the image carries the same length again, 0x01 0x2C for 300.
  EXPECT_EQ(sent[5].bytes, Bytes({0x70, 0x05, 0x01, 0x2C}));
  EXPECT_EQ(sent[5].destination, 10);
  EXPECT_EQ(sent[7].bytes, Bytes({0x6B, 0x06, 0x01}));
  EXPECT_EQ(sent[7].destination, 0);
  for (const auto& r : sent) {
    EXPECT_EQ(r.serial, "AVL10000");
    // One command code serves the whole try, across all permission requests and writes.
    EXPECT_EQ(r.command_code, -1);
    EXPECT_EQ(r.topic, "TunelVelmira");
    // Permission is asked of every tunnel; the write goes to the one that granted it.
    EXPECT_EQ(r.receiver, r.function == "Solicitar" ? "" : "TunelTeste");
  }
  // A keyboard is programmed without any history download, so neither the request nor its polls
  // may appear.
  EXPECT_TRUE(f.peers.SentOf("InserirPendenciaBaixaHistorico").empty());
  EXPECT_TRUE(f.peers.SentOf("StatusBaixaEnvioFirmware").empty());
  EXPECT_EQ(f.campaign->Jobs(), 0u);
}

// Maps each kind of tunnel answer to the state the job ends its first try in. The permission count
// separates answers that end the try at once from those that restart it: 4 is the first pass plus
// three restarts, each stopped by its first write.
TEST(FirmwareTransfer, TunnelAnswersBecomeJobStates) {
  struct Case {
    const char* name;
    std::optional<int> permission;
    std::optional<int> write;
    uint8_t state;
    std::size_t solicitar;  // permission requests of the one try
  };
  const Case cases[] = {
      {"refused", 1, 0, kFalhaEnvio, 1},
      {"busy answer counts as none", 3, 0, kTimeoutEnvio, 1},
      {"no answer", std::nullopt, 0, kTimeoutEnvio, 1},
      {"write failed", 0, 1, kFalhaEnvio, 1},
      {"disconnected", 0, 4, kVeiculoDesconectado, 1},
      {"connection dropped", 0, 3, kVeiculoDesconectado, 1},
      {"write not answered", 0, std::nullopt, kTimeoutEnvio, 1},
      // An error answer restarts the sequence, three times at most.
      {"error answers", 0, 2, kFalhaEnvio, 4},
      {"timed-out answers", 0, 6, kFalhaEnvio, 4},
      {"rtNone answer counts as none", 0, 5, kTimeoutEnvio, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CampaignFixture f;
    // Both limits are fake time, so the unanswered cases run out of it without a real wait.
    f.env.timing.timeout = std::chrono::minutes(1);
    f.env.timing.tunnel_timeout = std::chrono::minutes(7);
    f.peers.script.permission = c.permission;
    f.peers.script.write = [&c](const SentRequest&) { return c.write; };
    auto jobs = CampaignFixture::Keyboards(1);
    const Job job = jobs[0];
    f.Start(f.Params("10", jobs));
    // Stops as soon as the first try is counted. The pause before the next try is at least a
    // minute and a step only five seconds, so the state and the request count still belong to this
    // try.
    ASSERT_TRUE(f.RunUntil([&] { return job->Tentativas() == 1; }));
    EXPECT_EQ(job->Estado(), c.state) << job->Texto();
    EXPECT_EQ(f.peers.SentOf("Solicitar").size(), c.solicitar);
    // The failed try pauses the job for a minute before the next.
    EXPECT_GE(job->PausaAte() - job->DataHoraEstado(), std::chrono::minutes(1));
  }
}

// Status 2 is repeated for every poll. Five of them are tolerated and the sixth ends the try, so
// exactly six polls go out.
TEST(FirmwareTransfer, FiveFailedStatusesAreToleratedAndTheSixthIsFinal) {
  CampaignFixture f;
  f.peers.script.statuses = {2};
  auto jobs = CampaignFixture::Units(1);
  const Job job = jobs[0];
  f.Start(f.Params("00", jobs));
  ASSERT_TRUE(f.RunUntil([&] { return job->Tentativas() == 1; }));
  const auto statuses = f.peers.SentOf("StatusBaixaEnvioFirmware");
  ASSERT_EQ(statuses.size(), 6u);
  for (const auto& s : statuses) {
    EXPECT_EQ(s.kind, "BHR");
    EXPECT_EQ(s.topic, "Tarnwell");
  }
  EXPECT_EQ(job->Estado(), kFalhaBaixaHistorico);
  // The try failed before programming, so the tunnel was never asked for permission.
  EXPECT_TRUE(f.peers.SentOf("Solicitar").empty());
}

// Covers the full order for a tracking unit: history download, telemetry download, then the writes
// through the tunnel.
TEST(FirmwareTransfer, TrackingUnitIsProgrammedAfterItsHistoryAndTelemetry) {
  CampaignFixture f;
  // Two unfinished answers and a finished one end the history on its third poll. The last entry
  // repeats, so the telemetry poll that follows is answered as finished at once.
  f.peers.script.statuses = {0, 0, 1};
  auto jobs = CampaignFixture::Units(1);
  const Job job = jobs[0];
  auto params = f.Params("00", jobs, 70);
  params.telemetry = true;
  f.Start(std::move(params));
  ASSERT_TRUE(f.RunToEnd());
  EXPECT_EQ(job->Estado(), kOk);
  const auto history = f.peers.SentOf("InserirPendenciaBaixaHistorico");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].topic, "TarnwellHistorico");
  ASSERT_EQ(f.peers.SentOf("InserirComandoEstatistico").size(), 1u);
  const auto writes = f.peers.SentOf("Escrever");
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].bytes, Bytes({0x6B, 0x1B}));
  // Only the nine header bytes are compared. The last one is the image length, 70, which fits in a
  // single byte here.
  EXPECT_EQ(writes[1].bytes.substr(0, 9), Bytes({0x6B, 0x07, 0x06, 0x00, 0x00, 0, 0, 0, 70}));
  // History polled until finished, then telemetry polled (its code is 2000).
  std::vector<std::string> kinds;
  for (const auto& s : f.peers.SentOf("StatusBaixaEnvioFirmware")) kinds.push_back(s.kind);
  // The order matters as much as the count: telemetry is polled only after the history has
  // finished.
  EXPECT_EQ(kinds, (std::vector<std::string>{"BHR", "BHR", "BHR", "EST"}));
}

// The history succeeds in every case, so what stops the try is the telemetry. Whatever the reason,
// the unit must receive neither a permission request nor a write.
TEST(FirmwareTransfer, FailedTelemetryDownloadOfATrackingUnitSendsNoImage) {
  struct Case {
    const char* name;
    std::optional<int> telemetry_code;
    std::vector<int> statuses;  // history first, then telemetry
    uint8_t state;
    std::size_t telemetry_polls;
  };
  // In the last case the history poll takes the 1, and the 2 is repeated for telemetry: five
  // tolerated failures and a sixth that is final, hence six polls.
  const Case cases[] = {
      // No code: the job was still asking for the download, which counts as a history failure.
      {"no code", std::nullopt, {1}, kFalhaBaixaHistorico, 0},
      {"code 0", 0, {1}, kFalhaBaixaHistorico, 0},
      // Telemetry answered failed beyond the tolerated five.
      {"failed", 2000, {1, 2}, kFalhaBaixaTelemetria, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CampaignFixture f;
    f.peers.script.telemetry_code = c.telemetry_code;
    f.peers.script.statuses = c.statuses;
    auto jobs = CampaignFixture::Units(1);
    const Job job = jobs[0];
    auto params = f.Params("00", jobs);
    params.telemetry = true;
    f.Start(std::move(params));
    ASSERT_TRUE(f.RunUntil([&] { return job->Tentativas() == 1; }));
    EXPECT_EQ(job->Estado(), c.state);
    EXPECT_EQ(f.peers.SentOf("InserirComandoEstatistico").size(), 1u);
    std::size_t telemetry_polls = 0;
    // The comparison adds 1 for a telemetry poll and 0 for a history poll.
    for (const auto& s : f.peers.SentOf("StatusBaixaEnvioFirmware")) telemetry_polls += s.kind == "EST";
    EXPECT_EQ(telemetry_polls, c.telemetry_polls);
    EXPECT_TRUE(f.peers.SentOf("Solicitar").empty());
    EXPECT_TRUE(f.peers.SentOf("Escrever").empty());
  }
}

TEST(FirmwareTransfer, FinishedDownloadStaysFinishedOnARestartedPass) {
  CampaignFixture f;
  f.env.timing.timeout = std::chrono::minutes(1);
  // The first program write is answered with an error after more than TimeOut: the next pass
  // polls the finished history download again and must still program the unit.
  int writes = 0;
  // Answers the first write with error 2, which restarts the sequence, and every later one with
  // success.
  f.peers.script.write = [&](const SentRequest&) -> std::optional<int> {
    return ++writes == 1 ? 2 : 0;
  };
  // Longer than the one-minute TimeOut set above, so the time-out has run out by the time the
  // second pass polls the download again.
  f.env.timing.before_pass = std::chrono::minutes(2);
  auto jobs = CampaignFixture::Units(1);
  const Job job = jobs[0];
  f.Start(f.Params("00", jobs));
  ASSERT_TRUE(f.RunToEnd());
  EXPECT_EQ(job->Estado(), kOk);
  // One failed write and one good one: a third would mean another restart, and a single one that
  // the second pass never programmed the unit.
  EXPECT_EQ(writes, 2);
  // A restart inside a try doesn't count as an attempt.
  EXPECT_EQ(job->Tentativas(), 0);
}

// An ignition switched on is a reason to wait, not a failure: the job goes to kAguardandoIgnicao
// and its attempt count stays at 0.
TEST(FirmwareTransfer, IgnitionOnInsideTheTransferEndsItWithoutSpendingAnAttempt) {
  CampaignFixture f;
  auto jobs = CampaignFixture::Units(1);
  const Job job = jobs[0];
  f.Start(f.Params("00", jobs));
  // The scheduler finds the ignition off; it is switched on before the transfer checks it.
  ASSERT_TRUE(f.RunUntil([&] { return !f.peers.SentOf("InserirPendenciaBaixaHistorico").empty(); }));
  f.questions.ignition_off = false;
  ASSERT_TRUE(f.RunUntil([&] { return job->Estado() == kAguardandoIgnicao; }));
  // The job's state can change before the transfer has returned, so the end of the transfer is
  // awaited separately.
  ASSERT_TRUE(f.RunUntil([&] { return f.campaign->RunningTransfers() == 0; }));
  EXPECT_EQ(job->Tentativas(), 0);
  EXPECT_TRUE(f.peers.SentOf("Solicitar").empty());
  // The default status reports the download as finished on its first poll. The ignition check
  // comes after that poll and before any permission request.
  EXPECT_EQ(f.peers.SentOf("StatusBaixaEnvioFirmware").size(), 1u);
}

}  // namespace
}  // namespace quorvel::firmware
