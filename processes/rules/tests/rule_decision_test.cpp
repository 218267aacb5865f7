// The rule decision over an in-memory model: vehicle look-up by event origin, the chain with its
// stop rules and origins, the status memory, entering and leaving, and the rules that compare
// with remembered origins.
#include <gtest/gtest.h>

#include "processes/rules/tests/fake_rule_source.h"

namespace quorvel::processes {
namespace {

using platform::TDateTime;
using test::RulesHarness;
using test::Square;

constexpr int kOperation = 1, kVehicle = 10, kProfile = 5, kFence = 100;
// Inside and outside the fence; a Monday at noon, then one minute per event.
constexpr double kInLat = -23.005, kInLng = -46.005, kOutLat = -23.5, kOutLng = -46.5;

TDateTime Minute(int n) { return TDateTime::FromParts({2024, 1, 1, 12, n, 0, 0}); }

class RuleDecisionTest : public ::testing::Test {
 protected:
  // One operation with one vehicle (alarm profile 5) and one fence; `configs` are its rules.
  void Load(std::vector<ConfigRow> configs, bool macro2 = false) {
    h->source.operations[kOperation] = {kOperation, "Operacao 1", 3, false};
    h->source.operation_fences[kOperation] = {kFence};
    h->source.fences[kFence] = {Square(-23.01, -46.01, 0.01)};
    VehicleRow v;
    v.Identificador = "V10";
    v.NumeroSerie = "S10";
    v.CodigoVeiculo = kVehicle;
    v.CodigoDispositivo = 20;
    v.CodigoAlarmes = kProfile;
    v.Latitude = static_cast<int>(kOutLat * 1e6);
    v.Longitude = static_cast<int>(kOutLng * 1e6);
    v.Macro2 = macro2;
    h->source.vehicles[kOperation] = {v};
    for (ConfigRow& c : configs) c.CodigoAlarme = kProfile;
    h->source.configs[kOperation] = configs;
    h->controle.Inicializar();
  }

  static ConfigRow Config(int codigo) {
    ConfigRow c;
    c.Codigo = codigo;
    c.Descricao = "Config " + std::to_string(codigo);
    c.Prioridade = 1;
    return c;
  }
  static TEntidade FenceEntity() { return TEntidade(1, 1, 1, 0, 0, kFence, 0); }

  AlarmVerdict At(int config, int minute, bool inside = true) {
    return h->controle.ValidarAlarme(kOperation, config, kVehicle, inside ? kInLat : kOutLat,
                                     inside ? kInLng : kOutLng, Minute(minute));
  }
  TOperacao& Operation() { return *h->controle.Operacoes().front(); }
  TVeiculoRegra& Vehicle() { return *Operation().Veiculos().front(); }

  void Fresh() { h = std::make_unique<RulesHarness>(); }

