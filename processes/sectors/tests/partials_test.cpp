/*
 * Checks how VerificarPrevisao runs, closes and times the four quarters of an execution, and how
 * VerificarAtraso grades a delay. The fixture sets one forecast, answers each distance request
 * with next_distance_, and records the requested windows, the stored delays and the alarms. State
 * stays in exec_ between calls, so tests that start midway first set the closed quarters and their
 * end times.
 */
#include "processes/sectors/partials.h"

#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "common/log/quorvel_logger.h"
#include "testing/fake_clock.h"

namespace quorvel::processes::sectors {
namespace {

constexpr double kI = 46000.25;  // start of the collections

// Quarters of 0.1 day with 1000 m forecast each; tolerances 0.01 and 0.05 day.
class PartialsTest : public ::testing::Test {
 protected:
  PartialsTest() {
    log_.SetLogLevel(common::TLogLevel::stError);
    exec_.InicioColetas = TDateTime(kI);
    // The time already evaluated. VerificarPrevisao evaluates nothing for a time that is not past
    // it, so it starts at the beginning of the collections.
    exec_.TempoColeta = TDateTime(kI);
    exec_.ToleranciaTempoMin = TDateTime(0.01);
    exec_.ToleranciaTempoMax = TDateTime(0.05);
    auto& p = exec_.GetParciaisPrevistas();
    p.Parcial1_Tempo = TDateTime(0.1);
    p.Parcial2_Tempo = TDateTime(0.2);
    p.Parcial3_Tempo = TDateTime(0.3);
    p.Parcial4_Tempo = TDateTime(0.4);
    p.Parcial1_Distancia = p.Parcial2_Distancia = p.Parcial3_Distancia = p.Parcial4_Distancia =
        1000;
    // The answer ignores the window's length, so a test chooses the distance directly; windows are
    // kept as offsets in days from kI.
    hooks_.distancia = [this](TDateTime from, TDateTime to) {
      windows_.emplace_back(from.Value() - kI, to.Value() - kI);
      return next_distance_;
    };
    // Keyed by quarter from 1. Reading with at() throws when a delay was never stored, which fails
    // the test.
    hooks_.gravar_atraso = [this](int k, double atraso) { delays_[k] = atraso; };
    hooks_.alarme = [this](int kind, TDateTime when) { alarms_.emplace_back(kind, when); };
  }

  Evaluation At(double offset) { return VerificarPrevisao(exec_, TDateTime(kI + offset), hooks_, log_); }

