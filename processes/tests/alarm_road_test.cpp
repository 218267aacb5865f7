// The alarm thread's road without a database: when raw alarms are fetched or read again, how many
// a pass takes, and that only what the store kept after its commit is reported, once.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <stdexcept>

#include "processes/alarms/alarm_timers.h"
#include "processes/alarms/processar_alarme.h"
#include "processes/tests/process_test_support.h"
#include "testing/db/program_fixture.h"
#include "testing/fake_clock.h"

namespace quorvel::processes {
namespace {

class ValidatingRules final : public RuleReloads,
                              public AlarmValidation,
                              public SourceAlarmGeneration,
                              public CollectorAlarmGeneration,
                              public TimerDriverAlert {
 public:
  bool DeveInicializar() override { return false; }
  void AlertDriver(const TAlarmeTimer& record) override { alerts.push_back(record.TextoAlerta); }
  std::vector<std::string> alerts;
  void Inicializar() override {}
  void Reinicializar() override {}
  void RecarregarConfigAlarmesOperacao(int64_t) override {}
  void RecarregarCercasOperacao(int64_t) override {}
  void RecarregarCerca(int64_t) override {}
  void RecarregarSetor(int64_t) override {}
  void RecarregarMacroSetor(int64_t) override {}
  void RecarregarOperacoes() override {}
  AlarmCheck ValidarAlarme(int, int, int, double, double, platform::TDateTime) override {
    return {true, true, 0, 0};
  }
  bool ExisteRegrasPeriodico() override { return periodic_rules; }
  // Each source generates one alarm for the operator.
  bool GerarAlarmesPeriodico(const TPontoPeriodico& ponto, std::vector<TAvisoNovosAlarmes>& lista,
                             RuleAlarmWriter& writer) override {
    return Generate(ponto.CodigoVeiculo, lista, writer);
  }
  bool GerarAlarmesPacman(const TAlarmePacMan& alarme, std::vector<TAvisoNovosAlarmes>& lista,
                          RuleAlarmWriter& writer) override {
    return Generate(1000 + alarme.CodigoInconf, lista, writer);
  }
  bool GerarAlarmesCumprimento(const TAlarmeSetor& atraso, std::vector<TAvisoNovosAlarmes>& lista,
                               RuleAlarmWriter& writer) override {
    return Generate(2000 + atraso.Atraso, lista, writer);
  }
  bool Generate(int vehicle, std::vector<TAvisoNovosAlarmes>& lista, RuleAlarmWriter& writer) {
    generated.push_back(vehicle);
    TAvisoNovosAlarmes alarme;
    alarme.CodigoVeiculo = vehicle;
    return writer.GerarAlarmeValido({1, true, false, false, 0}, 0, lista, alarme, {});
  }
  void AtualizarOcorrenciaReprocessamento(
      const std::map<int, platform::TDateTime>& menor_data) override {
    wound_back = menor_data;
  }
  bool periodic_rules = true;
  std::vector<int> generated;
  std::map<int, platform::TDateTime> wound_back;

  // Collector events: the outcome by the event's function code; distance waits never reached.
  CollectorOutcome GerarAlarmesColetor(const CollectorEventPtr& evento, bool informado,
                                       std::vector<TAvisoNovosAlarmes>&,
                                       std::vector<CollectorEventPtr>& espera_distancia,
                                       RuleAlarmWriter&) override {
    runs.push_back(evento->Codigo * (informado ? -1 : 1));
    if (evento->CodigoFuncao == 1) {
      waiting = true;
      return CollectorOutcome::kHeld;
    }
    if (evento->CodigoFuncao == 2 && failures > 0) {
      --failures;
      return CollectorOutcome::kFailed;
    }
    if (evento->CodigoFuncao == 3) espera_distancia.push_back(evento);
    return CollectorOutcome::kDone;
  }
  bool GerarAlarmesDeslocamento(TNotificacaoColetor&, std::vector<TAvisoNovosAlarmes>&,
                                RuleAlarmWriter&) override {
    ++distance_checks;
    return false;
  }
  bool TemEsperaBaixaHistorico() override { return waiting; }
  void InformarBaixaHistorico(const HistoryEnd& end) override {
    released.push_back(end.CodigoVeiculo);
    waiting = false;
    if (release) release();
  }
  void VerificarTimeoutHistoricoColeta() override {}
  void DropEvent(const CollectorEventPtr& evento) override { dropped.push_back(evento->Codigo); }
  std::vector<int> runs;
  std::vector<int> dropped;
  std::vector<int64_t> released;
  std::function<void()> release;
  bool waiting = false;
  int failures = 0;
  int distance_checks = 0;
};

// Raw alarms in the "database": `waiting` ones arrive in the raw table at the next fetch, which
// hands each raw row out once, as a procedure may; a committed pass deletes its rows, a rebuild
// reads every row still in the table.
struct FakeStore final : AlarmStore {
  struct State {
    int waiting = 0;
    std::vector<int> table;
    std::set<int> handed_out;
    std::map<int, int> stored;  // raw code -> times stored
    int rebuilds = 0;
    int periodicos_reads = 0;
    int failing_periodicos_read = 0;  // this read (counted from 1) raises
    int next_code = 1;
    int fetches = 0;
    int stores_made = 0;
    bool fail_validation = false;
    std::vector<std::size_t> pass_sizes;
    std::vector<int> deleted_buffers;
    std::vector<ReprocessingRow> reprocessing;
    int reprocessing_reads = 0;
    std::vector<platform::TDateTime> cleanups;
    bool fail_timers = false;
    int pairing_rebuilds = 0;
    int failing_pairing_rebuilds = 0;  // the rebuild that raises (counted from 1)
  };
  explicit FakeStore(State& s) : state(s) { ++state.stores_made; }
  int ProcessarAlarmesNovos(std::deque<TAvisoNovosAlarmes>& lista) override {
    ++state.fetches;
    for (; state.waiting > 0; --state.waiting) state.table.push_back(state.next_code++);
    int handed = 0;
    for (int code : state.table)
      if (state.handed_out.insert(code).second) {
        lista.emplace_back().CodigoAlarmeVeiculo = code;
        ++handed;
      }
    return handed;
  }
  void RecriarListaAlarmeTemp(std::deque<TAvisoNovosAlarmes>& lista) override {
    ++state.rebuilds;
    lista.clear();
    for (int code : state.table) lista.emplace_back().CodigoAlarmeVeiculo = code;
  }
  void ValidarAlarmes(std::vector<TAvisoNovosAlarmes>& pass, AlarmValidation&) override {
    state.pass_sizes.push_back(pass.size());
    if (state.fail_validation) {
      pass.clear();
      throw std::runtime_error("connection shutdown");
    }
    for (const auto& a : pass) {
      ++state.stored[a.CodigoAlarmeVeiculo];
      std::erase(state.table, a.CodigoAlarmeVeiculo);
    }
  }
  bool GerarAlarmeValido(const RuleAlarmConfig&, int, std::vector<TAvisoNovosAlarmes>& lista,
                         TAvisoNovosAlarmes& alarme, const RelatedPosition&) override {
    alarme.CodigoAlarmeVeiculo = state.next_code++;
    lista.push_back(alarme);
    return true;
  }
  bool UltimoHistorico(int, platform::TDateTime&, platform::TDateTime&) override { return false; }
  std::vector<ReprocessingRow> LerReprocessamento() override {
    ++state.reprocessing_reads;
    return state.reprocessing;
  }
  std::vector<TPontoPeriodico> Periodicos(const ReprocessingRow& row) override {
    if (++state.periodicos_reads == state.failing_periodicos_read)
      throw std::runtime_error("read failed");
    std::vector<TPontoPeriodico> points(2);
    for (auto& p : points) p.CodigoVeiculo = 5000 + row.CodigoVeiculo;
    return points;
  }
  int LimparBufferProcessos(platform::TDateTime limite) override {
    state.cleanups.push_back(limite);
    return 1;
  }
  int DeletarBufferProcessos(int codigo, int) override {
    state.deleted_buffers.push_back(codigo);
    return 1;
  }
  void InformarNovoAlarme(const TAvisoNovosAlarmes&) override {}
  void StoreTimerAlarms(const std::vector<TAlarmeTimer>& records,
                        std::vector<TAvisoNovosAlarmes>& pass) override {
    if (state.fail_timers) throw std::runtime_error("insert failed");
    for (const auto& record : records) {
      pass.push_back(record.Alarme.Get());
      pass.back().CodigoAlarmeVeiculo = state.next_code++;
    }
  }
  void RebuildPairing() override {
    ++state.pairing_rebuilds;
    if (state.failing_pairing_rebuilds > 0 && state.failing_pairing_rebuilds-- == 1)
      throw std::runtime_error("rebuild failed");
  }
  State& state;
};

platform::TDateTime At(int hour, int minute, int second = 0) {
  return platform::TDateTime::FromParts({2026, 12, 17, hour, minute, second, 0});
}

class AlarmRoadTest : public ::testing::Test {
 protected:
  AlarmRoadTest() {
    log_.SetDiretorio("Logs");
    MakeAlarms();
  }
  void MakeAlarms() {
    alarms_.reset();
    TProcessarAlarme::Wiring wiring;
    wiring.clock = &clock_;
    wiring.log = &log_;
    wiring.rules = [this] { return rules_; };
    wiring.store = [this] { return std::make_unique<FakeStore>(state_); };
    wiring.report = [this](const ListaAvisoNovosAlarmes& list) {
      reports_.push_back(list.GetCount());
    };
    wiring.history_wait_ms = [] { return 100; };
    wiring.distance_wait_hours = [] { return 24; };
    wiring.report_reprocessing = [this](const std::vector<int>& vehicles) {
      reprocessing_reports_.push_back(vehicles);
    };
    wiring.reprocessing_minutes = [] { return 1; };
    wiring.timers = &timers_;
    alarms_ = std::make_unique<TProcessarAlarme>(std::move(wiring));
  }
  // A pass whose failure the thread's loop would log and survive.
  void SafePass() {
    try {
      alarms_->Pass();
    } catch (const std::exception&) {
    }
  }
  testing::ProgramFolder folder_{"qv_mistrel_alarm_road", "mistrel"};
  testing::FakeClock clock_;
  common::TQuorvelLogger log_{clock_};
  std::shared_ptr<ValidatingRules> rules_ = std::make_shared<ValidatingRules>();
  FakeStore::State state_;
  AlarmTimers timers_{AlarmTimers::Wiring{&clock_, nullptr, nullptr, {}}};
  std::vector<int> reports_;
  std::vector<std::vector<int>> reprocessing_reports_;
  std::unique_ptr<TProcessarAlarme> alarms_;
};

TEST_F(AlarmRoadTest, TwentyFiveHundredRawAlarmsGoInPassesOf1100And1100And300) {
  state_.waiting = 2500;
  for (int i = 0; i < 3; ++i) alarms_->Pass();
  EXPECT_EQ(state_.pass_sizes, (std::vector<std::size_t>{1100, 1100, 300}));
  EXPECT_EQ(reports_, (std::vector<int>{1100, 1100, 300}));
  EXPECT_EQ(state_.fetches, 1) << "nothing is fetched while the list holds alarms";
  EXPECT_EQ(alarms_->PendingAlarms(), 0u);
  // More than 100 handled: the next pass fetches again without a new notice.
  state_.waiting = 7;
  alarms_->Pass();
  EXPECT_EQ(state_.fetches, 2);
  EXPECT_EQ(reports_.back(), 7);
  // At most 100: the next fetch waits for a notice.
  alarms_->Pass();
  EXPECT_EQ(state_.fetches, 2);
  alarms_->AdicionarAlarmeLista();
  alarms_->Pass();
  EXPECT_EQ(state_.fetches, 3);
}

// The raw rows of a rolled-back pass are back in the table but never handed out again: the
// next pass, without any notice, reads them again and stores and reports each once.
TEST_F(AlarmRoadTest, ARolledBackPassIsWorkedAgainAtTheNextPassAndEachAlarmOnce) {
  state_.waiting = 5;
  state_.fail_validation = true;
  SafePass();
  EXPECT_TRUE(reports_.empty());
  EXPECT_EQ(state_.stores_made, 1);
  EXPECT_EQ(state_.table.size(), 5u);
  state_.fail_validation = false;
  alarms_->Pass();
  EXPECT_EQ(state_.stores_made, 2) << "a new connection after the failure";
  EXPECT_EQ(state_.rebuilds, 2) << "at the first pass and after the failure";
  EXPECT_EQ(reports_, (std::vector<int>{5}));
  EXPECT_TRUE(state_.table.empty());
  EXPECT_EQ(state_.stored.size(), 5u);
  for (const auto& [code, times] : state_.stored) EXPECT_EQ(times, 1) << code;
  alarms_->AdicionarAlarmeLista();
  alarms_->Pass();
  EXPECT_EQ(reports_, (std::vector<int>{5})) << "nothing comes twice";
}

// Alarms fetched by a thread that ended before working them are read again by the next thread.
TEST_F(AlarmRoadTest, AlarmsFetchedBeforeARestartAreWorkedOnceAfterIt) {
  state_.waiting = 1500;
  alarms_->Pass();  // fetches 1500, works 1100
  EXPECT_EQ(reports_, (std::vector<int>{1100}));
  MakeAlarms();
  alarms_->Pass();
  alarms_->Pass();
  EXPECT_EQ(reports_, (std::vector<int>{1100, 400}));
  EXPECT_EQ(state_.stored.size(), 1500u);
  for (const auto& [code, times] : state_.stored) ASSERT_EQ(times, 1) << code;
}

TEST_F(AlarmRoadTest, WithoutARuleDecisionRawAlarmsWaitInTheDatabase) {
  TProcessarAlarme::Wiring wiring;
  wiring.clock = &clock_;
  wiring.log = &log_;
  auto unloaded = std::make_shared<test::RecordingRules>();
  wiring.rules = [unloaded] { return unloaded; };
  wiring.store = [this] { return std::make_unique<FakeStore>(state_); };
  TProcessarAlarme alarms(std::move(wiring));
  state_.waiting = 3;
  alarms.Pass();
  EXPECT_EQ(state_.fetches, 0);
  EXPECT_EQ(state_.waiting, 3);
}

TEST_F(AlarmRoadTest, QueuedSourcesAreWorkedByThePassAndReportedWithItsAlarms) {
  ListaPontoPeriodico points;
  for (int i = 0; i < 1003; ++i) {
    auto& p = points.Add();
    p.CodigoVeiculo = i;
    p.Tipo = i == 1 ? "F" : "P";
  }
  alarms_->GerarAlarmesPeriodico(points);
  alarms_->GerarAlarmesPacman(5, nullptr);
  TPontoPeriodico point;
  alarms_->GerarAlarmesPacman(6, &point);
  alarms_->GerarAlarmesCumprimento(900, 10, 20, 2, platform::TDateTime());
  EXPECT_EQ(alarms_->ResumoServidor(), "TProcessarAlarme.Periodico: 000 [X]; 1002 [W]");
  EXPECT_EQ(alarms_->ResumoPacMan(), "TProcessarAlarme.PacMan..: 000 [X]; 001 [W]");
  EXPECT_EQ(alarms_->ResumoCumprimentos(), "TProcessarAlarme.Cumprts.: 000 [X]; 001 [W]");
  state_.waiting = 2;
  alarms_->Pass();
  ASSERT_EQ(rules_->generated.size(), 1002u) << "1000 points, one checkpoint, one delay";
  EXPECT_EQ(rules_->generated[1], 2) << "a point that is not of type P is never queued";
  EXPECT_EQ(rules_->generated[1000], 1006);
  EXPECT_EQ(rules_->generated[1001], 2002);
  EXPECT_EQ(reports_, (std::vector<int>{1004})) << "raw and generated alarms in one report";
  rules_->generated.clear();
  alarms_->Pass();
  EXPECT_EQ(rules_->generated, (std::vector<int>{1001, 1002}));
  // Without periodic rules, points are consumed without effect.
  rules_->periodic_rules = false;
  rules_->generated.clear();
  alarms_->GerarAlarmesPeriodico(points);
  alarms_->Pass();
  alarms_->Pass();
  EXPECT_TRUE(rules_->generated.empty());
}

ListaNotificacaoColetor Events(std::vector<std::pair<int, int>> code_and_function) {
  ListaNotificacaoColetor list;
  for (auto [code, function] : code_and_function) {
    auto& e = list.Add();
    e.Codigo = code;
    e.CodigoVeiculo = 10;
    e.CodigoDispositivo = 20;
    e.CodigoFuncao = function;
  }
  return list;
}

// Buffer rows go only with finished events: a duplicate announcement is dropped while its first
// copy is in process, a failed event stays ready for a later pass (its row kept), a held one
// waits for its vehicle's history notification.
TEST_F(AlarmRoadTest, CollectorEventsLeaveWithTheirBufferRowOnlyWhenDone) {
  rules_->failures = 1;
  alarms_->AdicionarEventosColetor(Events({{11, 2}, {11, 2}, {0, 0}, {0, 0}, {12, 1}}));
  EXPECT_EQ(alarms_->PendingCollectorEvents(), 5u);
  alarms_->Pass();
  // 11 failed and stays; both events without a row ran; 12 is held.
  EXPECT_EQ(rules_->runs, (std::vector<int>{11, 0, 0, 12}));
  EXPECT_TRUE(state_.deleted_buffers.empty());
  EXPECT_EQ(alarms_->PendingCollectorEvents(), 2u);
  rules_->runs.clear();
  const int stores = state_.stores_made;
  alarms_->Pass();
  EXPECT_EQ(state_.stores_made, stores + 1) << "a new connection after the failed run";
  EXPECT_TRUE(rules_->runs.empty()) << "the failed event waits the history-processing delay";
  EXPECT_EQ(alarms_->ExtraWaitMs(), 100) << "nothing else waits: the thread sleeps that delay";
  clock_.Advance(platform::Milliseconds(150));
  alarms_->Pass();
  EXPECT_EQ(rules_->runs, (std::vector<int>{11}));
  EXPECT_EQ(alarms_->ExtraWaitMs(), 0);
  EXPECT_EQ(state_.deleted_buffers, (std::vector<int>{11}));
  // Announced again once finished: processed again.
  alarms_->AdicionarEventosColetor(Events({{11, 0}}));
  alarms_->Pass();
  EXPECT_EQ(state_.deleted_buffers, (std::vector<int>{11, 11}));
  EXPECT_TRUE(rules_->released.empty());
  alarms_->NotificarHistorico(10, 20, platform::TDateTime());
  alarms_->Pass();
  EXPECT_EQ(rules_->released, (std::vector<int64_t>{10}));
}

// The first pass after 03:00 deletes what came before 03:00 of the day before, once a day; an
// event that kept failing since before that goes with its row, logged.
TEST_F(AlarmRoadTest, TheBufferIsCleanedOnceADayAfterThreeOClock) {
  clock_.SetNow(At(2, 0).ToSystemTimeFromLocal());
  MakeAlarms();
  rules_->failures = 1000;
  alarms_->AdicionarEventosColetor(Events({{40, 2}}));
  alarms_->Pass();
  EXPECT_TRUE(state_.cleanups.empty());
  EXPECT_EQ(alarms_->PendingCollectorEvents(), 1u);
  clock_.Advance(std::chrono::hours(1) + platform::Milliseconds(1));
  alarms_->Pass();
  EXPECT_EQ(rules_->dropped, std::vector<int>{40});
  EXPECT_EQ(alarms_->PendingCollectorEvents(), 0u);
  EXPECT_NE(test::ReadLogs(folder_.path() / "Logs", "")
                .find("Evento coletor descartado pela limpeza do buffer após falhas: Veículo[10] "
                      "Dispositivo[20] CódigoBD[40]"),
            std::string::npos);
  ASSERT_EQ(state_.cleanups.size(), 1u);
  EXPECT_NEAR(state_.cleanups[0].Value(), At(3, 0).Value() - 1, 1e-9);
  clock_.Advance(std::chrono::hours(23));
  alarms_->Pass();
  EXPECT_EQ(state_.cleanups.size(), 1u);
  clock_.Advance(std::chrono::hours(1));
  alarms_->Pass();
  ASSERT_EQ(state_.cleanups.size(), 2u);
  EXPECT_NEAR(state_.cleanups[1].Value(), At(3, 0).Value(), 1e-9);
}

TEST_F(AlarmRoadTest, ADistanceWaitIsDroppedAfterItsBoundWithALogLine) {
  alarms_->AdicionarEventosColetor(Events({{30, 3}}));
  alarms_->Pass();
  EXPECT_EQ(state_.deleted_buffers, (std::vector<int>{30})) << "the event itself is done";
  alarms_->Pass();
  EXPECT_EQ(rules_->distance_checks, 1);
  clock_.Advance(std::chrono::hours(23));
  alarms_->Pass();
  EXPECT_EQ(rules_->distance_checks, 2);
  clock_.Advance(std::chrono::hours(1));
  alarms_->Pass();
  alarms_->Pass();
  EXPECT_EQ(rules_->distance_checks, 3) << "checked once more, then dropped";
  EXPECT_NE(test::ReadLogs(folder_.path() / "Logs", "").find("Espera de distância descartada"),
            std::string::npos);
}

// Rows of REPROCESSAR_ALARMES are announced in their order with repeats, wind the vehicle's
// occurrence times back to a second before its earliest period, replay its periodic positions,
// and are worked once while nobody deletes them.
TEST_F(AlarmRoadTest, ReprocessingAnnouncesEachRowOnceAndReplaysItsPeriodicPositions) {
  state_.reprocessing = {{7, At(9, 0), At(9, 30)}, {2, At(9, 10), At(9, 20)},
                         {7, At(10, 0), At(10, 30)}};
  alarms_->Pass();
  ASSERT_EQ(reprocessing_reports_.size(), 1u);
  EXPECT_EQ(reprocessing_reports_[0], (std::vector<int>{7, 2, 7}));
  ASSERT_EQ(rules_->wound_back.size(), 2u);
  EXPECT_NEAR(rules_->wound_back[7].Value(), At(8, 59, 59).Value(), 1e-9);
  // The replayed points join the periodic queue and are worked in the same pass.
  EXPECT_EQ(rules_->generated, (std::vector<int>{5007, 5007, 5002, 5002, 5007, 5007}));
  EXPECT_NE(test::ReadLogs(folder_.path() / "Logs", "")
                .find("[Reprocessamento] Montando lista de Periodicos de 3 reprocessamentos para "
                      "gerar alarmes"),
            std::string::npos);
  // Nobody deleted the rows: the next check, a minute later, repeats nothing.
  clock_.Advance(std::chrono::minutes(1) + platform::Milliseconds(1));
  alarms_->Pass();
  EXPECT_EQ(state_.reprocessing_reads, 2);
  EXPECT_EQ(reprocessing_reports_.size(), 1u);
  // A row that left the table and came back is worked again.
  state_.reprocessing.pop_back();
  clock_.Advance(std::chrono::minutes(1) + platform::Milliseconds(1));
  alarms_->Pass();
  state_.reprocessing.push_back({7, At(10, 0), At(10, 30)});
  clock_.Advance(std::chrono::minutes(1) + platform::Milliseconds(1));
  alarms_->Pass();
  ASSERT_EQ(reprocessing_reports_.size(), 2u);
  EXPECT_EQ(reprocessing_reports_[1], (std::vector<int>{7}));
  EXPECT_EQ(state_.pairing_rebuilds, 2) << "the start events' waiting list, once per reprocessing";
}

// A check that fails half-way (before or after announcing its rows to DBClient) is run again in
// full at the next pass: each row is announced and its positions replayed once, not lost for as
// long as the row stays in the table.
TEST_F(AlarmRoadTest, AReprocessingThatFailsIsRunAgainAndReplayedOnce) {
  for (const bool after_announcing : {false, true}) {
    SCOPED_TRACE(after_announcing ? "after announcing" : "before announcing");
    reprocessing_reports_.clear();
    rules_->generated.clear();
    state_ = {};
    MakeAlarms();
    state_.reprocessing = {{7, At(9, 0), At(9, 30)}, {2, At(9, 10), At(9, 20)}};
    if (after_announcing)
      state_.failing_pairing_rebuilds = 1;
    else
      state_.failing_periodicos_read = 2;  // the second period's read fails
    SafePass();
    EXPECT_EQ(reprocessing_reports_.size(), after_announcing ? 1u : 0u);
    EXPECT_TRUE(rules_->generated.empty()) << "nothing of a failed check is replayed";
    alarms_->Pass();
    ASSERT_EQ(reprocessing_reports_.size(), 1u);
    EXPECT_EQ(reprocessing_reports_[0], (std::vector<int>{7, 2}));
    EXPECT_EQ(rules_->generated, (std::vector<int>{5007, 5007, 5002, 5002}));
    clock_.Advance(std::chrono::minutes(1) + platform::Milliseconds(1));
    alarms_->Pass();
    EXPECT_EQ(reprocessing_reports_.size(), 1u);
    EXPECT_EQ(rules_->generated.size(), 4u);
    EXPECT_NE(test::ReadLogs(folder_.path() / "Logs", "").find("Reprocessar Alarmes -> "),
              std::string::npos);
  }
}

TEST_F(AlarmRoadTest, ThreeEmptyReprocessingChecksFetchWithoutANotice) {
  alarms_->Pass();  // the first pass fetches: the thread starts with the fetch asked for
  EXPECT_EQ(state_.fetches, 1);
  for (int i = 0; i < 2; ++i) {
    clock_.Advance(std::chrono::minutes(1) + platform::Milliseconds(1));
    alarms_->Pass();
  }
  EXPECT_EQ(state_.fetches, 1);
  clock_.Advance(std::chrono::minutes(1) + platform::Milliseconds(1));
  alarms_->Pass();
  EXPECT_EQ(state_.reprocessing_reads, 4);
  EXPECT_EQ(state_.fetches, 2);
}

// Expired limit timers: a pass stores their alarms and reports them with its own; a store that
// fails keeps them for the next pass; an expiry never stops another running timer of the same
// vehicle and configuration; drivers are alerted once per stored alarm.
TEST_F(AlarmRoadTest, ExpiredTimersAlarmsAreStoredByThePassAndKeptWhenTheStoreFails) {
  ConfigRow row;
  row.Codigo = 40;
  row.IdEvento = "S1";
  row.LimiteFixo = true;
  row.LimiteValor = 1.0 / 1440;
  row.NotificarAoValidar = true;
  row.TextoAoValidar = "Feche a porta";
  const TConfigAlarme config(row);
  const TVeiculoRegra vehicle("CAM-12", "UNIT-12", "ABC1D23", 12, 20, 5, 3, 9, -23.55, -46.63,
                              At(10, 0), false, false);
  timers_.IniciarTimerVeiculo(1, 3, vehicle, config);
  clock_.Advance(platform::Milliseconds(30000));
  timers_.IniciarTimerVeiculo(1, 3, vehicle, config);  // a second start of the same vehicle
  clock_.Advance(platform::Milliseconds(31000));
  ASSERT_EQ(timers_.ExpireDue(), 1);

  state_.fail_timers = true;
  SafePass();
  EXPECT_TRUE(reports_.empty());
  EXPECT_EQ(timers_.PendingExpired(), 1u) << "kept for the next pass";
  EXPECT_TRUE(rules_->alerts.empty());

  state_.fail_timers = false;
  alarms_->Pass();
  EXPECT_EQ(reports_, (std::vector<int>{1}));
  EXPECT_EQ(timers_.PendingExpired(), 0u);
  EXPECT_EQ(rules_->alerts, (std::vector<std::string>{"Feche a porta"}));
  EXPECT_EQ(timers_.TotalTimers(), 1u) << "the second timer still runs";

  clock_.Advance(platform::Milliseconds(30000));
  ASSERT_EQ(timers_.ExpireDue(), 1);
  alarms_->Pass();
  EXPECT_EQ(reports_, (std::vector<int>{1, 1}));
  EXPECT_EQ(timers_.TotalTimers(), 0u);
}

}  // namespace
}  // namespace quorvel::processes
