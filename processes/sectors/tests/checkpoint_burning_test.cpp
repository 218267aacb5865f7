/*
 * Drives the checkpoint burning code with small hand-placed routes and checks which checkpoints a
 * vehicle's path burns and what that does to the execution's counters. The fixture's helpers build
 * checkpoints and history points, and Burn hands them to QueimarPontos together with the fixture's
 * execution and last-time fields, which the call updates in place. Assertions then read the rows,
 * the returned outcome and those fields. The last two tests need no path: one narrows odometer
 * values to 16 bits, the other adds up progress across executions of a sector.
 */
#include "processes/sectors/checkpoint_burning.h"

#include <gtest/gtest.h>

#include "common/log/quorvel_logger.h"
#include "testing/fake_clock.h"

namespace quorvel::processes::sectors {
namespace {

class CheckpointBurningTest : public ::testing::Test {
 protected:
  CheckpointBurningTest() { log_.SetLogLevel(common::TLogLevel::stError); }

  // The defaults give an active checkpoint worth 100 in distance, so a test spells out only what
  // departs from that. Latitude and longitude are integers in millionths of a degree, which makes
  // 100 units of latitude about 11 m.
  static CheckpointRow Row(int32_t codigo, int64_t lat, int64_t lng, int32_t raio,
                           bool ativo = true, int32_t distancia = 100) {
    CheckpointRow row;
    row.CODIGO = codigo;
    row.LATITUDE = lat;
    row.LONGITUDE = lng;
    row.RAIO = raio;
    row.ATIVO = ativo;
    row.DISTANCIA = distancia;
    return row;
  }
  // The time is a plain day number; whole values keep the expected means exact, such as 15 for
  // points at 10 and 20.
  static HistoryPoint Point(int64_t lat, int64_t lng, double when, int64_t trena = 0) {
    HistoryPoint p;
    p.Latitude = lat;
    p.Longitude = lng;
    p.DataHora = TDateTime(when);
    p.Trena = trena;
    return p;
  }
  BurnOutcome Burn(CheckpointSet& rows, const std::vector<HistoryPoint>& points) {
    return QueimarPontos(rows, points, execution_, last_, log_);
  }

