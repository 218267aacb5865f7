/*
 * Checks how one pass of checkpoint burns is compared with the sequence expected next. Burned
 * builds the rows and stamps order and time on the burned ones, Check passes them to
 * VerificarInconformidades with a fixed end time, and the tests look at whether anything was
 * verified, the next sequence to expect and the alarm's contents.
 */
#include "processes/sectors/non_conformities.h"

#include <gtest/gtest.h>

#include "common/log/quorvel_logger.h"
#include "testing/fake_clock.h"

namespace quorvel::processes::sectors {
namespace {

// Later than the burn times used here, so an alarm stamped with it instead of a burn's time would
// fail.
constexpr double kFim = 999;

// Eight active checkpoints numbered 1..8 (codes 101..108, route numbers 10..80), burned in this
// pass in the order given, burn time 100 + burn order.
CheckpointSet Burned(const std::vector<int>& burn_order) {
  CheckpointSet rows;
  for (int seq = 1; seq <= 8; ++seq) {
    CheckpointRow row;
    row.CODIGO = 100 + seq;
    row.SEQUENCIA = seq;
    row.SEQ_ROTA = 10 * seq;
    row.RUA = "Rua " + std::to_string(seq);
    row.LATITUDE = -23000000 - seq;
    row.LONGITUDE = -46000000 - seq;
    rows.push_back(row);
  }
  int order = 0;
  for (int seq : burn_order) {
    // Rows stay in sequence order; only ORDEM_QUEIMADO and DATAHORA show the burn order. For 5
    // then 4, row 5 gets order 1 and time 101, row 4 order 2 and time 102.
    CheckpointRow& row = rows[static_cast<std::size_t>(seq - 1)];
    row.CUMPRIDO = true;
    row.ORDEM_QUEIMADO = ++order;
    row.DATAHORA = TDateTime(100 + order);
  }
  return rows;
}

class NonConformitiesTest : public ::testing::Test {
 protected:
  NonConformitiesTest() { log_.SetLogLevel(common::TLogLevel::stError); }
  ConformityCheck Check(const CheckpointSet& rows, int32_t next) {
    return VerificarInconformidades(rows, next, TDateTime(kFim), log_);
  }
  testing::FakeClock clock_;
  common::TQuorvelLogger log_{clock_};
};

TEST_F(NonConformitiesTest, OrderOfTheBurns) {
  using Rows = std::vector<std::pair<int32_t, bool>>;
  struct Case {
    const char* what;
    std::vector<int> burns;
    int32_t next;
    bool stored;
    int32_t skipped;
    Rows checkpoints;
    double when;
    int position;  // sequence whose place the alarm carries
    std::string observation;
    int32_t next_after;
  };
  const Case cases[] = {
      {"3, 4, 5 expecting 3: conforming", {3, 4, 5}, 3, false, 0, {}, 0, 0, "", 6},
      {"3, 4, 6 expecting 3: one skipped", {3, 4, 6}, 3, true, 1,
       Rows{{103, true}, {104, true}, {106, true}}, 103, 6,
       "Entre os pacmans 30 - (Rua 3) e 60 - (Rua 6).", 7},
      {"5 then 4 expecting 4: inversion", {5, 4}, 4, true, 0, Rows{{105, true}, {104, true}},
       101, 4,
       "Esperava o pacman 40 - (Rua 4) e cumpriu o 50 - (Rua 5), houve inversão de sequência.", 5},
      {"6, 7 expecting 3: the expected one recorded unburned", {6, 7}, 3, true, 0,
       Rows{{103, false}, {106, true}}, 101, 6,
       "Esperava o pacman 30 - (Rua 3) e cumpriu o 60 - (Rua 6), houve inversão de sequência.", 8},
      // Expecting the first checkpoint: the list must not start with 0.
      {"3, 5 expecting 1: skipped, no number 0", {3, 5}, 1, true, 1,
       Rows{{103, true}, {105, true}}, 102, 5,
       "Entre os pacmans 30 - (Rua 3) e 50 - (Rua 5).", 6},
  };
  // The next sequence is one past the last burn: 5 then 4 gives 5, and 6, 7 gives 8. A skip takes
  // its time and place from the burn after the gap, while an inversion takes the time of the first
  // burn.
  for (const Case& c : cases) {
    const ConformityCheck check = Check(Burned(c.burns), c.next);
    EXPECT_TRUE(check.verificado) << c.what;
    EXPECT_EQ(check.proxima_sequencia, c.next_after) << c.what;
    ASSERT_EQ(check.inconformidade.has_value(), c.stored) << c.what;
    if (!c.stored) continue;
    const NonConformity& nc = *check.inconformidade;
    EXPECT_EQ(nc.nr_inconformidades, c.skipped) << c.what;
    EXPECT_EQ(nc.nr_queimados, static_cast<int32_t>(c.burns.size())) << c.what;
    EXPECT_EQ(nc.pacman, c.checkpoints) << c.what;
    EXPECT_EQ(nc.quando, TDateTime(c.when)) << c.what;
    // Each row has its own latitude, so this tells whose place the alarm took: checkpoint 4 in the
    // first inversion, though the time is that of 5.
    EXPECT_EQ(nc.latitude, -23000000 - c.position) << c.what;
    EXPECT_EQ(nc.observacao, c.observation) << c.what;
  }
}

TEST_F(NonConformitiesTest, NothingBurnedOrOnlyStoredBurnsChecksNothing) {
  CheckpointSet rows = Burned({});
  EXPECT_FALSE(Check(rows, 3).verificado);
  rows = Burned({3});
  // rows[2] is sequence 3. Burned but already stored, it counts as nothing new, so the expected
  // sequence stays 3.
  rows[2].PROCESSADO = true;
  const ConformityCheck check = Check(rows, 3);
  EXPECT_FALSE(check.verificado);
  EXPECT_EQ(check.proxima_sequencia, 3);
}

}  // namespace
}  // namespace quorvel::processes::sectors
