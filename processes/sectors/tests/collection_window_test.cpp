/*
 * Runs VerificarPacman on hand-picked times and compares its verdict, the intervals it asked to
 * burn and the mark it stored. The fixture's hooks record into burns_ and mark_, while frontier_
 * and the burn flags decide what they answer. Verify starts each run with a new execution, a new
 * window and empty records, but leaves the flags and the frontier alone, so a test sets those
 * before the call. A last test covers sector keys and shared records.
 */
#include "processes/sectors/collection_window.h"

#include <optional>
#include <string>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "common/log/quorvel_logger.h"
#include "testing/fake_clock.h"

namespace quorvel::processes::sectors {
namespace {

constexpr double kSecond = 1.0 / 86400.0;

struct Burn {
  double from, to;
  friend bool operator==(const Burn&, const Burn&) = default;
};

class CollectionWindowTest : public ::testing::Test {
 protected:
  CollectionWindowTest() {
    log_.SetLogLevel(common::TLogLevel::stError);
    hooks_.fronteira = [this] { return TDateTime(frontier_); };
    hooks_.queimar = [this](TDateTime& last, TDateTime from, TDateTime to) {
      // Recorded before the throw, so even a failing burn leaves its interval here.
      burns_.push_back({from.Value(), to.Value()});
      if (burn_throws_) throw std::runtime_error("burn failed");
      // A burn that stops short reports the midpoint: for 10.5 to 11 it gives 10.75, which is
      // before the window's end.
      last = burn_reaches_ ? to : TDateTime(from.Value() + (to.Value() - from.Value()) / 2);
      return burn_ok_;
    };
    hooks_.gravar_marca = [this](const TSetorColeta& c) { mark_ = c.DataHistorico.Value(); };
  }

  // h is the last known history, s the last valid status, f the execution's end, and ci, cf and ch
  // the window's start, end and mark. A 0 stands for a time not set, so cf = 0 is an open window
  // and ch = 0 an unmarked one.
  bool Verify(double h, double s, double f, double ci, double cf, double ch, double next = 0) {
    TSetorRealizado e;
    e.DataHoraUltimoHistoricoConhecido = TDateTime(h);
    e.DataHoraUltimoStatusValido = TDateTime(s);
    e.DataHoraSetorFim = TDateTime(f);
    window_ = {};
    window_.DataInicio = TDateTime(ci);
    window_.DataFim = TDateTime(cf);
    window_.DataHistorico = TDateTime(ch);
    burns_.clear();
    mark_.reset();
    return VerificarPacman(e, window_, TDateTime(next), hooks_, log_);
  }

