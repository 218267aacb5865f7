// A worker's data module: its logger settings and the scratch tables' columns, numbering and
// refusal of values that do not fit.
#include <gtest/gtest.h>

#include "devicedb/workers/dm_processar.h"
#include "devicedb/workers/memory_table.h"
#include "testing/fake_clock.h"

namespace quorvel::devicedb {
namespace {

namespace fb = platform::firebird;

// Keeps the order of the columns, so the comparisons below fail on a swapped column as well as on
// a missing one.
std::vector<std::string> Names(const MemoryTable& t) {
  std::vector<std::string> names;
  for (const auto& c : t.Columns()) names.push_back(c.name);
  return names;
}

TEST(DmProcessarTest, TheModuleHoldsTheWorkersLoggerAndItsFourScratchTables) {
  testing::FakeClock clock;
  TdmProcessar dm(clock, "Logs/Tarnwell/");
  // This prefix belongs to a module built alone; inside a worker it is the class name followed by
  // an underscore.
  EXPECT_EQ(dm.Log.Prefixo(), "LogServidorDB_");
  EXPECT_EQ(dm.Log.LogLevel(), common::TLogLevel::stDebug);
  EXPECT_EQ(Names(dm.cdsFiltro), (std::vector<std::string>{"TIPO_ALARMES", "IDENTIFICADOR"}));
  EXPECT_EQ(Names(dm.cdsFiltroTabelasDinamicas),
            (std::vector<std::string>{"CODIGO", "CODIGO_GRUPO", "CODIGO_CAMPO", "VALOR",
                                      "DESCRICAO", "CODIGO_BD"}));
  EXPECT_EQ(Names(dm.cdsOPTempoRealPendentes),
            (std::vector<std::string>{"CODIGO", "CODIGO_ESTATISTICOS_AVLS", "CODIGOVEICULO",
                                      "DATAHORA", "EMPRESA_OPERACAO_TEMPOREAL",
                                      "VEICULO_OPERACAO_TEMPOREAL", "TIPOINSERCAO"}));
  EXPECT_EQ(Names(dm.cdsMotoristasMifare),
            (std::vector<std::string>{"MAIORLOTE", "CRACHA", "TIPO"}));
}

// Follows the numbering through one table: two inserts take 1 and 2, Clear removes both rows but
// not the counter, and the next insert takes 3.
TEST(DmProcessarTest, AutoIncrementNumbersRowsAndGoesOnAfterEmptying) {
  testing::FakeClock clock;
  TdmProcessar dm(clock, "Logs/Tarnwell/");
  auto& t = dm.cdsFiltroTabelasDinamicas;
  t.Insert({{"CODIGO_GRUPO", int64_t{7}}, {"VALOR", std::string("a")}});
  t.Insert({{"CODIGO_GRUPO", int64_t{8}}});
  EXPECT_EQ(t.ValueAt(0, "CODIGO"), fb::Value(int64_t{1}));
  EXPECT_EQ(t.ValueAt(1, "CODIGO"), fb::Value(int64_t{2}));
  EXPECT_TRUE(fb::IsNullValue(t.ValueAt(1, "VALOR")));
  EXPECT_EQ(t.Find("CODIGO_GRUPO", int64_t{8}), 1);
  // The search starts at 2, past the last row, so the match in row 1 is not seen.
  EXPECT_FALSE(t.Find("CODIGO_GRUPO", int64_t{8}, 2).has_value());
  t.Update(1, {{"VALOR", std::string("b")}});
  EXPECT_EQ(t.ValueAt(1, "VALOR"), fb::Value(std::string("b")));
  t.Clear();
  EXPECT_EQ(t.RowCount(), 0);
  // An empty list is a valid row: CODIGO gets its number and the other columns are null.
  t.Insert({});
  EXPECT_EQ(t.ValueAt(0, "CODIGO"), fb::Value(int64_t{3}));  // keys never repeat within a worker
}

TEST(DmProcessarTest, ValuesThatDoNotFitAreRefusedAndAddNothing) {
  testing::FakeClock clock;
  TdmProcessar dm(clock, "Logs/Tarnwell/");
  struct Case {
    const char* name;
    MemoryTable::Values values;
  };
  // Each case breaks one rule of cdsFiltro. In the last, the first value fits and the second has
  // 11 characters against a limit of 10, so it shows that no partial row is kept.
  const std::vector<Case> cases = {
      {"identifier longer than 10", {{"IDENTIFICADOR", std::string("ABCDEFGHIJK")}}},
      {"two-letter alarm kind", {{"TIPO_ALARMES", std::string("AB")}}},
      {"number in a text column", {{"TIPO_ALARMES", int64_t{1}}}},
      {"unknown column", {{"IDENTIFICADORX", std::string("A")}}},
      {"one bad value among good ones",
       {{"TIPO_ALARMES", std::string("A")}, {"IDENTIFICADOR", std::string("01234567890")}}},
  };
  for (const Case& c : cases) {
    EXPECT_THROW(dm.cdsFiltro.Insert(c.values), std::invalid_argument) << c.name;
    // The table is shared by all cases, so a row left behind by one would also fail those after
    // it.
    EXPECT_EQ(dm.cdsFiltro.RowCount(), 0) << c.name;
  }
  // Both texts are exactly as long as their columns allow, 1 and 10, which shows that the limit
  // itself is accepted.
  dm.cdsFiltro.Insert(
      {{"TIPO_ALARMES", std::string("A")}, {"IDENTIFICADOR", std::string("0123456789")}});
  // The good value stands first on purpose: an Update that stored values while checking them would
  // already have written "B" when the number in IDENTIFICADOR is refused.
  EXPECT_THROW(
      dm.cdsFiltro.Update(0, {{"TIPO_ALARMES", std::string("B")}, {"IDENTIFICADOR", int64_t{2}}}),
      std::invalid_argument);
  EXPECT_EQ(dm.cdsFiltro.ValueAt(0, "TIPO_ALARMES"), fb::Value(std::string("A")));  // left whole
  // With one row the valid index is 0. A bad row index raises out_of_range, unlike the
  // invalid_argument of a bad column or value.
  EXPECT_THROW(dm.cdsFiltro.Delete(1), std::out_of_range);
}

}  // namespace
}  // namespace quorvel::devicedb
