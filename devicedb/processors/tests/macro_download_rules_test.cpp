// The macro download rules: the packet check by keyboard firmware, fields grouped by customer
// table, export texts and bound values, checked table and column names, customer sectors.
#include <gtest/gtest.h>

#include "devicedb/processors/macro_download_rules.h"

namespace quorvel::devicedb::test {
namespace {

TEST(MacroDownloadCheck, FollowsTheKeyboardFirmware) {
  struct Case {
    const char* firmware;
    // Empty stands for no number in the database. The last row shows that K1.033 then refuses the
    // packet, even with first at 0.
    std::optional<int32_t> database;
    int32_t cached;
    int32_t first;
    bool tipo_baixa;
    bool accepted;
  };
  const Case cases[] = {
      {"k1.035", 10, 10, 11, false, true},
      {"K1.035", 10, 10, 10, false, false},  // a repeat is refused before the other tests
      {"K1.035", 10, 10, 0, false, true},
      {"K1.035", 10, 255, 1, false, true},
      {"K1.035", 10, 0, 7, false, true},
      {"K1.035", 10, 0, 0, false, false},
      {"K1.035", 10, 800, 12, false, false},  // after a failure: only 0 or a download
      {"K1.035", 10, 800, 0, false, true},
      {"K1.035", 10, 10, 12, false, false},
      {"K1.035", 10, 10, 12, true, true},
      {"K1.033", 10, 800, 12, false, true},  // the database's number decides
      {"K1.033", 12, 800, 12, false, false},
      {"K1.033", std::nullopt, 3, 0, false, false},
  };
  for (const Case& c : cases) {
    DownloadPacketCheck check;
    check.versao_fw_key = c.firmware;
    check.database_number = c.database;
    check.cached = c.cached;
    check.first = c.first;
    check.tipo_baixa = c.tipo_baixa;
    EXPECT_EQ(DownloadPacketAccepted(check), c.accepted)
        << c.firmware << " cached " << c.cached << " first " << c.first;
  }
  DownloadPacketCheck bad;
  // A letter among the firmware's digits throws instead of counting as a refusal, so callers must
  // be ready for the exception.
  bad.versao_fw_key = "K1.0X5";
  EXPECT_THROW(DownloadPacketAccepted(bad), std::invalid_argument);
  bad.replicated = true;  // a replicated serial never reads the firmware
  EXPECT_TRUE(DownloadPacketAccepted(bad));
}

TEST(MacroDownloadColumns, OneInsertPerTableInFieldOrder) {
  // The second argument is the number of rows, here one fewer than the fields. Groups keep the
  // order in which their tables first appear, and rows holds zero-based field indexes: A gets 0
  // and 2, B gets 1.
  const auto groups = GroupColumns({"A", "B", "A", "C", "B"}, 4);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].table, "A");
  EXPECT_EQ(groups[0].rows, (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(groups[1].table, "B");
  EXPECT_EQ(groups[1].rows, (std::vector<std::size_t>{1}));  // row 4 has no field
  // The position is the index of the group's first field, not of the group: C is group 2 but field
  // 3.
  EXPECT_EQ(groups[2].position, 3u);
  EXPECT_TRUE(GroupColumns({"A"}, 0).empty());
  EXPECT_EQ(GroupColumns({"A"}, 3).size(), 1u);  // fields without a row are left out
}

TEST(MacroDownloadColumns, ValuesByType) {
  // Export text is an SQL literal, so a quote inside a string is doubled. Integers pass through
  // with their blanks, and DATE gives an empty text.
  EXPECT_EQ(ExportText("VARCHAR", "O'Brien"), "'O''Brien'");
  EXPECT_EQ(ExportText("INTEGER", " 12"), " 12");
  EXPECT_EQ(ExportText("DATE", "x"), "");
  // Bound values are converted rather than pasted into SQL: blanks around a number are dropped, a
  // decimal comma is read as a point, and strings keep their quotes single.
  EXPECT_EQ(std::get<int64_t>(ColumnValueOf("INTEGER", " 12 ")), 12);
  EXPECT_DOUBLE_EQ(std::get<double>(ColumnValueOf("DECIMAL", "2,5")), 2.5);
  EXPECT_EQ(std::get<std::string>(ColumnValueOf("varchar", "O'Brien")), "O'Brien");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(ColumnValueOf("BLOB", "x")));
  // The whole text must be a number; trailing letters or an empty text throw, so half a number is
  // never stored.
  EXPECT_THROW(ColumnValueOf("INTEGER", "12a"), std::invalid_argument);
  EXPECT_THROW(ColumnValueOf("DECIMAL", ""), std::invalid_argument);
}

TEST(MacroDownloadColumns, NamesMustExistInTheDatabase) {
  // SEM_CHAVE lacks CODIGOFUNCAO on purpose, for the refusal of a table without that column.
  const TableColumns known{{"ENTREGAS", {"NOTA", "PESO", "CODIGOFUNCAO"}}, {"SEM_CHAVE", {"NOTA"}}};
  std::string unknown;
  // Names match after trimming and upper-casing. The caller's columns get numbered parameters in
  // their given order, and CODIGOFUNCAO is added last with a parameter of its own.
  EXPECT_EQ(CustomerInsertSql(known, " entregas ", {"nota", "PESO"}, unknown),
            "INSERT INTO \"ENTREGAS\" (\"NOTA\", \"PESO\", \"CODIGOFUNCAO\") VALUES (:P0, :P1, "
            ":CODIGOFUNCAO)");
  struct Case {
    const char* table;
    const char* column;
    const char* unknown;
  };
  // A bad table is reported by its name alone, a bad column as TABLE.COLUMN. The SEM_CHAVE row
  // fails although NOTA exists there.
  const Case refused[] = {
      {"ENTREGAS; DROP TABLE VEICULOS", "NOTA", "ENTREGAS; DROP TABLE VEICULOS"},
      {"ENTREGAS", "NOTA\") VALUES (1); --", "ENTREGAS.NOTA\") VALUES (1); --"},
      {"ENTREGAS", "", "ENTREGAS."},
      {"SEM_CHAVE", "NOTA", "SEM_CHAVE.CODIGOFUNCAO"},
      {"", "NOTA", ""},
  };
  for (const Case& c : refused) {
    // The same string serves every row, so a refusal has to overwrite it: the last row expects it
    // empty after SEM_CHAVE.CODIGOFUNCAO.
    EXPECT_FALSE(CustomerInsertSql(known, c.table, {c.column}, unknown)) << c.table;
    EXPECT_EQ(unknown, c.unknown);
  }
}

TEST(MacroDownloadSectors, CustomerFieldsOpenSectorsWhenComplete) {
  CustomerSectorFields fields;
  fields.Collect("CD REGIONAL", "R1", "PK1");
  EXPECT_TRUE(fields.TakeComplete().empty());
  fields.Collect("CD SETOR", "S9", "PK1");
  fields.Collect("CD SERVICO", "SV", "PK1");
  // Region, sector and service are now present, so one sector opens: R1 and S9 join into its code,
  // SV becomes the type and PK1 the control key.
  auto sectors = fields.TakeComplete();
  ASSERT_EQ(sectors.size(), 1u);
  EXPECT_EQ(sectors[0].name, "IniciarSetorOrven");
  EXPECT_EQ(sectors[0].setor, "R1S9");
  EXPECT_EQ(sectors[0].tipo, "SV");
  EXPECT_EQ(sectors[0].controle, "PK1");
  // A residue alone waits for a new sector code and service.
  fields.Collect("CD RESIDUO", "RS", "PK2");
  // Empty here also proves that the sector code and service of the first sector were used up when
  // it was taken.
  EXPECT_TRUE(fields.TakeComplete().empty());
  fields.SetSectorCode("S2");
  fields.Collect("CD SERVICO", "SV2", "PK2");
  sectors = fields.TakeComplete();
  ASSERT_EQ(sectors.size(), 1u);
  EXPECT_EQ(sectors[0].name, "IniciarSetorOrven RSSS");
  // The residue now leads the code in place of the region: RS plus S2.
  EXPECT_EQ(sectors[0].setor, "RSS2");

  // Clearing drops what is left of the earlier fields, so they cannot complete or alter the next
  // sector.
  fields.Clear();
  fields.Collect("CD CENTRO RESUL", "C1", "PK3");
  fields.Collect("CD UT", "U1", "PK3");
  fields.Collect("CD SETOR", "S3", "PK3");
  // This set completes without a service: the code is U1 plus S3, and the type comes from C1.
  sectors = fields.TakeComplete();
  ASSERT_EQ(sectors.size(), 1u);
  EXPECT_EQ(sectors[0].name, "IniciarSetorDuravo");
  EXPECT_EQ(sectors[0].setor, "U1S3");
  EXPECT_EQ(sectors[0].tipo, "C1");
}

}  // namespace
}  // namespace quorvel::devicedb::test
