// The rule model's pieces that need no database: entity kinds, containment with its tolerance,
// schedule windows, relation events and the vehicle state.
#include <gtest/gtest.h>

#include "processes/rules/fence_areas.h"
#include "processes/rules/rule_model.h"
#include "processes/rules/tests/fake_rule_source.h"

namespace quorvel::processes {
namespace {

using test::Square;

// Several rows carry values that must be ignored: for 0/0 the 7 and 3 change nothing and only
// valor separates "any reference" from "reference of a type", and for 1/0 the three 5s have no
// effect. Combinations outside the table must give kNone and not fall back to a neighbouring kind.
TEST(EntityKindTest, EachRowOfTheTableAndTheCombinationsThatNeverMatch) {
  struct Case {
    int categoria, sub_categoria, tipo, sub_tipo, valor;
    EntityKind kind;
  };
  const Case cases[] = {
      {0, 0, 7, 3, 0, EntityKind::kQualquerReferencia},
      {0, 0, 7, 3, 12, EntityKind::kReferenciaTipo},
      {0, 1, 0, 9, 12, EntityKind::kReferenciaFixa},
      {0, 1, 1, 0, 0, EntityKind::kReferenciaColaborador},
      {0, 1, 1, 1, 0, EntityKind::kReferenciaEncontro},
      {0, 1, 1, 2, 0, EntityKind::kReferenciaItinerario},
      {0, 1, 1, 3, 0, EntityKind::kNone},
      {0, 1, 2, 0, 0, EntityKind::kNone},
      {0, 2, 0, 0, 0, EntityKind::kNone},
      {1, 0, 5, 5, 5, EntityKind::kSetorAtivo},
      {1, 1, 0, 0, 0, EntityKind::kQualquerCerca},
      {1, 1, 0, 0, 44, EntityKind::kCercaEspecifica},
      {1, 2, 0, 0, 0, EntityKind::kNone},
      {2, 0, 0, 0, 0, EntityKind::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.categoria << "/" << c.sub_categoria << "/" << c.tipo
                                      << "/" << c.sub_tipo << "/" << c.valor);
    EXPECT_EQ(ClassifyEntity(c.categoria, c.sub_categoria, c.tipo, c.sub_tipo, c.valor), c.kind);
    // The same codes also go through the entity's constructor, so the stored kind and the free
    // function cannot drift apart.
    EXPECT_EQ(TEntidade(1, c.categoria, c.sub_categoria, c.tipo, c.sub_tipo, c.valor, 0).Kind(),
              c.kind);
  }
}

// One degree of latitude is about 111 km, so 0.000135 degrees is about 15 m and 0.00018 about 20
// m. At a corner the reach per axis is shorter than on a straight side: 0.0001 on both axes is
// still inside, while 0.00012 on both is outside, although 0.00012 on one axis alone would be less
// than the 0.000135 accepted there.
TEST(ContainmentTest, PointsAboutFifteenMetresOutsideCountAsInside) {
  // A square 0.01 degrees wide; offsets are measured from its edges or corners.
  const TCercaEletronica cerca(100, {Square(-23.01, -46.01, 0.01)});
  const double south = -23.01, north = -23.0, west = -46.01, east = -46.0, mid_lat = -23.005,
               mid_lng = -46.005;
  struct Case {
    const char* name;
    double lat, lng;
    bool inside;
  };
  const Case cases[] = {
      {"inside", mid_lat, mid_lng, true},
      {"15 m north", north + 0.000135, mid_lng, true},
      {"15 m south", south - 0.000135, mid_lng, true},
      {"15 m east", mid_lat, east + 0.000135, true},
      {"15 m west", mid_lat, west - 0.000135, true},
      {"20 m north", north + 0.00018, mid_lng, false},
      {"diagonal reached by the diagonal point", south - 0.0001, west - 0.0001, true},
      {"diagonal beyond the diagonal point", south - 0.00012, west - 0.00012, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GLatLng p;
    p.Lat = c.lat;
    p.Lng = c.lng;
    EXPECT_EQ(cerca.ContemTolerante(p), c.inside);
  }
}

TEST(ContainmentTest, EmptyAndDegeneratePolygonsContainNothing) {
  GLatLng p;
  p.Lat = -23.005;
  p.Lng = -46.005;
  EXPECT_FALSE(TSetor(1, {}).ContemTolerante(p));
  // The tested point is itself the first vertex, so this checks that a two-point polygon contains
  // nothing even where the point touches it.
  GLatLng a = p, b = p;
  b.Lat += 0.001;
  EXPECT_FALSE(TSetor(1, {GPolygon({a, b}, "")}).ContemTolerante(p));
}

// A period whose start is later than its end runs across midnight. The weekday flag is looked up
// for the day of the tested moment, not for the day the window opened: with only Monday set,
// Monday 02:00 is inside and Tuesday 02:00 is outside, although the latter continues Monday's
// night.
TEST(ScheduleTest, WindowsAcrossMidnightAndEqualEnds) {
  const auto at = [](int day, int hour, int minute) {
    // 2024-01-01 is a Monday.
    return platform::TDateTime::FromParts({2024, 1, day, hour, minute, 0, 0});
  };
  // Times of day are fractions of a day: 22:00 is 1320 / 1440 = 0.9167 and 06:00 is 0.25.
  const auto hours = [](int hour, int minute) { return (hour * 60 + minute) / 1440.0; };
  // Index 0 is Sunday, so index 1 is the Monday that the dates below fall on.
  const bool monday_only[7] = {false, true, false, false, false, false, false};
  TConfigHorario night;
  night.AddPeriodo(TPeriodo(hours(22, 0), hours(6, 0), monday_only));
  TConfigHorario instant;
  instant.AddPeriodo(TPeriodo(hours(10, 30), hours(10, 30), monday_only));
  struct Case {
    const char* name;
    const TConfigHorario& schedule;
    platform::TDateTime when;
    bool inside;
  };
  const Case cases[] = {
      {"Monday 23:00", night, at(1, 23, 0), true},
      {"Monday 02:00 (the Monday flag)", night, at(1, 2, 0), true},
      {"Tuesday 02:00", night, at(2, 2, 0), false},
      {"Monday 21:59", night, at(1, 21, 59), false},
      {"Monday 22:00 (start included)", night, at(1, 22, 0), true},
      {"equal ends, the instant", instant, at(1, 10, 30), true},
      {"equal ends, a minute later", instant, at(1, 10, 31), false},
      {"equal ends, the instant on Tuesday", instant, at(2, 10, 30), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.schedule.DentroHorario(c.when), c.inside);
  }
  // A schedule without periods contains no moment; it does not mean "always open".
  EXPECT_FALSE(TConfigHorario().DentroHorario(at(1, 12, 0)));
}

// The origin text selects which codes are compared. "TER" with field code 0 fails although that
// code would match for "MAC", and "PER" fails although both its field code and its terminal code
// equal the relation's, because that origin is not accepted at all.
TEST(RelationEventTest, MacroOriginsMatchAnyCodeAndTerminalOnlyTheTerminalCode) {
  ConfigRow row;
  row.EventosRelacao = {{0, 7, 0, 9, 55, "D"}};
  CollectorEvent event;  // every code 0
  struct Case {
    const char* origin;
    int campo, tr;
    bool matches;
  };
  const Case cases[] = {
      {"MAC", 0, 0, true},   // CodigoCampo 0 = 0
      {"MC2", 3, 0, false},  // no code equal
      {"TER", 0, 0, false},  // only CodigoTR counts
      {"TER", 3, 55, true}, {"PER", 0, 55, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.origin << " campo " << c.campo << " tr " << c.tr);
    row.OrigemEvento = c.origin;
    TConfigAlarme config(row);
    event.CodigoCampo = c.campo;
    event.CodigoTR = c.tr;
    // These two stay at 1, a number that does not occur in the relation, so only the field and
    // terminal codes of the case can decide the result.
    event.CodigoFuncao = 1;
    event.CodigoValorValido = 1;
    TEventoRelacao found;
    EXPECT_EQ(config.VerificarEventoRelacao(event, found), c.matches);
    if (c.matches) {
      EXPECT_EQ(found.Regra, "D");
    }
  }
  // The row still has the origin "PER" from the last case. Both 9 and 7 occur in the relation but
  // only 9 passes, so being one of its numbers is not enough for the limit check.
  EXPECT_TRUE(TConfigAlarme(row).ValidarRegrasLimite(9));
  EXPECT_FALSE(TConfigAlarme(row).ValidarRegrasLimite(7));
}

TEST(ConfigTest, DerivedFlagsAndComparisonsThatExcludeEquality) {
  ConfigRow row;
  EXPECT_TRUE(TConfigAlarme(row).fNaoPossuiRegras);
  row.CumprimentoValor = 1;
  EXPECT_FALSE(TConfigAlarme(row).fNaoPossuiRegras);
  // Starts from a fresh row, because the CumprimentoValor set above would count as a rule by
  // itself and hide the itinerary check.
  row = {};
  row.ItinerarioTipo = 1;
  EXPECT_TRUE(TConfigAlarme(row).fNaoPossuiRegras);  // an itinerary needs both values >= 1
  row.ItinerarioValor = 1;
  EXPECT_TRUE(TConfigAlarme(row).fPossuiRegrasItinerario);
  row.Prioridade = 0;
  EXPECT_FALSE(TConfigAlarme(row).fEnviarOperador);

  // The flag picks the direction of the comparison: against 500, a value of 501 passes only with
  // it set and 499 only with it clear. Equal values fail both ways, so swapping in >= or <= would
  // break this test.
  for (bool maior : {false, true}) {
    row.DistanciaMaior = maior;
    row.TempoMaior = maior;
    const TConfigAlarme config(row);
    EXPECT_FALSE(config.ValidarRegrasDistancia(500, 500));
    EXPECT_FALSE(config.ValidarRegrasTempo(0.5, 0.5));
    EXPECT_EQ(config.ValidarRegrasDistancia(501, 500), maior);
    EXPECT_EQ(config.ValidarRegrasDistancia(499, 500), !maior);
  }
}

// State is kept per configuration code, and reading a code that was never written must give the
// empty answer: time 0, status false, and an output point left as it was.
TEST(VehicleStateTest, SlotsByConfigurationCodeStartEmpty) {
  TVeiculoRegra v("V1", "S1", "ABC", 10, 20, 0, 0, 5, 0, 0, platform::TDateTime(), false, false);
  ConfigRow row;
  row.Codigo = 50000;
  const TConfigAlarme config(row);
  EXPECT_EQ(v.GetOcorrenciaEvento(config).Value(), 0);
  EXPECT_FALSE(v.GetStatusEntidade(50000));
  // The 7 is a marker: if the lookup wrote even a default point for a code with no stored event,
  // it would be lost.
  GLatLng untouched;
  untouched.Lat = 7;
  v.GetEventoDistancia(50000, untouched);
  EXPECT_EQ(untouched.Lat, 7);
  v.IniciarStatus(config, false);
  // The call reports a change and also records the new status, which is why the same call returns
  // false the second time.
  EXPECT_TRUE(v.AlterouStatus(config, true));
  EXPECT_FALSE(v.AlterouStatus(config, true));
  v.SetOcorrenciaEvento(config, platform::TDateTime(45000.5));
  // The occurrence lies at noon (.5) and the given time is 06:00 (.25) on the same day, so the
  // stored occurrence is moved back to the given time.
  v.AtualizarDataHoraOcorrencias(platform::TDateTime(45000.25));
  EXPECT_EQ(v.GetOcorrenciaEvento(config).Value(), 45000.25);
  CollectorEvent event;
  // Events carry micro-degrees while the stored point is in degrees: -23,500,000 / 1,000,000 =
  // -23.5. The order code travels in the point's HTML field.
  event.Latitude = -23'500'000;
  event.Longitude = -46'600'000;
  event.DataHora = platform::TDateTime(45000.1);
  event.CodigoOS = "OS-7";
  v.AdicionarEventoDistancia(event, config);
  GLatLng origin;
  v.GetEventoDistancia(50000, origin);
  EXPECT_DOUBLE_EQ(origin.Lat, -23.5);
  EXPECT_DOUBLE_EQ(origin.Lng, -46.6);
  EXPECT_EQ(origin.HTML, "OS-7");
}

}  // namespace
}  // namespace quorvel::processes
