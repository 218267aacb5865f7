/*
 * Checks the progress rules of a sector execution without a database: how a status code is
 * classed, what each class does to the execution, and how checkpoint counts are rebuilt from
 * stored rows. The fixture's hooks only count their calls, so a test sees when AtualizarSetor asks
 * for outside work while the execution's collection windows stay exactly as the test set them.
 * Times are plain TDateTime day numbers, so 10.5 is half a day after 10.
 */
#include "processes/sectors/progress.h"

#include <gtest/gtest.h>

#include "common/log/quorvel_logger.h"
#include "testing/fake_clock.h"

namespace quorvel::processes::sectors {
namespace {

class ProgressTest : public ::testing::Test {
 protected:
  ProgressTest() {
    log_.SetLogLevel(common::TLogLevel::stError);
    hooks_.adicionar_coleta = [this](TSetorRealizado&) { ++loads_; };
    hooks_.encerrar_cumprimento = [this](TSetorRealizado&) { ++closes_; };
    hooks_.remover_tentativa = [this](int32_t) { ++removals_; };
  }
  // An end of 0 leaves the window open.
  void AddWindow(double start, double end) {
    auto& w = exec_.GetListaColeta().Add();
    w.DataInicio = TDateTime(start);
    w.DataFim = TDateTime(end);
  }

  // Must stay declared before log_, which is constructed from it.
  testing::FakeClock clock_;
  common::TQuorvelLogger log_{clock_};
  TSetorRealizado exec_;
  ProgressHooks hooks_;
  int loads_ = 0, closes_ = 0, removals_ = 0;
};

TEST_F(ProgressTest, StatusClasses) {
  const std::vector<TStatus> table{{5, false, false, false}, {5, true, false, false},
                                   {6, false, true, false},  {7, false, false, true},
                                   {8, true, true, false},   {9, false, false, false}};
  struct Case {
    int32_t code;
    int expected;
  };
  // 5: the unflagged entry is passed over; 8: "starts a collection" wins; 9 and 10: none.
  const Case cases[] = {{5, kFinalizarSetor}, {6, kInicioColeta}, {7, kInicioSetor},
                        {8, kInicioColeta},   {9, kFimColeta},    {10, kFimColeta}};
  for (const Case& c : cases) EXPECT_EQ(VerificaStatus(table, c.code, log_), c.expected) << c.code;
}

TEST_F(ProgressTest, StartOfCollection) {
  EXPECT_FALSE(AtualizarSetor(exec_, 1, kInicioColeta, TDateTime(10), hooks_, log_));
  EXPECT_EQ(loads_, 1);
  EXPECT_EQ(exec_.InicioColetas, TDateTime(10));
  AddWindow(10, 0);  // open: a second start loads nothing
  AtualizarSetor(exec_, 1, kInicioColeta, TDateTime(11), hooks_, log_);
  EXPECT_EQ(loads_, 1);
  EXPECT_EQ(exec_.InicioColetas, TDateTime(10));
  // With the last window closed, the next start counts as a new collection and loads again.
  exec_.GetListaColeta()[0].DataFim = TDateTime(10.5);
  AtualizarSetor(exec_, 1, kInicioColeta, TDateTime(12), hooks_, log_);
  EXPECT_EQ(loads_, 2);
}

TEST_F(ProgressTest, EndOfCollectionClosesOnlyAnOpenOneStartedBefore) {
  AddWindow(10, 0);
  // An end at the window's own start time does not close it, yet FimColetas still takes that time.
  AtualizarSetor(exec_, 2, kFimColeta, TDateTime(10), hooks_, log_);
  EXPECT_EQ(exec_.GetListaColeta()[0].DataFim, TDateTime(0));
  EXPECT_EQ(exec_.FimColetas, TDateTime(10));
  AtualizarSetor(exec_, 2, kFimColeta, TDateTime(10.5), hooks_, log_);
  EXPECT_EQ(exec_.GetListaColeta()[0].DataFim, TDateTime(10.5));
  EXPECT_EQ(exec_.FimColetas, TDateTime(10.5));
}

TEST_F(ProgressTest, EndOfExecution) {
  exec_.Ativo = true;
  // Without any collection window the finish returns true and also calls remover_tentativa; once a
  // window exists it returns false and only encerrar_cumprimento runs again.
  EXPECT_TRUE(AtualizarSetor(exec_, 3, kFinalizarSetor, TDateTime(20), hooks_, log_));
  EXPECT_EQ(removals_, 1);
  EXPECT_EQ(closes_, 1);
  AddWindow(10, 11);
  EXPECT_FALSE(AtualizarSetor(exec_, 3, kFinalizarSetor, TDateTime(21), hooks_, log_));
  EXPECT_FALSE(exec_.Ativo);
  EXPECT_EQ(exec_.DataHoraSetorFim, TDateTime(21));
  EXPECT_EQ(closes_, 2);
  EXPECT_EQ(removals_, 1);
}

// Codes run from 101 to 105, so a row's index is its code minus 101.
CheckpointSet WorkingSet() {
  CheckpointSet rows;
  for (int i = 1; i <= 5; ++i) {
    CheckpointRow row;
    row.CODIGO = 100 + i;
    row.ATIVO = i != 2;  // the second checkpoint of the route is inactive
    rows.push_back(row);
  }
  return rows;
}

TEST_F(ProgressTest, CountsAfterARestart) {
  // Active 101, 103, 104, 105 (positions 1..4); stored burns 104 first, then 101, then 103.
  CheckpointSet rows = WorkingSet();
  for (int code : {101, 103, 104}) {
    rows[static_cast<std::size_t>(code - 101)].CUMP_REAL = true;
    rows[static_cast<std::size_t>(code - 101)].PROCESSADO = true;
  }
  // Each entry holds the checkpoint code, whether it was burned and its burn order, 0 when
  // unburned.
  const std::vector<StoredCheckpoint> stored{
      {101, true, 2}, {103, true, 3}, {104, true, 1}, {105, false, 0}};
  exec_.Descricao = "S";
  QuantidadesPacman(exec_, stored, rows, log_);
  EXPECT_EQ(exec_.TotalPacman, 4);
  // Three of the four active checkpoints are burned: 3 / 4 = 75%, and the next burn order is 4.
  EXPECT_EQ(exec_.TotalCumprido, 3);
  EXPECT_EQ(exec_.UltimaSequencia, 4);
  EXPECT_DOUBLE_EQ(exec_.PorcentagemCumprido, 75.0);
  EXPECT_EQ(exec_.ProximaSequencia, 3);  // 103 (position 2) was burned last
  // Row 3 is checkpoint 104: positions skip the inactive 102, so it is third, not fourth.
  EXPECT_EQ(rows[3].SEQUENCIA, 3);

  // Already counted: not recounted.
  QuantidadesPacman(exec_, {}, rows, log_);
  EXPECT_EQ(exec_.TotalPacman, 4);
}

// With no stored burn, both the next burn order and the next route position fall back to 1, not 0.
TEST_F(ProgressTest, NothingBurnedStartsAtOne) {
  CheckpointSet rows = WorkingSet();
  QuantidadesPacman(exec_, {{101, false, 0}, {103, false, 0}}, rows, log_);
  EXPECT_EQ(exec_.UltimaSequencia, 1);
  EXPECT_EQ(exec_.ProximaSequencia, 1);
}

}  // namespace
}  // namespace quorvel::processes::sectors