  testing::FakeClock clock_;
  common::TQuorvelLogger log_{clock_};
  WindowHooks hooks_;
  TSetorColeta window_;
  double frontier_ = 0;
  bool burn_ok_ = true;
  bool burn_reaches_ = true;
  bool burn_throws_ = false;
  std::vector<Burn> burns_;
  std::optional<double> mark_;
};

// One case per row of the window decision (history already inside the window: H >= Ci).
TEST_F(CollectionWindowTest, DecisionByTheWindowsState) {
  struct Case {
    const char* what;
    double s, cf, ch;
    bool reaches;
    bool result;
    std::vector<Burn> burns;
    std::optional<double> mark;
  };
  // H = 10.2 and Ci = 10 throughout; S is the history reached (DataUltimo).
  const Case cases[] = {
      {"closed, marked, history past the end", 11.5, 11, 10.5, true, true, {{10.5, 11}}, 11},
      {"closed, marked, past the end but the burn stops short", 11.5, 11, 10.5, false, false,
       {{10.5, 11}}, std::nullopt},
      {"closed, marked, history past the mark", 10.7, 11, 10.5, true, false, {{10.5, 10.7}},
       10.7},
      {"closed, marked, nothing new", 10.4, 11, 10.5, true, false, {}, std::nullopt},
      {"closed, mark equals the end: finished without burning", 10.9, 11, 11, true, true, {},
       std::nullopt},
      {"closed, not marked, history past the end", 11.5, 11, 0, true, true, {{10, 11}}, 11},
      {"closed, not marked, history past the start", 10.6, 11, 0, true, false, {{10, 10.6}},
       10.6},
      {"open, marked, history past the mark", 10.8, 0, 10.5, true, false, {{10.5, 10.8}}, 10.8},
      {"open, marked, nothing new", 10.5, 0, 10.5, true, false, {}, std::nullopt},
      {"open, not marked, history past the start", 10.3, 0, 0, true, false, {{10, 10.3}}, 10.3},
  };
  // The burn starts at the mark, or at Ci without one, and goes to the earlier of S and the end.
  // With mark 10.5 and end 11, S = 11.5 burns 10.5 to 11 and finishes, while S = 10.7 burns 10.5
  // to 10.7 and moves the mark but leaves the window unfinished.
  for (const Case& c : cases) {
    burn_reaches_ = c.reaches;
    EXPECT_EQ(Verify(10.2, c.s, 0, 10, c.cf, c.ch), c.result) << c.what;
    EXPECT_EQ(burns_, c.burns) << c.what;
    EXPECT_EQ(mark_, c.mark) << c.what;
  }
  burn_reaches_ = true;
  // H = S = Ci: the history has not passed the start.
  EXPECT_FALSE(Verify(10, 10, 0, 10, 11, 0));
  EXPECT_TRUE(burns_.empty());
  EXPECT_FALSE(Verify(10, 10, 0, 10, 0, 0));
  EXPECT_TRUE(burns_.empty());
  // The status is older than the history: nothing to burn up to.
  EXPECT_FALSE(Verify(10.5, 10.4, 0, 10, 0, 0));
  EXPECT_TRUE(burns_.empty());
}

TEST_F(CollectionWindowTest, NoHistoryInsideTheWindow) {
  // The status reached the window's end: finished once the frontier passed it.
  frontier_ = 11.2;
  EXPECT_TRUE(Verify(9, 11.1, 0, 10, 11, 0));
  EXPECT_EQ(mark_, 11);
  frontier_ = 10.9;
  EXPECT_FALSE(Verify(9, 11.1, 0, 10, 11, 0));
  EXPECT_FALSE(mark_);
  // The window ends after the execution's end and the frontier passed it.
  frontier_ = 11.2;
  // The status, 10.5, has not reached the end, but the execution ended at 10.8, before 11. With an
  // execution end of 11.5, or no window end, the same frontier does not finish it.
  EXPECT_TRUE(Verify(9, 10.5, 10.8, 10, 11, 0));
  EXPECT_FALSE(Verify(9, 10.5, 11.5, 10, 11, 0));
  EXPECT_FALSE(Verify(9, 10.5, 0, 10, 0, 0));
  EXPECT_TRUE(burns_.empty());
}

TEST_F(CollectionWindowTest, OpenWindowOfAnEndedExecutionIsCutAndBurnedToItsNewEnd) {
  EXPECT_TRUE(Verify(10.2, 12, 12, 10, 0, 0));
  ASSERT_EQ(burns_.size(), 1u);
  EXPECT_NEAR(burns_[0].to, 12 - kSecond, 1e-9);
  // The next window starts earlier: cut one second before it.
  EXPECT_TRUE(Verify(10.2, 12, 12, 10, 0, 0, 11.5));
  EXPECT_NEAR(window_.DataFim.Value(), 11.5 - kSecond, 1e-9);
}

// A failed burn leaves the window open with its mark, and is reported (main log, rollback) with
// the step it failed in.
TEST_F(CollectionWindowTest, AFailedBurnLeavesTheWindowOpenAndItsMark) {
  std::vector<std::string> failures;
  hooks_.falha = [&](const std::exception&, const std::string& texto) { failures.push_back(texto); };
  burn_throws_ = true;
  // These times finish the window and mark 11 in the table above, so the false result comes from
  // the throw alone.
  EXPECT_FALSE(Verify(10.2, 11.5, 0, 10, 11, 10.5));
  EXPECT_FALSE(mark_);
  EXPECT_EQ(window_.DataHistorico, TDateTime(10.5));
  EXPECT_EQ(failures, std::vector<std::string>{"TProcessarSetores.VerificarPacman(QueimarPacman)"});
  burn_throws_ = false;
  burn_ok_ = false;
  // Here the hook returns false instead of throwing. The result would be false anyway at 10.7, so
  // the empty mark is the real check: a good burn stores 10.7.
  EXPECT_FALSE(Verify(10.2, 10.7, 0, 10, 11, 10.5));
  EXPECT_FALSE(mark_);
}

TEST(SectorRoutes, KeysAndSharedRecords) {
  EXPECT_EQ(RotaSetor(7), "_0007_");
  EXPECT_EQ(RotaSetor(12345), "_12345_");
  TSetorRealizado a, b;
  a.CodigoSetorCumprimento = b.CodigoSetorCumprimento = 5;
  a.CodigoSetorRealizado = 1;
  b.CodigoSetorRealizado = 2;
  // b also carries code 5, so record 1 cannot end it; alone, or for code 6 that neither record
  // carries, it can.
  EXPECT_FALSE(PodeEncerrarCumprimento({&a, &b}, 5, 1));
  EXPECT_TRUE(PodeEncerrarCumprimento({&a}, 5, 1));
  EXPECT_TRUE(PodeEncerrarCumprimento({&a, &b}, 6, 1));
}

}  // namespace
}  // namespace quorvel::processes::sectors