  testing::FakeClock clock_;
  common::TQuorvelLogger log_{clock_};
  TSetorRealizado exec_;
  PartialsHooks hooks_;
  int32_t next_distance_ = 0;
  std::vector<std::pair<double, double>> windows_;
  std::map<int, double> delays_;
  std::vector<std::pair<int, TDateTime>> alarms_;
};

TEST_F(PartialsTest, FirstQuarterReachingItsDistanceClosesEarlyWithTheSurplusMoved) {
  next_distance_ = 1300;
  At(0.05);
  const auto& e = exec_.GetParciaisExecutadas();
  EXPECT_TRUE(e.Parcial1_FECHADA);
  // 1300 measured against 1000 forecast: the quarter keeps 1000, 300 pass to quarter 2, and the
  // delay is 0.05 - 0.1 = -0.05.
  EXPECT_EQ(e.Parcial1_Distancia, 1000);
  EXPECT_EQ(e.Parcial2_Distancia, 300);
  EXPECT_NEAR(e.Parcial1_Tempo.Value(), 0.05, 1e-9);
  EXPECT_NEAR(delays_.at(1), -0.05, 1e-9);
  EXPECT_EQ(exec_.DistanciaPercorrida, 1300);
  // Quarter 2 waits for the forecast schedule while t is before T(1).
  EXPECT_EQ(windows_.size(), 1u);
  EXPECT_FALSE(e.Parcial2_FECHADA);
}

TEST_F(PartialsTest, SecondQuarterDueShortOfItsDistanceRaisesAMinimumDelay) {
  auto& e = exec_.GetParciaisExecutadas();
  e.Parcial1_FECHADA = true;
  e.Parcial1_Tempo = TDateTime(0.1);
  e.Parcial1_Distancia = 1000;
  exec_.TempoColeta = TDateTime(kI + 0.1);
  next_distance_ = 800;
  const Evaluation ev = At(0.25);
  EXPECT_TRUE(e.Parcial2_FECHADA);
  // atrasadas counts from 0, unlike the delays. The quarter is 200 of 1000 m short, so its delay
  // of 0.2 x 0.1 = 0.02 day lies between the tolerances 0.01 and 0.05.
  EXPECT_TRUE(ev.atrasadas[1]);
  ASSERT_EQ(alarms_.size(), 1u);
  EXPECT_EQ(alarms_[0].first, kAtrasoMinimo);
  // The alarm carries T(2), when the quarter was due, not the evaluation time 0.25.
  EXPECT_NEAR(alarms_[0].second.Value(), kI + 0.2, 1e-9);
  EXPECT_NEAR(delays_.at(2), 0.2 * 0.1, 1e-9);
  // The distance of quarter 2 is measured from the end of quarter 1 to T(2).
  EXPECT_NEAR(windows_.at(0).first, 0.1, 1e-9);
  EXPECT_NEAR(windows_.at(0).second, 0.2, 1e-9);
  // Quarter 3 runs in the same evaluation, from the end of quarter 2.
  EXPECT_NEAR(windows_.at(1).first, 0.2, 1e-9);
  EXPECT_NEAR(e.Parcial3_Tempo.Value(), 0.25, 1e-9);
}

TEST_F(PartialsTest, DueQuartersThatReachedTheirDistance) {
  next_distance_ = 1200;
  At(0.15);  // quarter 1 due with its distance: AT(1) = 0; quarter 2 runs and closes early
  const auto& e = exec_.GetParciaisExecutadas();
  EXPECT_TRUE(e.Parcial1_FECHADA);
  // The evaluation came 0.05 after T(1), yet quarter 1 stores 0; quarters 2 and 3 store that lag,
  // as the next test shows.
  EXPECT_EQ(delays_.at(1), 0.0);
  EXPECT_TRUE(e.Parcial2_FECHADA);
  EXPECT_NEAR(delays_.at(2), 0.15 - 0.2, 1e-9);
  EXPECT_TRUE(alarms_.empty());
}

TEST_F(PartialsTest, QuarterThreeWaitsForTwoThenBecomesDueWithIt) {
  auto& e = exec_.GetParciaisExecutadas();
  e.Parcial1_FECHADA = true;
  e.Parcial1_Tempo = TDateTime(0.1);
  // Out of reach of the 1000 answered below, so quarter 4 stays open at the end.
  exec_.GetParciaisPrevistas().Parcial4_Distancia = 5000;
  next_distance_ = 1000;
  At(0.2);  // exactly T(2): quarter 2 neither runs nor is due, quarter 3 is not looked at
  EXPECT_FALSE(e.Parcial2_FECHADA);
  EXPECT_TRUE(windows_.empty());
  At(0.35);  // past T(3): quarter 2 due, then quarter 3 due in the same evaluation
  EXPECT_TRUE(e.Parcial2_FECHADA);
  EXPECT_TRUE(e.Parcial3_FECHADA);
  EXPECT_NEAR(delays_.at(2), 0.15, 1e-9);  // the evaluation lag t - T(2)
  EXPECT_NEAR(delays_.at(3), 0.05, 1e-9);
  EXPECT_FALSE(e.Parcial4_FECHADA);  // T(3) <= t < T(4): quarter 4 runs
  EXPECT_NEAR(e.Parcial4_Tempo.Value(), 0.35, 1e-9);
}

TEST_F(PartialsTest, NothingNewOrAllClosedChangesNothing) {
  exec_.TempoColeta = TDateTime(kI + 0.05);
  EXPECT_FALSE(At(0.05).avaliada);
  EXPECT_FALSE(At(0.01).avaliada);
  // Put back so that the closed quarter 4 is the only thing left to stop the evaluation.
  exec_.TempoColeta = TDateTime(kI);
  exec_.GetParciaisExecutadas().Parcial4_FECHADA = true;
  EXPECT_FALSE(At(0.3).avaliada);
  EXPECT_TRUE(windows_.empty());
}

TEST_F(PartialsTest, DelayKindsAndTheLateFlag) {
  struct Case {
    const char* what;
    int32_t forecast, executed;
    double duration;
    std::vector<int> kinds;
    bool late;
    double stored;
  };
  const Case cases[] = {
      {"within the minimum tolerance", 1000, 950, 0.1, {}, false, 0.005},
      {"above the minimum", 1000, 800, 0.1, {kAtrasoMinimo}, true, 0.02},
      {"above the maximum", 1000, 0, 0.1, {kAtrasoMaximo}, true, 0.1},
      {"ahead", 1000, 1200, 0.1, {}, false, -0.02},
      {"no forecast distance: no delay", 0, 0, 0.1, {}, false, 0.0},
  };
  for (const Case& c : cases) {
    alarms_.clear();
    delays_.clear();
    // The delay is the missing share of the distance times the duration: (1000 - 950) / 1000 x 0.1
    // = 0.005. It is stored even without an alarm, and past the maximum only that alarm is raised,
    // not both.
    const bool late = VerificarAtraso(exec_, 2, TDateTime(kI + 0.2), c.duration, c.forecast,
                                      c.executed, hooks_, log_);
    std::vector<int> kinds;
    for (const auto& a : alarms_) kinds.push_back(a.first);
    EXPECT_EQ(kinds, c.kinds) << c.what;
    EXPECT_EQ(late, c.late) << c.what;
    EXPECT_NEAR(delays_.at(2), c.stored, 1e-9) << c.what;
  }
  hooks_.alarme = nullptr;  // no alarm thread: still late, the alarm is skipped
  EXPECT_TRUE(VerificarAtraso(exec_, 2, TDateTime(kI + 0.2), 0.1, 1000, 0, hooks_, log_));
}

}  // namespace
}  // namespace quorvel::processes::sectors
