// Alarms raised by the process server itself, on the rule controller over an in-memory source:
// which configurations a checkpoint non-conformity, a sector delay and a periodic position reach,
// with which rule origin, and what is stored, mailed and reported.
#ifdef QV_PROCESSES_RULES

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "processes/alarms/collector_alarms.h"
#include "processes/alarms/source_alarms.h"
#include "processes/rules/tests/fake_rule_source.h"
#include "processes/tests/process_test_support.h"
#include "testing/db/program_fixture.h"

namespace quorvel::processes {
namespace {

constexpr int kOperation = 1, kVehicle = 10, kProfile = 5;

struct Stored {
  int config;
  int origem;
  platform::TDateTime data_hora{};
};

// Records what would be stored; alarms for the operator are appended as the store does.
class RecordingWriter final : public RuleAlarmWriter {
 public:
  bool GerarAlarmeValido(const RuleAlarmConfig& config, int regra_origem,
                         std::vector<TAvisoNovosAlarmes>& lista, TAvisoNovosAlarmes& alarme,
                         const RelatedPosition&) override {
    if (auto f = failures.find(config.Codigo); f != failures.end() && f->second > 0) {
      --f->second;
      return false;  // the store logged and rolled back
    }
    if (config.EnviarOperador || config.SalvarRelatorio)
      stored.push_back({config.Codigo, regra_origem, alarme.DataHora});
    if (config.EnviarOperador) lista.push_back(alarme);
    return true;
  }
  void InformarNovoAlarme(const TAvisoNovosAlarmes& alarme) override {
    mailed.push_back(alarme.CodigoAlarmeEvento);
  }
  bool UltimoHistorico(int, platform::TDateTime& local, platform::TDateTime& gmt) override {
    local = history_local;
    gmt = history_gmt;
    return history_local.Value() > 0;
  }
  // As the database answers it when `database` is set (what survives a restart).
  bool AlarmeGravado(int, int, int config, platform::TDateTime data_hora) override {
    return database && std::any_of(stored.begin(), stored.end(), [&](const Stored& s) {
             return s.config == config && s.data_hora == data_hora;
           });
  }
  bool database = false;
  platform::TDateTime history_local, history_gmt;
  std::vector<Stored> stored;
  std::vector<int> mailed;
  std::map<int, int> failures;  // configuration -> stores that fail
};

class AlarmSourcesTest : public ::testing::Test {
 protected:
  // One operation of company 1 (the fake source's company of every vehicle) with one vehicle.
  void Load(std::vector<ConfigRow> configs) {
    h_.source.operations[kOperation] = {kOperation, "Operacao 1", 1, false};
    VehicleRow v;
    v.Identificador = "V10";
    v.CodigoVeiculo = kVehicle;
    v.CodigoDispositivo = 20;
    v.CodigoAlarmes = kProfile;
    h_.source.vehicles[kOperation] = {v};
    for (ConfigRow& c : configs) c.CodigoAlarme = kProfile;
    h_.source.configs[kOperation] = configs;
    h_.controle.Inicializar();
  }
  static ConfigRow Config(int codigo, const char* origem, int prioridade = 1) {
    ConfigRow c;
    c.Codigo = codigo;
    c.Descricao = "Config " + std::to_string(codigo);
    c.InstanciaExecucao = "S";
    c.OrigemEvento = origem;
    c.Prioridade = prioridade;
    return c;
  }
  static TPontoPeriodico Point() {
    TPontoPeriodico p;
    p.CodigoVeiculo = kVehicle;
    p.CodigoAVL = 20;
    p.Latitude = -23000000;
    p.Longitude = -46000000;
    p.DataHora = platform::TDateTime::FromParts({2026, 12, 17, 9, 0, 0, 0});
    p.Velocidade = 40;
    p.Observacao = "ponto 3 pulado";
    p.Tipo = "P";
    return p;
  }