  // Must stay declared before log_, whose initializer uses it: members are constructed in
  // declaration order.
  testing::FakeClock clock_;
  common::TQuorvelLogger log_{clock_};
  TSetorRealizado execution_;
  TDateTime last_;
};

// One pair of history points and one checkpoint: whether the segment burns it.
TEST_F(CheckpointBurningTest, SegmentGeometry) {
  struct Case {
    const char* what;
    HistoryPoint p1, p2;
    CheckpointRow row;
    bool burned;
  };
  // Two scales meet in these cases. The strip and the box take 10 units per metre, so radius 10
  // reaches offset 100 but not 101, and the 25 m box ends at 250, edge excluded. The radius tests
  // use real distance: offset 95 is about 10.6 m, so it misses radius 10 when the projection falls
  // on P1 or P2, yet burns one unit past P1, where the strip applies.
  const Case cases[] = {
      // Identical points: only the two radius tests can burn (about 11 m and 22 m away).
      {"identical points, inside the radius", Point(0, 0, 1), Point(0, 0, 2),
       Row(1, 100, 0, 12), true},
      {"identical points, outside the radius", Point(0, 0, 1), Point(0, 0, 2),
       Row(1, 200, 0, 12), false},
      // Along a meridian, northward and southward: the strip lies along the latitude.
      {"meridian northward, beside the middle", Point(-23000000, -46000000, 1),
       Point(-22999000, -46000000, 2), Row(1, -22999500, -45999995, 10), true},
      {"meridian southward, beside the middle", Point(-22999000, -46000000, 1),
       Point(-23000000, -46000000, 2), Row(1, -22999500, -45999995, 10), true},
      {"meridian northward, behind the start", Point(-23000000, -46000000, 1),
       Point(-22999000, -46000000, 2), Row(1, -23000150, -46000000, 10), false},
      // Westward: the angle gets pi added, the strip still lies between the two points.
      {"westward, beside the middle", Point(-23000000, -46000000, 1),
       Point(-23000000, -46001000, 2), Row(1, -22999995, -46000500, 10), true},
      {"westward, beyond the end", Point(-23000000, -46000000, 1),
       Point(-23000000, -46001000, 2), Row(1, -23000000, -46001200, 10), false},
      // Strip boundaries on the equator (the offsets are exact there).
      {"strip: exactly at the radius", Point(0, 0, 1), Point(0, 1000, 2), Row(1, 100, 500, 10),
       true},
      {"strip: just outside the radius", Point(0, 0, 1), Point(0, 1000, 2), Row(1, 101, 500, 10),
       false},
      {"strip: projection on P1 burns only by radius", Point(0, 0, 1), Point(0, 1000, 2),
       Row(1, 95, 0, 10), false},
      {"strip: projection just past P1", Point(0, 0, 1), Point(0, 1000, 2), Row(1, 95, 1, 10),
       true},
      {"strip: projection on P2 burns only by radius", Point(0, 0, 1), Point(0, 1000, 2),
       Row(1, 95, 1000, 10), false},
      // The 25 m box: a larger radius does not make a checkpoint outside it a candidate.
      {"outside the 25 m box", Point(0, 0, 1), Point(0, 1000, 2), Row(1, 300, 500, 1000), false},
      {"on the 25 m box edge", Point(0, 0, 1), Point(0, 1000, 2), Row(1, 250, 500, 1000), false},
      {"just inside the 25 m box", Point(0, 0, 1), Point(0, 1000, 2), Row(1, 249, 500, 30),
       true},
  };
  for (const Case& c : cases) {
    CheckpointSet rows{c.row};
    // Clears the counters left by the previous case, since the cases share one fixture.
    execution_ = {};
    Burn(rows, {c.p1, c.p2});
    EXPECT_EQ(rows[0].CUMPRIDO, c.burned) << c.what;
  }
}

TEST_F(CheckpointBurningTest, OrdersTimesCountersAndDistances) {
  // Route order: 1, 2 (inactive), 3 reached by the first pair; 4 by the second; 5 stored before.
  CheckpointSet rows{Row(1, 0, 200, 10),         Row(2, 0, 300, 10, false, 70),
                     Row(3, 0, 400, 10),         Row(4, 0, 1500, 10),
                     Row(5, 0, 1600, 10)};
  // This row lies on the second segment, within reach, so only the flag keeps it from burning.
  rows[4].PROCESSADO = true;
  execution_.TotalPacman = 4;
  execution_.UltimaSequencia = 0;
  execution_.DistanciaPercorrida = 1000;
  const BurnOutcome outcome =
      Burn(rows, {Point(0, 0, 10, 70000), Point(0, 1000, 20, 70000), Point(0, 2000, 40, 70000)});

  EXPECT_EQ(rows[0].SEQUENCIA, 1);
  EXPECT_EQ(rows[1].SEQUENCIA, 0);
  EXPECT_EQ(rows[2].SEQUENCIA, 2);
  EXPECT_EQ(rows[0].ORDEM_QUEIMADO, 1);
  EXPECT_EQ(rows[1].ORDEM_QUEIMADO, 0);  // inactive: burned, no order number
  EXPECT_TRUE(rows[1].CUMPRIDO);
  EXPECT_EQ(rows[2].ORDEM_QUEIMADO, 2);
  EXPECT_EQ(rows[3].ORDEM_QUEIMADO, 3);
  EXPECT_FALSE(rows[4].CUMPRIDO);        // a stored burn is never burned again
  EXPECT_EQ(rows[0].DATAHORA, TDateTime(15));  // the mean of the first pair that reached it
  EXPECT_EQ(rows[3].DATAHORA, TDateTime(30));
  // One more than the three active burns, so this field can't be read as a burn count.
  EXPECT_EQ(execution_.UltimaSequencia, 4);
  EXPECT_EQ(outcome.queimados_ativos, 3);
  EXPECT_EQ(execution_.TotalCumprido, 3);
  // Three active burns out of the TotalPacman of 4 set above.
  EXPECT_DOUBLE_EQ(execution_.PorcentagemCumprido, 75.0);
  // The inactive row adds its 70 although it gets no order number; the row stored before adds
  // nothing.
  EXPECT_EQ(execution_.DistanciaPercorrida, 1000 + 100 + 70 + 100 + 100);
  // Indexes into rows, not checkpoint codes; the inactive burn is listed for writing too.
  EXPECT_EQ(outcome.gravar, (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_EQ(outcome.trena, std::optional<int16_t>(4464));  // 70000 in 16 bits
  // The time of the last point handed in, not of the last burn, which is 30.
  EXPECT_EQ(last_, TDateTime(40));
  // Burning sets CUMPRIDO but leaves PROCESSADO alone, so the two flags stay apart after the call.
  for (const CheckpointRow& row : rows) EXPECT_FALSE(row.PROCESSADO && row.CUMPRIDO);
}

// An inactive burn must still be written and add its distance of 40, while both the active count
// and the execution's total stay at zero.
TEST_F(CheckpointBurningTest, OnlyInactiveBurnsCountNothing) {
  CheckpointSet rows{Row(1, 0, 500, 10, false, 40)};
  execution_.TotalPacman = 2;
  const BurnOutcome outcome = Burn(rows, {Point(0, 0, 1), Point(0, 1000, 2)});
  EXPECT_EQ(outcome.queimados_ativos, 0);
  EXPECT_EQ(outcome.gravar.size(), 1u);
  EXPECT_EQ(execution_.DistanciaPercorrida, 40);
  EXPECT_EQ(execution_.TotalCumprido, 0);
}

TEST(CheckpointTrena, StoredAsSixteenBitsOrNone) {
  EXPECT_EQ(TrenaGravada(0), std::optional<int16_t>(0));
  // 40000 - 65536 = -25536, so a negative stored value can be a real reading; absence is the empty
  // optional, as for the input -1 below.
  EXPECT_EQ(TrenaGravada(40000), std::optional<int16_t>(-25536));
  EXPECT_EQ(TrenaGravada(65536 + 7), std::optional<int16_t>(7));
  EXPECT_EQ(TrenaGravada(-1), std::nullopt);
}

TEST_F(CheckpointBurningTest, SameRouteSameDayShareTheCountAndTheRouteCountsOnce) {
  TSetorRealizado a, b, other_route, other_day;
  a.CodigoSetor = b.CodigoSetor = other_route.CodigoSetor = other_day.CodigoSetor = 7;
  a.DataExecucao = b.DataExecucao = other_route.DataExecucao = TDateTime(46000);
  other_day.DataExecucao = TDateTime(46001);
  a.CodigoRota = b.CodigoRota = other_day.CodigoRota = 1;
  other_route.CodigoRota = 2;
  a.CodigoSetorRealizado = 10;
  b.CodigoSetorRealizado = 11;
  other_route.CodigoSetorRealizado = 12;
  a.TotalCumprido = 6;
  b.TotalCumprido = 2;
  a.TotalPacman = b.TotalPacman = 10;
  other_route.TotalCumprido = 1;
  other_route.TotalPacman = 10;
  other_day.TotalCumprido = 9;
  other_day.TotalPacman = 10;
  // Putting b ahead of a shows that the shared count doesn't depend on a being met first. The
  // pointers let the call raise b's own count from 2 to 6.
  std::vector<TSetorRealizado*> held{&b, &other_day, &a, &other_route};
  const SectorTotals totals = CalcularPercentagemPacman(held, a, log_);
  EXPECT_EQ(b.TotalCumprido, 6);
  // Route 1 gives 6 once and route 2 gives 1; the execution on day 46001 is left out. With 10
  // checkpoints per route, that makes 7 of 20, or 35 percent.
  EXPECT_EQ(totals.cumpridos, 7);
  EXPECT_EQ(totals.pacman, 20);
  EXPECT_DOUBLE_EQ(totals.porcentagem, 35.0);
}

}  // namespace
}  // namespace quorvel::processes::sectors
