#include "processes/sectors/route_geometry.h"

#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "common/log/quorvel_logger.h"
#include "processes/sectors/address_wait.h"
#include "testing/fake_clock.h"

namespace quorvel::processes::sectors {
namespace {

// Degrees of latitude for `km` along a meridian on the haversine sphere.
double Km(double km) { return km / 6378.137 * 180.0 / 3.141592653589793; }

class RouteGeometryTest : public ::testing::Test {
 protected:
  RouteGeometryTest() { log_.SetLogLevel(common::TLogLevel::stError); }
  testing::FakeClock clock_;
  common::TQuorvelLogger log_{clock_};
};

TEST_F(RouteGeometryTest, MiddlePoint) {
  // Two points: their midpoint.
  const PontoRota m = PontoMedio({{-23.0, -46.0}, {-23.002, -46.004}});
  EXPECT_DOUBLE_EQ(m.Latitude, -23.001);
  EXPECT_DOUBLE_EQ(m.Longitude, -46.002);
  // One meridian, 1 km then 2 km: first the middle of the second segment (2 km), then halfway
  // back toward the second point: 1.5 km from the start.
  const PontoRota v = PontoMedio({{0, -46}, {Km(1), -46}, {Km(3), -46}});
  EXPECT_NEAR(distancia({0, -46}, v), 1.5, 1e-6);
  EXPECT_DOUBLE_EQ(v.Longitude, -46);
  // Fewer than two points: the origin.
  EXPECT_EQ(PontoMedio({{1, 1}}).Latitude, 0);
}

TEST_F(RouteGeometryTest, AnglesBetweenStretches) {
  // Slopes are longitude change per latitude change.
  EXPECT_NEAR(anguloEntreRetas({0, 0}, {1, 2}, {2, 4}, {3, 6}, log_), 0, 1e-9);
  EXPECT_NEAR(anguloEntreRetas({0, 0}, {1, 1}, {0, 0}, {1, 0}, log_), 45, 1e-9);
  EXPECT_NEAR(anguloEntreRetas({0, 0}, {1, 1}, {0, 0}, {1, -1}, log_), 90, 1e-9);
}

TEST_F(RouteGeometryTest, PerpendicularPointsLieAcrossTheEnd) {
  const PontoRota a{-23.0, -46.0}, b{-23.001, -46.001};
  const auto p = pontosPerpendiculares(a, b);
  ASSERT_EQ(p.size(), 2u);
  for (const PontoRota& q : p) {
    // On the line through B perpendicular to A-B, about 26 m away at this slope.
    const double dot = (a.Latitude - b.Latitude) * (q.Latitude - b.Latitude) +
                       (a.Longitude - b.Longitude) * (q.Longitude - b.Longitude);
    EXPECT_NEAR(dot, 0, 1e-12);
    EXPECT_NEAR(distancia(b, q), 0.026, 0.001);
  }
  EXPECT_GT(p[0].Latitude, p[1].Latitude);  // positive slope: the northern point first
}

TEST_F(RouteGeometryTest, StartCrossStreetFromThePreviousStretch) {
  struct Case {
    const char* what;
    NomesTrecho previous, current;
    std::string start, previous_end;
  };
  const std::vector<PontoRota> north{{0, 0}, {0.001, 0}};
  const std::vector<PontoRota> turn30{{0.001, 0}, {0.002, std::tan(30 * 3.141592653589793 / 180) * 0.001}};
  const std::vector<PontoRota> turn60{{0.001, 0}, {0.002, std::tan(60 * 3.141592653589793 / 180) * 0.001}};
  const Case cases[] = {
      {"same street: the previous end", {"RUA A", "", "RUA B", north}, {"RUA A", "", "", turn30},
       "RUA B", "RUA B"},
      {"the previous end's street, named", {"RUA A", "", "RUA B", north},
       {"RUA B", "", "", turn30}, "RUA A", "RUA B"},
      {"unnamed, a 30 degree turn clears both", {"RUA A", "", "SEM NOME", north},
       {"SEM NOME", "", "", turn30}, "", ""},
      {"unnamed, a 60 degree turn", {"RUA A", "", "SEM NOME", north},
       {"SEM NOME", "", "", turn60}, "RUA A", "SEM NOME"},
      {"another street: the previous end", {"RUA A", "", "RUA B", north},
       {"RUA C", "", "", turn30}, "RUA B", "RUA B"},
  };
  for (Case c : cases) {
    InicioPorTrechoAnterior(c.current, c.previous, log_);
    EXPECT_EQ(c.current.Inicio, c.start) << c.what;
    EXPECT_EQ(c.previous.Fim, c.previous_end) << c.what;
  }
}

TEST_F(RouteGeometryTest, AddressAnswersOnlyWhileARequestWaits) {
  AddressWait wait(clock_, log_);
  wait.Responder("RUA ANTES");  // nobody asked: dropped
  wait.Pedir();
  wait.Responder("RUA UM");
  wait.Responder("RUA DOIS");  // a second answer: dropped
  EXPECT_EQ(wait.Aguardar(std::chrono::minutes(5)), std::optional<std::string>("RUA UM"));
  wait.Pedir();
  std::thread timer([this] {
    clock_.AwaitWaiters(1);
    clock_.Advance(std::chrono::minutes(5));
  });
  EXPECT_EQ(wait.Aguardar(std::chrono::minutes(5)), std::nullopt);
  timer.join();
  wait.Responder("RUA ATRASADA");  // late for the point that timed out: dropped
  wait.Pedir();
  wait.Responder("RUA TRES");
  EXPECT_EQ(wait.Aguardar(std::chrono::minutes(5)), std::optional<std::string>("RUA TRES"));
}

}  // namespace
}  // namespace quorvel::processes::sectors