  // A collector event of function 5 at 09:30 whose device is at GMT-3 with its last history at
  // 09:29 local, 12:29 GMT (so the event is at 12:30 GMT).
  CollectorEventPtr EventBehindTheHistory() {
    auto event = std::make_shared<TNotificacaoColetor>();
    event->Codigo = 5;
    event->CodigoVeiculo = kVehicle;
    event->CodigoDispositivo = 20;
    event->CodigoFuncao = 5;
    event->DataHora = kEventTime;
    writer_.history_local = platform::TDateTime(kEventTime.Value() - 1.0 / 1440);
    writer_.history_gmt = platform::TDateTime(writer_.history_local.Value() + 3.0 / 24);
    return event;
  }
  const platform::TDateTime kEventTime = platform::TDateTime::FromParts({2026, 12, 17, 9, 30, 0, 0});

  TOperacao& Operation() { return *h_.controle.Operacoes().front(); }
  testing::ProgramFolder folder_{"qv_mistrel_alarm_sources", "mistrel"};
  test::RulesHarness h_;
  SourceAlarms sources_{h_.controle};
  RecordingWriter writer_;
  std::vector<TAvisoNovosAlarmes> pass_;
};

TEST_F(AlarmSourcesTest, ACheckpointReachesEveryPeriodicConfigurationWithItineraryRules) {
  ConfigRow itinerary = Config(1, "PER");
  itinerary.ItinerarioTipo = 1;
  itinerary.ItinerarioValor = 1;
  ConfigRow report_only = itinerary;
  report_only.Codigo = 2;
  report_only.Prioridade = 0;
  report_only.SalvarRelatorio = true;
  ConfigRow mail_only = itinerary;
  mail_only.Codigo = 3;
  mail_only.Prioridade = 0;
  ConfigRow other_origin = itinerary;
  other_origin.Codigo = 4;
  other_origin.OrigemEvento = "MAC";
  Load({itinerary, report_only, mail_only, other_origin, Config(5, "PER")});

  TAlarmePacMan pacman;
  pacman.CodigoInconf = 77;
  pacman.GetPontoPeriodico() = Point();
  EXPECT_TRUE(sources_.GerarAlarmesPacman(pacman, pass_, writer_));
  ASSERT_EQ(writer_.stored.size(), 2u);
  EXPECT_EQ(writer_.stored[0].config, 1);
  EXPECT_EQ(writer_.stored[0].origem, 6);
  EXPECT_EQ(writer_.stored[1].config, 2);
  EXPECT_EQ(writer_.mailed, (std::vector<int>{1, 2, 3})) << "mailed whatever its flags";
  ASSERT_EQ(pass_.size(), 1u) << "only the operator's alarm is reported";
  EXPECT_EQ(pass_[0].CodigoInconformPacMan, 77);
  EXPECT_EQ(pass_[0].Observacao, "ponto 3 pulado");
  EXPECT_EQ(pass_[0].Latitude, -23000000);
  EXPECT_EQ(pass_[0].Operacao, "Operacao 1");
}

TEST_F(AlarmSourcesTest, ASectorDelayReachesOnlyConfigurationsOfItsKind) {
  ConfigRow kind2 = Config(1, "PER");
  kind2.CumprimentoValor = 2;
  ConfigRow kind1 = Config(2, "PER");
  kind1.CumprimentoValor = 1;
  Load({kind2, kind1});
  TAlarmeSetor atraso;
  atraso.CodigoSetorCumprimento = 900;
  atraso.CodigoVeiculo = kVehicle;
  atraso.Atraso = 2;
  atraso.DataHora = Point().DataHora;
  EXPECT_TRUE(sources_.GerarAlarmesCumprimento(atraso, pass_, writer_));
  ASSERT_EQ(writer_.stored.size(), 1u);
  EXPECT_EQ(writer_.stored[0].config, 1);
  EXPECT_EQ(writer_.stored[0].origem, 7);
  ASSERT_EQ(pass_.size(), 1u);
  EXPECT_EQ(pass_[0].TipoAtraso, 2);
  EXPECT_EQ(pass_[0].CodigoSetorCumprimento, 900);
  atraso.Atraso = 3;
  EXPECT_FALSE(sources_.GerarAlarmesCumprimento(atraso, pass_, writer_));
}

TEST_F(AlarmSourcesTest, APeriodicPointWithoutPeriodicRulesGeneratesNothing) {
  Load({Config(1, "MAC")});
  EXPECT_FALSE(h_.controle.ExisteRegrasPeriodico());
  EXPECT_FALSE(sources_.GerarAlarmesPeriodico(Point(), pass_, writer_));
  EXPECT_TRUE(writer_.stored.empty());
  EXPECT_TRUE(writer_.mailed.empty());
}

// An itinerary configuration whose device's history is a minute behind the event holds the event
// back until a notification of its vehicle and device releases it; the release moves the
// vehicle's periodic time past the event, so the informed run is not held again.
TEST_F(AlarmSourcesTest, AnEventBehindTheHistoryWaitsForItsNotificationOrItsTimeOut) {
  ConfigRow itinerary = Config(1, "MAC");
  itinerary.CodigoFuncao = 5;
  itinerary.ItinerarioTipo = 1;
  itinerary.ItinerarioValor = 1;
  Load({itinerary});
  std::vector<std::string> requested;
  std::vector<TPontoPeriodico> to_sectors;
  CollectorAlarms collector(h_.controle,
                            {&h_.clock, [] { return 5; },
                             [&](const std::string& serial) { requested.push_back(serial); },
                             [&](const ListaPontoPeriodico& list) {
                               for (int i = 0; i < list.GetCount(); ++i) to_sectors.push_back(list[i]);
                               return true;
                             }});
  const platform::TDateTime event_time = kEventTime;
  const CollectorEventPtr event = EventBehindTheHistory();
  std::vector<CollectorEventPtr> distance;

  for (bool by_timeout : {false, true}) {
    SCOPED_TRACE(by_timeout ? "time-out" : "notification");
    event->Status = StatusNotificacao::Pronto;
    // Positions ahead of the event, so the device's history decides.
    Operation().Veiculos().front()->AtualizarDataHoraPeriodico(
        platform::TDateTime(event_time.Value() + 1.0 / 1440));
    EXPECT_EQ(collector.GerarAlarmesColetor(event, false, pass_, distance, writer_),
              CollectorOutcome::kHeld);
    EXPECT_NEAR(event->DataHoraGMT.Value(), event_time.Value() + 3.0 / 24, 1e-9);
    EXPECT_EQ(collector.TotalEspera(), 1u);
    if (by_timeout) {
      collector.VerificarTimeoutHistoricoColeta();
      EXPECT_EQ(collector.TotalEspera(), 1u) << "not before the itinerary time-out";
      h_.clock.Advance(std::chrono::minutes(6));
      collector.VerificarTimeoutHistoricoColeta();
    } else {
      collector.InformarBaixaHistorico({kVehicle, 99, event_time});  // another device: no release
      EXPECT_EQ(collector.TotalEspera(), 1u);
      collector.InformarBaixaHistorico({kVehicle, 20, writer_.history_gmt});
      // The download reaches the sector thread as one point of the vehicle and device.
      ASSERT_EQ(to_sectors.size(), 1u);
      EXPECT_EQ(to_sectors[0].CodigoVeiculo, kVehicle);
      EXPECT_EQ(to_sectors[0].CodigoAVL, 20);
      EXPECT_EQ(to_sectors[0].DataHora, writer_.history_local);
      EXPECT_TRUE(to_sectors[0].NumeroSerie.empty());
    }
    EXPECT_EQ(collector.TotalEspera(), 0u);
    EXPECT_EQ(event->Status, StatusNotificacao::Informado);
    EXPECT_NEAR(Operation().Veiculos().front()->fPosicaoPeriodico.DataHora.Value(),
                event_time.Value() + 10.0 / 86400000, 1e-9)
        << "an earlier notification time becomes the event's time plus 10 ms";
    EXPECT_EQ(collector.GerarAlarmesColetor(event, true, pass_, distance, writer_),
              CollectorOutcome::kDone);
  }
  EXPECT_TRUE(requested.empty());
  EXPECT_EQ(to_sectors.size(), 1u) << "a time-out hands nothing to the sectors";
}

// A collector event whose run failed runs again without storing twice what it stored before the
// failure; the configuration that failed meets its rules as before (not as a repeated
// occurrence) and alerts the driver once. However long the store keeps failing the event is kept; and after a restart (the
// run's memory gone) what the database holds is not stored again.
TEST_F(AlarmSourcesTest, AFailedCollectorEventRunsAgainAndStoresEachAlarmOnce) {
  ConfigRow plain = Config(1, "MAC");
  plain.CodigoFuncao = 5;
  ConfigRow ruled = Config(2, "MAC");
  ruled.CodigoFuncao = 5;
  ruled.DentroHorario = true;
  const bool every_day[7] = {true, true, true, true, true, true, true};
  ruled.Periodos = {TPeriodo(0, 0.99999, every_day)};
  ruled.NotificarAoValidar = true;
  ruled.TextoAoValidar = "Coleta";
  Load({plain, ruled});
  CollectorAlarms collector(h_.controle, {&h_.clock, [] { return 5; }, {}, {}});
  auto event = [](int hour) {
    auto e = std::make_shared<TNotificacaoColetor>();
    e->Codigo = hour;
    e->CodigoVeiculo = kVehicle;
    e->CodigoDispositivo = 20;
    e->CodigoFuncao = 5;
    e->DataHora = platform::TDateTime::FromParts({2026, 12, 17, hour, 0, 0, 0});
    return e;
  };
  auto stored = [&] {
    std::vector<int> configs;
    for (const Stored& s : writer_.stored) configs.push_back(s.config);
    return configs;
  };
  std::vector<CollectorEventPtr> distance;
  const auto nine = event(9);
  writer_.failures[2] = 1;
  EXPECT_EQ(collector.GerarAlarmesColetor(nine, false, pass_, distance, writer_),
            CollectorOutcome::kFailed);
  EXPECT_EQ(stored(), std::vector<int>{1});
  EXPECT_EQ(collector.GerarAlarmesColetor(nine, false, pass_, distance, writer_),
            CollectorOutcome::kDone);
  EXPECT_EQ(stored(), (std::vector<int>{1, 2}));
  EXPECT_EQ(h_.actions.alerts.size(), 1u) << "the failed run's driver alert is not sent";

  // A long database outage: every run fails and the event is still there afterwards.
  writer_.failures[1] = 50;
  const auto ten = event(10);
  for (int run = 0; run < 50; ++run)
    ASSERT_EQ(collector.GerarAlarmesColetor(ten, false, pass_, distance, writer_),
              CollectorOutcome::kFailed)
        << run;
  EXPECT_EQ(collector.GerarAlarmesColetor(ten, false, pass_, distance, writer_),
            CollectorOutcome::kDone);
  EXPECT_EQ(stored(), (std::vector<int>{1, 2, 1}));

  // Stopped after configuration 1 was stored: the restarted program reads the event again.
  writer_.database = true;
  const auto stored_before = writer_.stored.size();
  EXPECT_EQ(collector.GerarAlarmesColetor(event(11), false, pass_, distance, writer_),
            CollectorOutcome::kDone);
  ASSERT_EQ(writer_.stored.size(), stored_before + 1);
  CollectorAlarms restarted(h_.controle, {&h_.clock, [] { return 5; }, {}, {}});
  EXPECT_EQ(restarted.GerarAlarmesColetor(event(11), false, pass_, distance, writer_),
            CollectorOutcome::kDone);
  EXPECT_EQ(writer_.stored.size(), stored_before + 1);
}

// One configuration holds the event back for history and another fails; the history release
// comes before the next run: the informed run still runs the configuration that failed.
TEST_F(AlarmSourcesTest, AConfigurationThatFailedRunsWhenTheReleaseComesFirst) {
  ConfigRow itinerary = Config(1, "MAC");
  itinerary.CodigoFuncao = 5;
  itinerary.ItinerarioTipo = 1;
  itinerary.ItinerarioValor = 1;
  ConfigRow plain = Config(2, "MAC");
  plain.CodigoFuncao = 5;
  Load({itinerary, plain});
  CollectorAlarms collector(h_.controle, {&h_.clock, [] { return 5; }, {}, {}});
  const CollectorEventPtr event = EventBehindTheHistory();
  Operation().Veiculos().front()->AtualizarDataHoraPeriodico(
      platform::TDateTime(kEventTime.Value() + 1.0 / 1440));
  writer_.failures[2] = 1;
  std::vector<CollectorEventPtr> distance;
  EXPECT_EQ(collector.GerarAlarmesColetor(event, false, pass_, distance, writer_),
            CollectorOutcome::kFailed);
  EXPECT_EQ(collector.TotalEspera(), 1u);
  collector.InformarBaixaHistorico({kVehicle, 20, writer_.history_gmt});
  ASSERT_EQ(event->Status, StatusNotificacao::Informado);
  EXPECT_EQ(collector.GerarAlarmesColetor(event, true, pass_, distance, writer_),
            CollectorOutcome::kDone);
  EXPECT_EQ(std::count_if(writer_.stored.begin(), writer_.stored.end(),
                          [](const Stored& s) { return s.config == 2; }),
            1);
}

// The collector sends the entry's SLA in minutes: a time rule "elapsed over the SLA" fires 45
// minutes after its origin event for a 30-minute SLA and holds for a 60-minute one.
TEST_F(AlarmSourcesTest, TheEntrysSlaMinutesDecideTheTimeRule) {
  ConfigRow sla = Config(1, "MAC");
  sla.CodigoFuncao = 5;
  sla.TempoSLA = true;
  sla.TempoMaior = true;
  sla.EventosRelacao = {{0, 4, 0, 0, 0, "TT"}};
  Load({sla});
  CollectorAlarms collector(h_.controle, {&h_.clock, [] { return 5; }, {}, {}});
  const platform::TDateTime origin = platform::TDateTime::FromParts({2026, 12, 17, 9, 0, 0, 0});
  std::vector<CollectorEventPtr> distance;
  auto event = [&](int funcao, double minutes_after, double sla_minutes) {
    auto e = std::make_shared<TNotificacaoColetor>();
    e->CodigoVeiculo = kVehicle;
    e->CodigoDispositivo = 20;
    e->CodigoFuncao = funcao;
    e->CodigoValorValido = 9;  // no relation matches by value
    e->DataHora = platform::TDateTime(origin.Value() + minutes_after / 1440);
    e->TempoSLA = platform::TDateTime(sla_minutes);
    return e;
  };
  double day = 0;  // each case on a day of its own
  for (const auto& [sla_minutes, fires] : {std::pair{60.0, false}, std::pair{30.0, true}}) {
    SCOPED_TRACE(sla_minutes);
    writer_.stored.clear();
    collector.GerarAlarmesColetor(event(4, day, sla_minutes), false, pass_, distance, writer_);
    collector.GerarAlarmesColetor(event(5, day + 45, sla_minutes), false, pass_, distance,
                                  writer_);
    day += 1440;
    EXPECT_NEAR(Operation().Veiculos().front()->fTempoSLA, sla_minutes / 1440, 1e-12);
    EXPECT_EQ(writer_.stored.size(), fires ? 1u : 0u);
  }
}

}  // namespace
}  // namespace quorvel::processes

#endif  // QV_PROCESSES_RULES
