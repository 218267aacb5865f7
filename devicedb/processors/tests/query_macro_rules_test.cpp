// The query macros without the database: the script rendered into its SELECT, the answer read
// from the rows and the binary answer of a terminal.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "devicedb/processors/query_macro_rules.h"

namespace quorvel::devicedb::test {
namespace {

// The loop variable is unsigned so that bytes above 7F print as two digits and not as negative
// numbers.
std::string Hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{}{:02X}", out.empty() ? "" : " ", c);
  return out;
}

// Takes its strings by value and moves them in; the parameters are appended one by one to the
// answer's own list.
TRetornoConsulta Answer(std::string campo, std::string retorno, bool valido, std::string call,
                        std::vector<std::string> parameters) {
  TRetornoConsulta answer;
  answer.Campo = std::move(campo);
  answer.Retorno = std::move(retorno);
  answer.Valido = valido;
  answer.ChamadaFuncaoPND = std::move(call);
  for (auto& p : parameters) answer.Parametros.Get().Add(p);
  return answer;
}

TEST(QueryMacroBinaryAnswer, ByteExactExample) {
  // Hex 13 is 19, the number of bytes after the first three: packet 2, fixed part 4, position 2,
  // valid flag 1, text with its length 4, call 1, parameters with their length 5. The parameters
  // are joined as "1|SP".
  const TerminalAnswer answer = BinaryAnswerOf(5, Answer("01", "ABC", true, "12", {"1", "SP"}));
  ASSERT_FALSE(answer.refused) << answer.reason;
  EXPECT_EQ(Hex(answer.bytes), "A3 00 13 00 05 00 01 00 01 01 01 01 03 41 42 43 0C 04 31 7C 53 50");
}

TEST(QueryMacroBinaryAnswer, BaseAloneWithoutFieldOrAnswer) {
  // An empty field name is enough to reduce the answer to the packet number, even with a valid
  // text.
  EXPECT_EQ(Hex(BinaryAnswerOf(7, Answer("", "ABC", true, "", {})).bytes), "00 07");
  // So is an empty text, and the call and the parameters are then dropped as well.
  EXPECT_EQ(Hex(BinaryAnswerOf(7, Answer("01", "", false, "3", {"x"})).bytes), "00 07");
  // No row: the fallback text answers with Valido 0 and no call.
  EXPECT_EQ(Hex(BinaryAnswerOf(0, Answer("0102", "N", false, "", {})).bytes),
            "A3 00 0E 00 00 00 01 00 01 02 01 02 00 01 4E 00 00");
}

TEST(QueryMacroBinaryAnswer, PositionPairs) {
  // Digits are taken in pairs, each pair one byte with its decimal value, after a byte that counts
  // the pairs: "99" gives 01 63. A digit left without a partner is dropped, so "012" equals "01"
  // and "7" gives no pairs.
  const std::map<std::string, std::string> cases = {{"0102", "02 01 02"}, {"01", "01 01"},
                                                    {"012", "01 01"},     {"7", "00"},
                                                    {"", "00"},           {"99", "01 63"}};
  for (const auto& [position, hex] : cases) {
    const auto bytes = PositionBytes(position);
    ASSERT_TRUE(bytes) << position;
    EXPECT_EQ(Hex(*bytes), hex) << position;
  }
  // A character that is not a digit rejects the whole position, leading spaces included.
  for (const char* bad : {"0A", "1-", " 1"}) EXPECT_FALSE(PositionBytes(bad)) << bad;
}

TEST(QueryMacroBinaryAnswer, ValuesThatDoNotFitAreRefusedNotWrapped) {
  struct Case {
    int32_t id_pacote;
    TRetornoConsulta answer;
    bool refused;
  };
  // The longest text whose length fits in one byte; one character more must be refused.
  const std::string max(255, 'x');
  // The joined parameters are measured with their separators: 200 + 1 + 55 is 256, one too many.
  // The call must be a plain number up to 255. The packet number has the same limit although it
  // takes two bytes, and a negative one is refused even when only the base would be sent.
  const std::vector<Case> cases = {
      {5, Answer("01", max, true, "255", {std::string(255, 'p')}), false},
      {5, Answer("01", max + "x", true, "", {}), true},
      {5, Answer("01", "A", true, "", {std::string(200, 'p'), std::string(55, 'q')}), true},
      {5, Answer("01", "A", true, "256", {}), true},
      {5, Answer("01", "A", true, "-1", {}), true},
      {5, Answer("01", "A", true, "1x", {}), true},
      {5, Answer("0A", "A", true, "", {}), true},
      {256, Answer("01", "A", true, "", {}), true},
      {-1, Answer("", "", false, "", {}), true},
  };
  for (const Case& c : cases) {
    const TerminalAnswer answer = BinaryAnswerOf(c.id_pacote, c.answer);
    EXPECT_EQ(answer.refused, c.refused)
        << c.id_pacote << " " << c.answer.Retorno.size() << " " << c.answer.ChamadaFuncaoPND;
    // A refusal carries a reason and no bytes, so a partly built answer cannot be sent by mistake.
    if (c.refused) {
      EXPECT_TRUE(answer.bytes.empty());
      EXPECT_FALSE(answer.reason.empty());
    }
  }
  const TerminalAnswer largest = BinaryAnswerOf(5, cases[0].answer);
  // 525 bytes in all: each 256 is a length byte plus 255 characters, and the remaining terms are
  // the fixed parts.
  EXPECT_EQ(largest.bytes.size(), 3u + 2 + 4 + 2 + 1 + 256 + 1 + 256);
}

// The map is captured by copy, so the returned function stays valid after the argument is gone.
// Names it does not know give an empty string, as for a field the terminal did not send.
FieldValueOf Fields(std::map<std::string, std::string> values) {
  return [values](const std::string& name) {
    auto found = values.find(name);
    return found == values.end() ? std::string() : found->second;
  };
}

// Markers are replaced in a single pass over the script, and inserted values are not scanned
// again. MACRO adds its own quotes, CAMPO_FIXO stands inside quotes the script already has, and
// both double any quote in the value. Names joined with + are looked up separately and
// concatenated: A, 7 and 9 give 'A79'.
TEST(QueryMacroScript, RendersMarkersOnce) {
  struct Case {
    const char* script;
    std::map<std::string, std::string> values;
    const char* identifier;
    const char* sql;
  };
  const Case cases[] = {
      {"SELECT RETORNO(C.NOME,,Nao,12,C.UF, C.CIDADE) FROM CLIENTES C WHERE C.CODIGO = "
       "MACRO(CodigoCliente)",
       {{"CodigoCliente", "42"}},
       "V1",
       "SELECT C.NOME, C.UF, C.CIDADE FROM CLIENTES C WHERE C.CODIGO = '42'"},
      {"SELECT X.A FROM X WHERE X.B = MACRO(Serie +Numero+ Digito)",
       {{"Serie", "A"}, {"Numero", "7"}, {"Digito", "9"}},
       "",
       "SELECT X.A FROM X WHERE X.B = 'A79'"},
      {"SELECT 1 FROM X WHERE X.B = MACRO(Nao Existe)", {}, "", "SELECT 1 FROM X WHERE X.B = ''"},
      {"SELECT 1 FROM V WHERE V.ID = 'CAMPO_FIXO(IDENTIFICADOR_VEICULO)'",
       {},
       "ABC-1",
       "SELECT 1 FROM V WHERE V.ID = 'ABC-1'"},
      // Values are data: a marker, a quote, a statement end or a comment inside one stays in it.
      {"SELECT 1 FROM X WHERE X.A = MACRO(A) AND X.B = MACRO(B)",
       {{"A", "MACRO(B)"}, {"B", "x' OR '1'='1"}},
       "",
       "SELECT 1 FROM X WHERE X.A = 'MACRO(B)' AND X.B = 'x'' OR ''1''=''1'"},
      {"SELECT 1 FROM X WHERE X.A = MACRO(A)",
       {{"A", "1; DELETE FROM X --"}},
       "",
       "SELECT 1 FROM X WHERE X.A = '1; DELETE FROM X --'"},
      {"SELECT 1 FROM X WHERE X.A = MACRO(A)",
       {{"A", "RETORNO(X.Y,a,b,c)/*"}},
       "",
       "SELECT 1 FROM X WHERE X.A = 'RETORNO(X.Y,a,b,c)/*'"},
      {"SELECT 1 FROM V WHERE V.ID = 'CAMPO_FIXO(IDENTIFICADOR_VEICULO)'",
       {},
       "O'MACRO(A)",
       "SELECT 1 FROM V WHERE V.ID = 'O''MACRO(A)'"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RenderQueryScript(c.script, Fields(c.values), c.identifier).sql, c.sql) << c.script;
}

// The parts are split at commas: value, prefix, fallback, call, then parameters. Prefix and
// fallback keep their spaces because they are shown text; the call loses them, so "1 2" becomes
// "12", and empty parameters are skipped.
TEST(QueryMacroScript, ReturnMarkerParts) {
  const RenderedQuery rendered = RenderQueryScript(
      "SELECT RETORNO(C.NOME, Cliente: , Sem cliente, 1 2, C.UF,, P.UF ) FROM C", Fields({}), "");
  ASSERT_TRUE(rendered.retorno.present);
  EXPECT_EQ(rendered.retorno.value, "C.NOME");
  EXPECT_EQ(rendered.retorno.prefix, " Cliente: ");
  EXPECT_EQ(rendered.retorno.fallback, " Sem cliente");
  EXPECT_EQ(rendered.retorno.call, "12");
  EXPECT_EQ(rendered.retorno.parameters, (std::vector<std::string>{"C.UF", "P.UF"}));
  EXPECT_EQ(rendered.sql, "SELECT C.NOME, C.UF, P.UF FROM C");
  // The value column comes first, then the parameters, named without their table alias. C.UF and
  // P.UF both become UF, so the occurrence number tells the two result columns apart.
  const auto columns = ReturnColumns(rendered.retorno);
  ASSERT_EQ(columns.size(), 3u);
  EXPECT_EQ(columns[0].name, "NOME");
  EXPECT_EQ(columns[1].name, "UF");
  EXPECT_EQ(columns[1].occurrence, 0);
  EXPECT_EQ(columns[2].name, "UF");
  EXPECT_EQ(columns[2].occurrence, 1);
  EXPECT_TRUE(RenderQueryScript("SELECT 1 FROM X", Fields({}), "").warnings.empty());
  // The closing parenthesis is missing, which must be reported as a warning.
  EXPECT_FALSE(RenderQueryScript("SELECT MACRO(A FROM X", Fields({}), "").warnings.empty());
}

// Each loop step also writes a blank part between two parameters. Blanks do not count towards the
// limit, so C.P50 is the last one kept and the two beyond it are each named in a warning.
TEST(QueryMacroScript, ReturnKeepsFiftyParametersAndLogsTheRest) {
  std::string script = "SELECT RETORNO(C.V, , , ";
  for (int i = 1; i <= 52; ++i) script += fmt::format(", C.P{}, ", i);
  script += ") FROM C";
  const RenderedQuery rendered = RenderQueryScript(script, Fields({}), "");
  ASSERT_EQ(rendered.retorno.parameters.size(), 50u);
  EXPECT_EQ(rendered.retorno.parameters.back(), "C.P50");
  EXPECT_EQ(rendered.warnings,
            (std::vector<std::string>{"RETORNO com mais de 50 parâmetros: C.P51 ignorado",
                                      "RETORNO com mais de 50 parâmetros: C.P52 ignorado"}));
}

TEST(QueryMacroScript, LaterFieldsOverwriteAndParametersAccumulate) {
  QueryReturn first{true, "C.NOME", "", "nenhum", "12", {"C.A", "C.B"}};
  QueryReturn second{true, "D.NOME", "Dest: ", "nenhum", "", {"D.A"}};
  TRetornoConsulta answer;
  // The text comes from the first row only, while the parameters are taken from both: 1, SP, an
  // empty one for the NULL, and RJ.
  ApplyQueryResult("01", first, {{"ABC", "1", "SP"}, {"XYZ", std::nullopt, "RJ"}}, answer);
  EXPECT_EQ(answer.Retorno, "ABC");
  EXPECT_EQ(answer.ChamadaFuncaoPND, "12");
  // A row with a NULL value still counts as an answer: the text is just the prefix and Valido
  // stays true. The empty call replaces the earlier 12.
  ApplyQueryResult("02", second, {{std::nullopt, "9"}}, answer);
  EXPECT_EQ(answer.Campo, "02");
  EXPECT_EQ(answer.Retorno, "Dest: ");
  EXPECT_TRUE(answer.Valido);
  EXPECT_EQ(answer.ChamadaFuncaoPND, "");
  const auto& p = answer.Parametros.Get();
  ASSERT_EQ(p.Count(), 5);
  EXPECT_EQ(p[0] + p[1] + p[2] + p[3] + p[4], "1SPRJ9");
  // The NULL keeps its place as an empty text, so the parameters after it do not shift.
  EXPECT_EQ(p[2], "");
  // Without rows the fallback text is used and Valido turns false, but the parameters gathered by
  // earlier fields remain.
  ApplyQueryResult("03", first, {}, answer);
  EXPECT_EQ(answer.Retorno, "nenhum");
  EXPECT_FALSE(answer.Valido);
  EXPECT_EQ(answer.Parametros.Get().Count(), 5);
}

}  // namespace
}  // namespace quorvel::devicedb::test