  std::unique_ptr<RulesHarness> h = std::make_unique<RulesHarness>();
};

TEST_F(RuleDecisionTest, GetVeiculoByEventOrigin) {
  struct Case {
    const char* origin;
    bool macro2;
    bool found;
  };
  const Case cases[] = {
      {"MAC", false, true},  {"MAC", true, false}, {"MC2", true, true},
      {"MC2", false, false}, {"PER", true, true},  {"", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.origin << " macro2 " << c.macro2);
    Fresh();
    ConfigRow row = Config(7);
    row.OrigemEvento = c.origin;
    Load({row}, c.macro2);
    TConfigAlarme* config = nullptr;
    ASSERT_TRUE(Operation().EventoExiste(7, config));
    TVeiculoRegra* v = Operation().GetVeiculo(kVehicle, *config, kInLat, kInLng, Minute(3), false);
    EXPECT_EQ(v != nullptr, c.found);
    // The position is updated whether or not the vehicle is returned.
    EXPECT_DOUBLE_EQ(Vehicle().fPosicao.Lat, kInLat);
    EXPECT_EQ(Vehicle().fPosicao.DataHora, Minute(3));
  }
}

TEST_F(RuleDecisionTest, GetVeiculoWithZeroCoordinatesUpdatesOnlyTheTimes) {
  Load({Config(7)});
  TConfigAlarme* config = nullptr;
  ASSERT_TRUE(Operation().EventoExiste(7, config));
  EXPECT_EQ(Operation().GetVeiculo(kVehicle + 1, *config, kInLat, kInLng, Minute(1), false),
            nullptr);
  ASSERT_NE(Operation().GetVeiculo(kVehicle, *config, 0, 0, Minute(4), true), nullptr);
  EXPECT_DOUBLE_EQ(Vehicle().fPosicao.Lat, kOutLat);
  EXPECT_EQ(Vehicle().fPosicao.DataHora, Minute(4));
  EXPECT_EQ(Vehicle().fPosicaoPeriodico.DataHora, Minute(4));
  ASSERT_NE(Operation().GetVeiculo(kVehicle, *config, 0, 0, TDateTime(), true), nullptr);
  EXPECT_EQ(Vehicle().fPosicao.DataHora, Minute(4));
  // A periodic report older than the last one moves the position but not the periodic one.
  ASSERT_NE(Operation().GetVeiculo(kVehicle, *config, kInLat, kInLng, Minute(2), true), nullptr);
  EXPECT_EQ(Vehicle().fPosicao.DataHora, Minute(2));
  EXPECT_EQ(Vehicle().fPosicaoPeriodico.DataHora, Minute(4));
}

TEST_F(RuleDecisionTest, InputsAndModelMisses) {
  Load({Config(7)});
  EXPECT_FALSE(
      h->controle.ValidarAlarme(kOperation, 0, kVehicle, kInLat, kInLng, Minute(1)).valido);
  EXPECT_FALSE(h->controle.ValidarAlarme(kOperation, 7, 0, kInLat, kInLng, Minute(1)).valido);
  EXPECT_FALSE(
      h->controle.ValidarAlarme(kOperation, 7, kVehicle, kInLat, kInLng, TDateTime()).valido);
  EXPECT_FALSE(
      h->controle.ValidarAlarme(kOperation + 1, 7, kVehicle, kInLat, kInLng, Minute(1)).valido);
  EXPECT_FALSE(
      h->controle.ValidarAlarme(kOperation, 8, kVehicle, kInLat, kInLng, Minute(1)).valido);
  EXPECT_FALSE(
      h->controle.ValidarAlarme(kOperation, 7, kVehicle + 1, kInLat, kInLng, Minute(1)).valido);
}

TEST_F(RuleDecisionTest, NoRulesValidatesEveryEventWithoutMemoryOrNotice) {
  ConfigRow row = Config(7);
  row.NotificarAoValidar = true;
  row.TextoAoValidar = "ok";
  Load({row});
  for (int i = 0; i < 3; ++i) {
    const AlarmVerdict v = At(7, 1);  // the same time each time
    EXPECT_TRUE(v.valido);
    EXPECT_TRUE(v.enviar_operador);
    EXPECT_EQ(v.regra_origem, 0);
  }
  EXPECT_TRUE(h->actions.alerts.empty());
}

// "Inside any fence of the operation" answers alike whether the alarm log keeps its debug lines
// or not, and follows the fences as they are reloaded.
TEST_F(RuleDecisionTest, AnyFenceFollowsReloadsWithAndWithoutDebugLines) {
  constexpr int kOther = 200;
  for (const common::TLogLevel level : {common::TLogLevel::stDebug, common::TLogLevel::stError}) {
    SCOPED_TRACE(level == common::TLogLevel::stDebug ? "debug lines" : "logging off");
    Fresh();
    h->log.SetLogLevel(level);
    ConfigRow row = Config(7);
    row.Persistente = true;
    row.EntidadeDentro = true;
    row.Entidades = {TEntidade(1, 1, 1, 0, 0, 0, 0)};
    Load({row});
    int minute = 0;
    const auto at = [&](double lat, double lng) {
      return h->controle.ValidarAlarme(kOperation, 7, kVehicle, lat, lng, Minute(++minute)).valido;
    };
    EXPECT_TRUE(at(kInLat, kInLng));
    EXPECT_TRUE(at(-23.0001, kInLng));  // just past the northern edge, within the tolerance
    EXPECT_FALSE(at(kOutLat, kOutLng));

    // The fence moves to where the outside point is.
    h->source.fences[kFence] = {Square(-23.51, -46.51, 0.02)};
    h->controle.RecarregarCerca(kFence);
    EXPECT_FALSE(at(kInLat, kInLng));
    EXPECT_TRUE(at(kOutLat, kOutLng));

    // A second fence joins the operation; then the operation loses the first one.
    h->source.fences[kOther] = {Square(-24.01, -47.01, 0.02)};
    h->source.operation_fences[kOperation] = {kFence, kOther};
    h->controle.RecarregarCercasOperacao(kOperation);
    EXPECT_TRUE(at(-24.0, -47.0));
    h->source.operation_fences[kOperation] = {kOther};
    h->controle.RecarregarCercasOperacao(kOperation);
    EXPECT_FALSE(at(kOutLat, kOutLng));
    EXPECT_TRUE(at(-24.0, -47.0));
  }
}

// The chain's combinations: which rules are configured, what each answers, ValidaTodas.
TEST_F(RuleDecisionTest, ChainStopsAndOrigins) {
  struct Case {
    const char* name;
    bool todas;
    bool entity;    // configured: inside the fence
    int inside;     // -1: entity not configured; else the event is inside
    int schedule;   // -1: not configured; 1: window holds; 0: it does not
    bool distance;  // a fixed distance rule that passes
    bool expected;
    int origin;
  };
  const Case cases[] = {
      {"todas: entity passes, schedule fails", true, true, 1, 0, false, false, 1},
      {"not todas: entity fails, schedule passes", false, true, 0, 1, false, true, 2},
      {"todas: entity and distance pass", true, true, 1, -1, true, true, 3},
      {"todas: entity fails first", true, true, 0, 1, true, false, 0},
      {"not todas: entity passes and decides", false, true, 1, 0, true, true, 1},
      {"not todas: last evaluated stands", false, true, 0, 0, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    ConfigRow row = Config(7);
    row.Persistente = true;  // no status memory here
    row.ValidaTodas = c.todas;
    if (c.entity) {
      row.EntidadeDentro = true;
      row.Entidades = {FenceEntity()};
    }
    const bool monday[7] = {false, true, false, false, false, false, false};
    const bool sunday[7] = {true, false, false, false, false, false, false};
    if (c.schedule >= 0) {
      row.DentroHorario = true;
      row.Periodos = {TPeriodo(0, 0.99, c.schedule == 1 ? monday : sunday)};
    }
    if (c.distance) {
      row.DistanciaFixa = true;
      row.DistanciaValor = 100000;  // travelled below 100 km passes
    }
    Load({row});
    CollectorEvent origin;
    origin.DataHora = Minute(0);
    Vehicle().AdicionarEventoDistancia(origin, *Operation().ConfigAlarmes().front());
    GLatLng a, b;
    a.Lat = kInLat;
    a.Lng = kInLng;
    b = a;
    b.Lat += 0.01;
    h->source.history = {a, b};
    Vehicle().AtualizarPosicaoPeriodico(kInLat, kInLng, Minute(59));
    const AlarmVerdict v = At(7, 5, c.inside == 1);
    EXPECT_EQ(v.valido, c.expected);
    if (v.valido) {
      EXPECT_EQ(v.regra_origem, c.origin);
    }
  }
}

TEST_F(RuleDecisionTest, RepeatedOccurrenceAtTheSamePositionTimeIsRejected) {
  ConfigRow row = Config(7);
  row.Persistente = true;
  row.EntidadeDentro = true;
  row.Entidades = {FenceEntity()};
  Load({row});
  EXPECT_TRUE(At(7, 1).valido);
  EXPECT_FALSE(At(7, 1).valido);
  EXPECT_TRUE(At(7, 2).valido);
}

// A lasting condition gives one alarm for a non-persistent configuration, and one per event for a
// persistent one; a failing event re-arms it.
TEST_F(RuleDecisionTest, StatusMemoryMakesNonPersistentConfigurationsEdgeTriggered) {
  struct Case {
    bool persistent;
    std::vector<bool> inside;
    std::vector<bool> alarms;
  };
  const Case cases[] = {
      {false, {true, true, true, true}, {true, false, false, false}},
      {false, {true, false, true, true}, {true, false, true, false}},
      {true, {true, true, false, true}, {true, true, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "persistent " << c.persistent);
    Fresh();
    ConfigRow row = Config(7);
    row.Persistente = c.persistent;
    row.EntidadeDentro = true;
    row.Entidades = {FenceEntity()};
    Load({row});
    for (std::size_t i = 0; i < c.inside.size(); ++i)
      EXPECT_EQ(At(7, static_cast<int>(i) + 1, c.inside[i]).valido, c.alarms[i]) << "event " << i;
  }
}

TEST_F(RuleDecisionTest, EnteringAndLeavingOnlyWhenTheStoredStateChanges) {
  ConfigRow entering = Config(7);
  entering.Persistente = true;
  entering.EntidadeEntrando = true;
  entering.Entidades = {FenceEntity()};
  ConfigRow leaving = Config(8);
  leaving.Persistente = true;
  leaving.EntidadeSaindo = true;
  leaving.Entidades = {FenceEntity()};
  Load({entering, leaving});
  // Loaded outside: the first check stored "outside" without an alarm.
  EXPECT_FALSE(Vehicle().GetStatusEntidade(7));
  EXPECT_FALSE(At(7, 1, false).valido);
  EXPECT_TRUE(At(7, 2, true).valido);
  EXPECT_FALSE(At(7, 3, true).valido);
  EXPECT_FALSE(At(8, 4, true).valido);
  EXPECT_TRUE(At(8, 5, false).valido);
}

TEST_F(RuleDecisionTest, LimitStartsATimerAndOnlyAnItineraryAfterItCanPass) {
  ConfigRow limit = Config(7);
  limit.Persistente = true;
  limit.LimiteFixo = true;
  ConfigRow itinerary = limit;
  itinerary.Codigo = 8;
  itinerary.ItinerarioTipo = 2;
  itinerary.ItinerarioValor = 1;
  Load({limit, itinerary});
  EXPECT_FALSE(At(7, 1).valido);
  h->source.completion = SectorCompletion{"", 3, 0, 77};  // not complete: the rule holds
  const AlarmVerdict v = At(8, 2);
  EXPECT_TRUE(v.valido);
  EXPECT_EQ(v.regra_origem, 7);
  EXPECT_EQ(h->actions.timers, (std::vector<int>{7, 8}));
}

TEST_F(RuleDecisionTest, SectorCompletionDecidesTheItineraryRule) {
  struct Case {
    std::optional<SectorCompletion> row;
    bool rule;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {SectorCompletion{"T", 5, 0, 1}, false},
      {SectorCompletion{"F", 0, 0, 1}, false},
      {SectorCompletion{"F", 5, 0, 1}, true},
      {SectorCompletion{"", 5, 0, 1}, true},
      {SectorCompletion{"", 5, 2, 1}, false},
  };
  ConfigRow row = Config(7);
  row.Persistente = true;
  row.ItinerarioTipo = 2;
  row.ItinerarioValor = 1;
  Load({row});
  int minute = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(minute);
    h->source.completion = c.row;
    EXPECT_EQ(At(7, ++minute).valido, c.rule);
  }
}

TEST_F(RuleDecisionTest, NotificationsFollowTheFinalAnswer) {
  ConfigRow row = Config(7);
  row.EntidadeDentro = true;
  row.Entidades = {FenceEntity()};
  row.NotificarAoValidar = true;
  row.TextoAoValidar = "entrou";
  row.NotificarAoNaoValidar = true;
  row.TextoAoNaoValidar = "nao";
  Load({row});
  At(7, 1, true);
  At(7, 2, true);  // rule passes, status unchanged: not generated
  EXPECT_EQ(h->actions.alerts, (std::vector<std::string>{"entrou", "nao"}));
}

TEST_F(RuleDecisionTest, CalculatedDistanceAllowsTheRoadDistanceWithItsTolerance) {
  // The history path is about 11.1 km; a road distance of 10 km with 20 % allows 12 km.
  ConfigRow row = Config(7);
  row.Persistente = true;
  row.DistanciaCalculada = true;
  row.DistanciaValor = 20;
  Load({row});
  GLatLng a, b;
  a.Lat = -23.0;
  a.Lng = -46.0;
  b = a;
  b.Lat -= 0.1;
  a.DataHora = Minute(0);
  b.DataHora = Minute(9);
  h->source.history = {a, b};
  CollectorEvent origin;
  origin.DataHora = Minute(0);
  Vehicle().AdicionarEventoDistancia(origin, *Operation().ConfigAlarmes().front());
  Vehicle().AtualizarPosicaoPeriodico(kInLat, kInLng, Minute(59));
  h->road.metres = 10000;
  EXPECT_TRUE(At(7, 10).valido);
  h->road.metres = 9000;  // allows 10.8 km
  EXPECT_FALSE(At(7, 11).valido);
  // Periodic positions behind the event: false whatever the distances.
  h->road.metres = 10000;
  Vehicle().AtualizarPosicaoPeriodico(kInLat, kInLng, Minute(1));
  EXPECT_FALSE(At(7, 12).valido);
}

TEST_F(RuleDecisionTest, TimeRuleMeasuresFromTheStoredOrigin) {
  ConfigRow row = Config(7);
  row.Persistente = true;
  row.TempoFixo = true;
  row.TempoMaior = true;
  row.TempoValor = 5.0 / 1440;  // five minutes
  Load({row});
  EXPECT_FALSE(At(7, 1).valido);  // no origin yet
  CollectorEvent origin;
  origin.DataHora = Minute(10);
  Vehicle().AdicionarEventoTempo(origin, *Operation().ConfigAlarmes().front());
  EXPECT_FALSE(At(7, 14).valido);
  EXPECT_TRUE(At(7, 16).valido);
}

}  // namespace
}  // namespace quorvel::processes
