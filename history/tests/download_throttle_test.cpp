// The history-download throttle and the "BHR" commands the command worker builds through it.
#include <gtest/gtest.h>

#include <mutex>

#include "devicedb/tests/command_test_support.h"
#include "devicedb/workers/tests/worker_test_support.h"
#include "history/commands/download_throttle.h"
#include "history/commands/processar_envio_comandos.h"
#include "platform/process/program_path.h"
#include "testing/fake_clock.h"
#include "testing/services.h"

namespace quorvel::history {
namespace {

using platform::TDateTime;

TDateTime Day(int day, int hour = 0) { return TDateTime::FromParts({2026, 12, day, hour, 0, 0, 0}); }
const TDateTime kOneHour(1.0 / 24);

// The steps share one throttle and build on each other: a row's result depends on the requests and
// finished downloads before it, so a row can't be moved or dropped alone.
TEST(DownloadThrottleTest, SameStartDateHeldBackUntilIntervalOrFinishedDownload) {
  struct Step {
    const char* what;
    enum { kAsk, kFinished } kind;
    int32_t code;
    int start_day;
    TDateTime now;
    bool allowed;
  };
  const TDateTime t0 = Day(17, 10);
  const TDateTime later(t0.Value() + 0.5 / 24);
  // Code 5 passes at 10:00 and code 6 is refused at 10:30, half of the one-hour interval. Code 7
  // asks from another day and becomes the current code; the refused 8 does not replace it, since
  // finishing 7 is what lets 9 through at once. Code 10 comes 1.01 hours after 9 and passes on
  // time alone.
  const Step steps[] = {
      {"first request", Step::kAsk, 5, 1, t0, true},
      {"same date within the interval", Step::kAsk, 6, 1, later, false},
      {"another date", Step::kAsk, 7, 2, later, true},
      {"older code does not release", Step::kFinished, 6, 0, later, false},
      {"same date again", Step::kAsk, 8, 2, later, false},
      {"current code releases", Step::kFinished, 7, 0, later, false},
      {"same date at once", Step::kAsk, 9, 2, later, true},
      {"past the interval", Step::kAsk, 10, 2, TDateTime(later.Value() + 1.01 / 24), true},
  };
  DownloadThrottle throttle;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    // A finished row only changes the throttle's state; its day 0 and its allowed value are not
    // read.
    if (s.kind == Step::kFinished) {
      throttle.Finalizado("S1", s.code, s.now);
      continue;
    }
    EXPECT_EQ(throttle.PermitirComandoBaixaHistorico("S1", s.code, Day(s.start_day), kOneHour, s.now),
              s.allowed);
  }
}

// Drives a real command worker over fake data and a fake clock. The sending callback and the test
// both touch sent_, so mutex_ guards it. Start must run before Request or Run, which use worker_.
class HistoryCommandsTest : public ::testing::Test {
 protected:
  void Start() {
    platform::SetProgramFileForTests(folder_.path() / "pellith");
    auto data = std::make_unique<devicedb::test::FakeCommandData>();
    // Ownership moves to the worker below; this plain pointer is kept to inspect the fake data and
    // is valid only while that object lives.
    data_ = data.get();
    data_->next_code = 500;
    devicedb::DefinitionFilter filter;
    filter.resposta_comando = "BHR";
    filter.technology = "10";
    devicedb::CommandDefinition definition;
    definition.CODIGO = 3;
    definition.IDENTIFICADOR = "BHR";
    data_->definitions.emplace_back(filter, definition);  // TIMEOUT_RECONEXAO null
    clock_.SetNow(platform::SystemTime(std::chrono::hours(24 * 20000)));
    devicedb::WorkerEnvironment environment;
    environment.clock = &clock_;
    environment.main_log = &log_;
    worker_ = devicedb::TProcessar::Create<TProcessarEnvioComandos>(
        std::move(environment), 0,
        [this](const TProcessarEnvioComandos::TComandoDispositivo& c) {
          std::lock_guard lock(mutex_);
          sent_.push_back(c);
          return true;
        },
        std::move(data));
    ASSERT_TRUE(devicedb::test::WaitFor([&] { return worker_->Passes() >= 1; }));
  }
  void Request(TDateTime last) {
    TProcessarEnvioComandos::TEnvioComandos r;
    r.CodigoDispositivo = 70;
    r.CodigoVeiculo = 7;
    r.NumeroSerie = "S1";
    r.IdentificadorDispositivo = "00";
    r.IdentificadorTecnologia = " ";
    r.TipoComando = "BHR";
    r.Descricao = "Baixa Histórico - Falta de Pacote Periódico";
    r.Ultima_DataHora = last;
    r.TunelOrigem = "00";
    Run([&] { worker_->ProcessarComando(r); });
  }
  template <class F>
  void Run(F action) {
    // Read before the action, so a pass that ends before the wait begins still counts.
    const int before = worker_->Passes();
    action();
    ASSERT_TRUE(devicedb::test::WaitFor([&] { return worker_->Passes() > before; }));
  }
  std::vector<TProcessarEnvioComandos::TComandoDispositivo> Sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

  testing::TempFolder folder_{"qv_history_commands"};
  testing::FakeClock clock_;
  common::TQuorvelLogger log_;
  devicedb::test::FakeCommandData* data_ = nullptr;
  std::mutex mutex_;
  std::vector<TProcessarEnvioComandos::TComandoDispositivo> sent_;
  // Declared last so that the fixture lets go of the worker before the clock, log, mutex and list
  // it uses are destroyed.
  std::shared_ptr<TProcessarEnvioComandos> worker_;
};

TEST_F(HistoryCommandsTest, ZeroDateAsksFromTheYear2000AndNullTimeOutHoldsForAlmostADay) {
  Start();
  Request(TDateTime());
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].InformacaoAdicional, "DataInicial=01/01/2000 00:00");
  EXPECT_EQ(sent[0].Codigo, 500);
  EXPECT_EQ(sent[0].RespostaComando, "BHR");
  EXPECT_EQ(sent[0].IdentificadorTecnologia, "10");  // blank became "10"
  EXPECT_EQ(sent[0].Status, "P");
  EXPECT_NEAR(sent[0].DataHoraTimeOut.Value(), (23 * 60 + 59) / 1440.0, 1e-9);

  // 1438 minutes after the first command, one short of the 1439-minute hold, so nothing is sent.
  // Two minutes more make 1440 and the next request passes, which also shows that the refused one
  // did not restart the hold.
  clock_.Advance(std::chrono::hours(23) + std::chrono::minutes(58));
  Request(TDateTime());
  EXPECT_EQ(Sent().size(), 1u);
  clock_.Advance(std::chrono::minutes(2));
  Request(TDateTime());
  EXPECT_EQ(Sent().size(), 2u);
  // A finished download with the current code releases the device at once.
  Run([&] { worker_->NotificarFinalizacaoBHR("S1", Sent().back().Codigo); });
  // The clock has not moved since the second command, so only the finished download can let this
  // one through.
  Request(TDateTime());
  EXPECT_EQ(Sent().size(), 3u);
  EXPECT_EQ(data_->definition_queries, 1);  // the template is cached
}

}  // namespace
}  // namespace quorvel::history
