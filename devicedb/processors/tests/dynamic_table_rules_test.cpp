// The dynamic tables without the database: the marker of a plain table's script, the entries
// built from its rows, the display masks and the itinerary entries.
#include <gtest/gtest.h>

#include <algorithm>

#include "devicedb/processors/dynamic_table_rules.h"

namespace quorvel::devicedb::test {
namespace {

// The lines with their carriage returns shown as "|".
std::string Shown(std::string text) {
  // The parameter is a copy, so the replacement leaves the caller's text alone. Carriage returns
  // end the fields of a record, and as "|" they can be read in a failure message.
  std::replace(text.begin(), text.end(), '\r', '|');
  return text;
}

// These values come back in the expected texts: posicao as the 0105 of both identifier fields,
// tipo, modelo and nivel as TIPOTABELA=1, MODELO=2 and NIVEL=3, and the three flags as the T, F, T
// of the itinerary metadata. Changing one here means changing those strings too.
DynamicTableDefinition Definition() {
  DynamicTableDefinition definition;
  definition.posicao = "0105";
  definition.tipo = 1;
  definition.modelo = 2;
  definition.nivel = 3;
  definition.exige_sequencia = "T";
  definition.visualizacao_circular = "F";
  definition.execucao_imediata = "T";
  return definition;
}

TEST(DynamicTableScript, MarkerArgumentsMasksAndStatement) {
  std::string error;
  // The marker holds six arguments separated by commas, then a bracketed list of (name, maximum
  // size, mask). Both PK(1) and the phone mask contain parentheses of their own, so the parser
  // cannot end an argument or a list item at the first closing one.
  const auto parsed = ParseDynamicTableScript(
      "SELECT TABELA_DINAMICA(10, 20, 2, 3, PK(1), 0 [(Nome, 20, >LLL;1;_) (Fone, 14, "
      "(99) 9999-9999;0;_)]) FROM ITENS I JOIN TABELAS_CAD_CAMPOS TCC ON TCC.CODIGO = I.CAMPO "
      "WHERE I.CLIENTE = MACRO(Cliente)",
      &error);
  // An ASSERT rather than an EXPECT, because the lines below dereference the result; the parser's
  // error text goes into the failure message.
  ASSERT_TRUE(parsed) << error;
  EXPECT_EQ(parsed->arguments, (std::vector<std::string>{"10", "20", "2", "3", "PK(1)", "0"}));
  ASSERT_EQ(parsed->masks.size(), 2u);
  EXPECT_EQ(parsed->masks[0].nome, "Nome");
  EXPECT_EQ(parsed->masks[0].mascara, ">LLL;1;_");
  EXPECT_EQ(parsed->masks[1].nome, "Fone");
  EXPECT_EQ(parsed->masks[1].tamanho_maximo, "14");
  EXPECT_EQ(parsed->masks[1].mascara, "(99) 9999-9999;0;_");
  // The whole marker is replaced by " distinct I.*, TCC.*", which is why two spaces follow SELECT.
  // What comes after it is kept as written, including MACRO(Cliente), which is not resolved at
  // this stage.
  EXPECT_EQ(parsed->statement,
            "SELECT  distinct I.*, TCC.* FROM ITENS I JOIN TABELAS_CAD_CAMPOS TCC ON TCC.CODIGO = "
            "I.CAMPO WHERE I.CLIENTE = MACRO(Cliente)");
  // Three ways to be refused: no marker at all, a bracket that is not closed, and a complete
  // marker with no FROM behind it.
  for (const char* bad : {"SELECT 1 FROM X", "SELECT TABELA_DINAMICA(1, 2, 3, 4, 5, 6 [ FROM X",
                          "SELECT TABELA_DINAMICA(1, 2, 3, 4, 5, 6 [])"})
    EXPECT_FALSE(ParseDynamicTableScript(bad)) << bad;
}

TEST(DynamicTableEntries, GroupsBecomeEntries) {
  // Arguments 10 and 20 become CODIGOPAI and CODIGOFILHO, 2 and 3 are the attributes read as
  // latitude and longitude, and PK(1) takes attribute 1 as the value while the generated key is
  // what gets sent.
  const auto script = *ParseDynamicTableScript(
      "SELECT TABELA_DINAMICA(10, 20, 2, 3, PK(1), 0 [(Nome, 20, >LLL;1;_)]) FROM I, TCC");
  // Two groups with name (1), latitude (2) and longitude (3) attributes; group 8 has no
  // latitude.
  const std::vector<DynamicRow> rows = {{1, 7, "1", "abc", "Nome"},
                                        {2, 7, "2", "-23500000", "Lat"},
                                        {3, 7, "3", "-46600000", "Lon"},
                                        {4, 8, "1", "xyz", "Nome"},
                                        {5, 8, "3", "-46700000", "Lon"}};
  // The generator increments before it returns, so the two entries get 501 and 502. One call per
  // entry is expected: an additional call would shift the second VALORRETORNO.
  int64_t key = 500;
  const BuiltEntries built = BuildDynamicEntries(Definition(), script, rows, [&] { return ++key; });
  ASSERT_EQ(built.entries.size(), 2u);
  EXPECT_EQ(built.entries[0].codigo, 501);
  EXPECT_EQ(built.entries[0].valor_retorno, "abc");
  // The row's attribute name "Nome" finds the mask >LLL, which turns "abc" into "ABC" for display.
  // The return value above stays as it was in the row.
  EXPECT_EQ(built.entries[0].texto_exibicao, "ABC");
  EXPECT_EQ(built.entries[0].codigo_campo, "1");
  EXPECT_EQ(built.entries[1].grupo, 8);
  // A group without a latitude row is still an entry, with "0" in place of the coordinate; its
  // longitude is kept, as the lines below show.
  EXPECT_EQ(built.entries[1].latitude, "0");
  EXPECT_EQ(built.entries[1].valor_retorno, "xyz");
  // The records follow each other with no separator beyond the closing carriage return of the last
  // field. INDICEVISUALIZACAO counts entries from 1, and VALORRETORNO carries the keys 501 and 502
  // because of PK(.
  EXPECT_EQ(Shown(built.lines),
            "IDENTIFICADORCAMPODINAMICO=0105|CODIGOPAI=10|CODIGOFILHO=20|LATITUDE=-23500000|"
            "LONGITUDE=-46600000|INDICEVISUALIZACAO=1|INDICEEXECUCAO=0|SELECIONADO=0|"
            "VALORRETORNO=501|TEXTOEXIBICAO=ABC|"
            "IDENTIFICADORCAMPODINAMICO=0105|CODIGOPAI=10|CODIGOFILHO=20|LATITUDE=0|"
            "LONGITUDE=-46700000|INDICEVISUALIZACAO=2|INDICEEXECUCAO=0|SELECIONADO=0|"
            "VALORRETORNO=502|TEXTOEXIBICAO=XYZ|");

  // Without PK( the return value itself is sent; the group of the last row left comes next.
  const auto plain =
      *ParseDynamicTableScript("SELECT TABELA_DINAMICA(1, 2, 2, 3, 1, 0 []) FROM I, TCC");
  // The last row belongs to group 5, so "a" is first and both rows of that group are used up. Of
  // the rows left, b and c, the last is in group 7, so "c" follows and "b" ends the list: "acb"
  // rather than "abc".
  const BuiltEntries order = BuildDynamicEntries(
      Definition(), plain,
      {{1, 5, "1", "a", ""}, {2, 6, "1", "b", ""}, {3, 7, "1", "c", ""}, {4, 5, "2", "9", ""}},
      [&] { return ++key; });
  ASSERT_EQ(order.entries.size(), 3u);
  EXPECT_EQ(order.entries[0].valor_retorno + order.entries[1].valor_retorno +
                order.entries[2].valor_retorno,
            "acb");
  EXPECT_NE(Shown(order.lines).find("VALORRETORNO=c|"), std::string::npos);
  // No rows give an empty text, not a record with blank fields.
  EXPECT_TRUE(BuildDynamicEntries(Definition(), plain, {}, [&] { return ++key; }).lines.empty());
}

// A mask has up to three parts split by semicolons: the pattern, a flag telling whether the value
// already contains the literals, and the character shown for positions not filled.
TEST(DynamicTableEntries, EditMasks) {
  struct Case {
    const char* value;
    const char* mask;
    const char* shown;
  };
  // With flag 0 the digits 1133334444 get their parentheses and dash from the mask; with flag 1
  // the same literals are matched in the value and not doubled. The value "12" under 99-99 runs
  // out after two digits, so the dash is added and the blanks come from the third part, "_" or a
  // space. In "\\9a9" the backslash, written twice for C++, makes the first 9 a literal, so "x5"
  // becomes "9x5". An empty mask gives an empty text, not the value.
  const Case cases[] = {
      {"1133334444", "(99) 9999-9999;0;_", "(11) 3333-4444"},
      {"(11) 3333-4444", "(99) 9999-9999;1;_", "(11) 3333-4444"},
      {"ab-1234", ">LL-0000;1;_", "AB-1234"},
      {"12", "99-99;1;_", "12-__"},
      {"12", "99-99;1; ", "12-  "},
      {"AbC", "<aaa", "abc"},
      {"x5", "\\9a9", "9x5"},
      {"texto", "", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FormatWithEditMask(c.value, c.mask), c.shown) << c.value << " / " << c.mask;
}

TEST(DynamicTableItinerary, FirstSendingAndRecomposition) {
  // The rows differ in code, executed flag and text; the table 90, itinerary 31 and vehicle link
  // 41 are shared, so the plan can report them once.
  auto row = [](const char* code, const char* executed) {
    return ItineraryRow{"90",
                        "31",
                        "41",
                        executed,
                        code,
                        "1",
                        "10",
                        "20",
                        "-1",
                        "-2",
                        std::string("Parada ") + code};
  };
  // Rows 1 and 3 are executed, which leaves 2, 4 and 5 to send.
  const std::vector<ItineraryRow> rows = {row("1", "T"), row("2", "F"), row("3", "T"),
                                          row("4", "F"), row("5", "F")};
  const ItineraryPlan first = PlanItinerary(Definition(), rows, 0);
  EXPECT_EQ(first.total, 5u);
  EXPECT_EQ(first.not_executed, 3u);
  // Five rows name table 90, yet the list holds it once.
  EXPECT_EQ(first.table_codes, (std::vector<std::string>{"90"}));
  EXPECT_TRUE(first.activate);
  EXPECT_EQ(first.codigo_itinerario, "31");
  EXPECT_EQ(first.codigo_din_veiculo, "41");
  EXPECT_EQ(Shown(first.metadata),
            "IDENTIFICADORCAMPOMETADADOS=0105|TIPOTABELA=1|MODELO=2|SEQUENCIAL=T|"
            "VISUALIZA_CIRCULAR=F|VISIBILIDADE_IMEDIATA=T|NIVEL=3|");
  // The display index counts the rows still to be executed, not the rows read: codes 2, 4 and 5
  // get indexes 1, 2 and 3.
  const std::string records = Shown(first.records);
  for (const char* line : {"INDICEVISUALIZACAO=1|INDICEEXECUCAO=0|SELECIONADO=0|VALORRETORNO=2|",
                           "INDICEVISUALIZACAO=2|INDICEEXECUCAO=0|SELECIONADO=0|VALORRETORNO=4|",
                           "INDICEVISUALIZACAO=3|INDICEEXECUCAO=0|SELECIONADO=0|VALORRETORNO=5|"})
    EXPECT_NE(records.find(line), std::string::npos) << line;
  // A fourth index would mean that an executed row had been sent.
  EXPECT_EQ(records.find("INDICEVISUALIZACAO=4"), std::string::npos);

  // A start of 2 passes over the first two pending rows, codes 2 and 4. Code 5 keeps index 3
  // instead of starting again at 1, and neither metadata nor activation is repeated.
  const ItineraryPlan rest = PlanItinerary(Definition(), rows, 2);
  EXPECT_FALSE(rest.activate);
  EXPECT_TRUE(rest.metadata.empty());
  EXPECT_EQ(Shown(rest.records),
            "IDENTIFICADORCAMPODINAMICO=0105|CODIGOPAI=10|CODIGOFILHO=20|LATITUDE=-1|"
            "LONGITUDE=-2|INDICEVISUALIZACAO=3|INDICEEXECUCAO=0|SELECIONADO=0|VALORRETORNO=5|"
            "TEXTOEXIBICAO=Parada 5|");

  // Starting at 0 is not enough to activate an itinerary: its one row is executed, so there is
  // nothing to send.
  const ItineraryPlan done = PlanItinerary(Definition(), {row("1", "T")}, 0);
  EXPECT_FALSE(done.activate);
  EXPECT_TRUE(done.records.empty());
}

}  // namespace
}  // namespace quorvel::devicedb::test
