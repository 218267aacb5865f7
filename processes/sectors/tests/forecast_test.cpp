/*
 * Checks how the time and distance forecast is drawn from earlier collections. MediaSemOutliers
 * averages the durations at the front of the list and removes outliers from the list itself,
 * PreverDistancias turns four mean distances into whole metres, and PreverExecucao combines times
 * and distances, so a history dropped for its time no longer counts for distance.
 */
#include "processes/sectors/forecast.h"

#include <gtest/gtest.h>

#include "common/log/quorvel_logger.h"
#include "testing/fake_clock.h"

namespace quorvel::processes::sectors {
namespace {

class ForecastTest : public ::testing::Test {
 protected:
  ForecastTest() { log_.SetLogLevel(common::TLogLevel::stError); }

  // A history of `horas` hours of collection whose four quarters covered `d` metres each.
  static THistorico History(int codigo, double horas, std::array<int32_t, 4> d = {}) {
    THistorico h;
    h.CodigoSetorRealizado = codigo;
    h.InicioColeta = platform::TDateTime(46000.25);
    h.FimColeta = platform::TDateTime(46000.25 + horas / 24.0);
    h.Distancia1 = d[0];
    h.Distancia2 = d[1];
    h.Distancia3 = d[2];
    h.Distancia4 = d[3];
    return h;
  }

  testing::FakeClock clock_;
  common::TQuorvelLogger log_{clock_};
};

TEST_F(ForecastTest, OutlierLoopOverTheWindow) {
  struct Case {
    const char* what;
    std::vector<double> hours;
    double mean_hours;
    std::vector<int> left;  // codes of the histories left, in order
  };
  const Case cases[] = {
      {"one history", {5}, 5, {0}},
      {"four histories, an outlier but no fifth to replace it", {4, 4, 4, 8}, 5, {0, 1, 2, 3}},
      {"five histories, one outlier among the four most recent", {4, 6, 4, 4, 4}, 4,
       {0, 2, 3, 4}},
      {"five histories, none out of 0.8..1.2", {4, 4.4, 3.8, 4, 9}, 4.05, {0, 1, 2, 3, 4}},
  };
  // For hours 4, 6, 4, 4, 4 the first four average 4.5 and 6 / 4.5 = 1.33 is above 1.2, so that
  // one goes, the fifth moves in and the mean becomes 4. In the last case the 9 lies outside the
  // first four, so it neither counts nor is removed.
  for (const Case& c : cases) {
    std::vector<THistorico> histories;
    for (std::size_t i = 0; i < c.hours.size(); ++i)
      histories.push_back(History(static_cast<int>(i), c.hours[i]));
    const std::size_t window = std::min<std::size_t>(histories.size(), kJanelaHistoricos);
    const double mean = MediaSemOutliers(histories, window, 0, log_);
    EXPECT_NEAR(mean * 24, c.mean_hours, 1e-9) << c.what;
    std::vector<int> left;
    for (const THistorico& h : histories) left.push_back(h.CodigoSetorRealizado);
    EXPECT_EQ(left, c.left) << c.what;
  }
}

TEST_F(ForecastTest, DistanceRules) {
  struct Case {
    const char* what;
    std::array<double, 4> means;
    double route;
    std::array<int32_t, 4> expected;
  };
  const Case cases[] = {
      {"all zero: the route in four", {0, 0, 0, 0}, 10000, {2500, 2500, 2500, 2500}},
      {"all zero on a short route: each at least 500", {0, 0, 0, 0}, 1000, {500, 500, 500, 500}},
      {"120 raised to 500, no scaling down", {120, 3000, 3000, 3000}, 5000,
       {500, 3000, 3000, 3000}},
      {"scaled up to the route length", {1000, 1000, 1000, 2000}, 10000,
       {2000, 2000, 2000, 4000}},
  };
  // Means of 1000, 1000, 1000 and 2000 add up to 5000, so a 10000 route doubles each. With 120
  // raised to 500 the sum is 9500, already past the 5000 route, and stays.
  for (const Case& c : cases) {
    const DistanceForecast f = PreverDistancias(c.means, c.route, log_);
    EXPECT_EQ(f.parciais, c.expected) << c.what;
    // The total follows the adjusted quarters, not the route: the 1000 route gives 4 x 500 = 2000.
    EXPECT_EQ(f.total, c.expected[0] + c.expected[1] + c.expected[2] + c.expected[3]) << c.what;
  }
}

TEST_F(ForecastTest, WholeForecastDropsATimeOutlierForTheDistancesToo) {
  // The second history took half as long again: gone before the distances are averaged.
  std::vector<THistorico> histories{History(0, 4), History(1, 6), History(2, 4), History(3, 4),
                                    History(4, 4)};
  std::vector<std::pair<int, platform::TDateTime>> asked;
  const auto distance = [&](const THistorico& h, platform::TDateTime from, platform::TDateTime) {
    asked.emplace_back(h.CodigoSetorRealizado, from);
    // The histories left give (3 x 1100 + 900) / 4 = 1050 per quarter. Their sum, 4200, exceeds
    // the 4000 route, so no scaling hides the means.
    return h.CodigoSetorRealizado == 4 ? 900 : 1100;
  };
  const Forecast f = PreverExecucao(histories, distance, [] { return 4000.0; }, log_);
  EXPECT_FALSE(f.sem_historico);
  // The times are cumulative: a 4-hour collection ends its first quarter at 1 hour and its fourth
  // at 4.
  EXPECT_NEAR(f.tempos[0] * 24, 1, 1e-9);
  EXPECT_NEAR(f.tempos[3] * 24, 4, 1e-9);
  EXPECT_EQ(asked.size(), 16u);  // four histories left, four quarters each
  EXPECT_EQ(f.distancias.parciais, (std::array<int32_t, 4>{1050, 1050, 1050, 1050}));
  EXPECT_EQ(f.distancias.total, 4200);
}

TEST_F(ForecastTest, NoEarlierExecution) {
  const Forecast f = PreverExecucao({}, {}, [] { return 1000.0; }, log_);
  EXPECT_TRUE(f.sem_historico);
}

}  // namespace
}  // namespace quorvel::processes::sectors
