// When the rule model is loaded again, and what a failed load leaves behind.
#include <gtest/gtest.h>

#include "processes/rules/tests/fake_rule_source.h"

namespace quorvel::processes {
namespace {

using namespace std::chrono_literals;
using test::RulesHarness;

// The harness takes the period in hours, and a load is due only when strictly more than that has
// passed: with 1 h, a wait of exactly 1 h still gives false and one more millisecond gives true. A
// period of 0 or below switches off reloading by time.
TEST(RuleReinitialisationTest, PeriodDecidesWhenTheModelIsLoadedAgain) {
  struct Case {
    int hours;
    std::chrono::milliseconds wait;
    bool due;
  };
  const Case cases[] = {
      {0, 24h * 400, false},   // loaded once
      {-3, 24h * 400, false},  // counts as 0
      {1, 1h, false},         {1, 1h + 1ms, true},
      {2, 24h * 60, true},  // past 49.7 days of 32-bit ticks: still plain
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.hours << " h, " << c.wait.count() << " ms");
    RulesHarness h(c.hours);
    EXPECT_TRUE(h.controle.DeveInicializar());
    h.controle.Inicializar();
    EXPECT_FALSE(h.controle.DeveInicializar());
    h.clock.Advance(c.wait);
    EXPECT_EQ(h.controle.DeveInicializar(), c.due);
    // A forced reload does not look at the period, so the answer must be true even in the cases
    // where the wait alone left it false.
    h.controle.Reinicializar();
    EXPECT_TRUE(h.controle.DeveInicializar());
  }
}

TEST(RuleReinitialisationTest, FailedLoadIsRetriedAtTheNextCall) {
  RulesHarness h(6);
  h.source.operations[1] = {1, "Op", 1, false};
  h.source.fences[9] = {};
  h.source.alert = AlertCommand{31, "TimeOut=00:01:00"};
  h.controle.Inicializar();
  ASSERT_EQ(h.controle.CodigoComandoAlerta(), 31);

  h.source.fail_on = "Fences";
  h.source.alert.reset();
  EXPECT_THROW(h.controle.Inicializar(), RuleInitError);
  // The loading flag stays set after the throw, which goes with the load being due again although
  // the clock has not moved and the 6 hours have not passed.
  EXPECT_TRUE(h.controle.Inicializando());
  EXPECT_TRUE(h.controle.DeveInicializar());
  EXPECT_FALSE(h.source.InTransaction());
  EXPECT_EQ(h.source.rollbacks, 1);

  h.source.fail_on.clear();
  h.controle.Inicializar();
  EXPECT_FALSE(h.controle.Inicializando());
  EXPECT_FALSE(h.controle.DeveInicializar());
  // The fence was put in the source once and loaded again after the first load, so a count of 1
  // shows that a retry does not add to the earlier fences.
  EXPECT_EQ(h.controle.TotalCercas(), 1u);
  // No alert command row: the previous values stay.
  EXPECT_EQ(h.controle.CodigoComandoAlerta(), 31);
  EXPECT_EQ(h.controle.ParametrosAlerta(), "TimeOut=00:01:00");
}

}  // namespace
}  // namespace quorvel::processes
