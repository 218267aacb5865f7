// The script markers: statements, MACRO( expressions, literals, sector starts and commands, with
// the values a terminal sends kept as data.
#include <gtest/gtest.h>

#include <map>

#include "devicedb/processors/macro_script.h"

namespace quorvel::devicedb::test {
namespace {

// Node names (blanks removed) -> values, as the macro's fields would give them.
ScriptValues ValuesOf(std::map<std::string, std::string> fields) {
  // Keys must be written without blanks, because MACRO(NOTA FISCAL) looks up NOTAFISCAL.
  ScriptValues values;
  // The lambda takes over the map, so the returned values do not refer to the parameter after it
  // is gone. An unknown name gives an empty text, which renders as '' or adds nothing to a sum.
  values.value = [fields = std::move(fields)](std::string_view name) {
    auto found = fields.find(std::string(name));
    return found == fields.end() ? std::string() : found->second;
  };
  return values;
}

TEST(MacroScript, RendersMacroExpressions) {
  const ScriptValues values = ValuesOf({{"NOTAFISCAL", "12"}, {"SERIE", "X"}, {"NOME", "O'Brien"}});
  struct Case {
    const char* text;
    const char* rendered;
  };
  // Names joined by "+" become one literal: 12 and X give '12X'. In "NOTA FISCAL + SERIE" the
  // dropped character is the blank. Without it, NOTAFISCAL+SERIE looks up NOTAFISCA, finds nothing
  // and leaves 'X', while NOTAFISCALX loses its extra X and is found.
  const Case cases[] = {
      {"SELECT MACRO(NOTA FISCAL) FROM T", "SELECT '12' FROM T"},  // blanks do not count
      {"SELECT MACRO(NOTAFISCAL) FROM T", "SELECT '12' FROM T"},
      {"SELECT MACRO(NOME) FROM T", "SELECT 'O''Brien' FROM T"},
      {"MACRO(NOTA FISCAL + SERIE)", "'12X'"},
      {"MACRO(NOTA FISCAL + AUSENTE)", "'12'"},
      {"MACRO(AUSENTE)", "''"},
      {"MACRO(NOTA FISCAL + SERIE + NOTAFISCAL)", "'12X12'"},
      // The character before the first "+" is dropped whatever it is.
      {"MACRO(NOTAFISCAL+SERIE)", "'X'"},
      {"MACRO(NOTAFISCALX+SERIE)", "'12X'"},
      {"A MACRO(SERIE) B MACRO(NOTAFISCAL) C", "A 'X' B '12' C"},
      {"MACRO(SERIE", "MACRO(SERIE"},  // no closing parenthesis: left as written
      {"CAMPO_FIXO(DESCONHECIDO)", "CAMPO_FIXO(DESCONHECIDO)"},
  };
  for (const Case& c : cases) EXPECT_EQ(RenderScript(c.text, values), c.rendered) << c.text;
}

TEST(MacroScript, ValuesStayDataWhateverTheyHold) {
  // A value that reads like a marker is rendered once, inside its literal.
  const char* const hostile[] = {
      "MACRO(X)",
      "MACRO(V)",
      "'; DELETE FROM VEICULOS; --",
      "x' OR '1'='1",
      "/* a */ -- b",
      "CAMPO_FIXO(CODIGO_VEICULO)",
      "INICIA_SETOR(A.X, B.Y)",
  };
  for (const char* raw : hostile) {
    // X and the fixed field below exist only as traps: if a value were scanned for markers again,
    // "never" or 7 would show up in the result.
    ScriptValues values = ValuesOf({{"V", raw}, {"X", "never"}});
    values.fixed["CODIGO_VEICULO"] = "7";
    const std::string rendered = RenderScript("SELECT MACRO(V) FROM RDB$DATABASE", values);
    const std::string expected = "SELECT " + SqlLiteral(raw) + " FROM RDB$DATABASE";
    EXPECT_EQ(rendered, expected) << raw;
    // The literal opens and closes once: every quote inside is doubled.
    const std::string body = rendered.substr(8, rendered.size() - 8 - 19);
    // The body is what stands between the outer quotes: "SELECT '" has 8 characters and "' FROM
    // RDB$DATABASE" has 19.
    for (std::size_t i = 0; i < body.size(); ++i) {
      if (body[i] == '\'') {
        // Steps onto the partner quote, so each pair is examined once. A lone quote at the end
        // would meet the string's terminating null and fail here.
        EXPECT_EQ(body[++i], '\'') << raw;
      }
    }
  }
  // The explicit length 3 carries the null character into the call; it is left out of the literal.
  EXPECT_EQ(SqlLiteral(std::string_view("a\0b", 3)), "'ab'");
  // The valid two-byte sequence stays, and the stray byte FF becomes the UTF-8 replacement
  // character EF BF BD.
  EXPECT_EQ(SqlLiteral("\xC3\xA9\xFF"), "'\xC3\xA9\xEF\xBF\xBD'");
}

TEST(MacroScript, StatementsAreCutAndClassifiedOnTheConfiguredText) {
  // Parsing takes no values, so a ";" sent by a terminal cannot cut a statement. The pieces are
  // trimmed and the blank one at the end is dropped, which leaves five.
  const auto statements = ParseFunctionScript(
      "  UPDATE T SET A = 1 ;"
      "SELECT INICIA_SETOR(S.CODIGO, S.TIPO) FROM S WHERE S.X = MACRO(V);"
      "COMANDO(OPCAO, INSERT INTO T VALUES ('a;b'));"
      "SELECT TABELAS_DINAMICAS(1) FROM RDB$DATABASE; ;");
  ASSERT_EQ(statements.size(), 5u);
  // Plain SQL without a marker is still returned, so the indexes of the later statements count it.
  EXPECT_EQ(statements[0].kind, ScriptStatementKind::NotRun);
  EXPECT_EQ(statements[0].text, "UPDATE T SET A = 1");
  EXPECT_EQ(statements[1].kind, ScriptStatementKind::SectorStart);
  EXPECT_EQ(statements[2].kind, ScriptStatementKind::Command);
  EXPECT_EQ(statements[2].text, "COMANDO(OPCAO, INSERT INTO T VALUES ('a");  // ";" cuts a literal
  EXPECT_EQ(statements[3].text, "b'))");
  EXPECT_EQ(statements[4].kind, ScriptStatementKind::DynamicTables);
  EXPECT_EQ(ParseFunctionScript("SELECT TABELAS_DINAMICAS_ITINERARIOS(1) FROM T")[0].kind,
            ScriptStatementKind::DynamicTables);
}

TEST(MacroScript, SectorStartSelectsBothColumns) {
  const ScriptValues values = ValuesOf({{"V", "INICIA_SETOR(X.A, X.B)"}});
  // V itself reads like a sector start; only the marker of the configured text may be replaced by
  // its two columns.
  const SectorStartQuery query = RenderSectorStart(
      "SELECT INICIA_SETOR(S.CODIGO, T.CODIGO) FROM S JOIN T ON T.S = S.ID WHERE S.N = MACRO(V)",
      values);
  EXPECT_EQ(query.sql,
            "SELECT S.CODIGO, T.CODIGO FROM S JOIN T ON T.S = S.ID WHERE S.N = "
            "'INICIA_SETOR(X.A, X.B)'");
  EXPECT_TRUE(query.runnable);
  EXPECT_EQ(query.key_column, "CODIGO");
  EXPECT_EQ(query.type_column, "CODIGO1");  // the second of two equal columns

  const SectorStartQuery other =
      RenderSectorStart("SELECT INICIA_SETOR(S.SETOR, S.TIPO) FROM S", {});
  EXPECT_EQ(other.type_column, "TIPO");
  EXPECT_FALSE(RenderSectorStart("SELECT INICIA_SETOR(S.SETOR,) FROM S", {}).runnable);
  // A column without a table prefix yields no name, the same rule that ColumnNameOf follows below.
  EXPECT_FALSE(RenderSectorStart("SELECT INICIA_SETOR(SETOR, S.TIPO) FROM S", {}).key_column);
}

TEST(MacroScript, CommandsNameTheirOptionAndKeepTheirSql) {
  // The first comma ends the name. The SQL keeps its leading blank and its markers, and loses only
  // the parenthesis that closes COMANDO.
  const auto command =
      ParseScriptCommand("COMANDO(ENTREGA FEITA, UPDATE T SET A = CAMPO_FIXO(CODIGO_MACRO))");
  ASSERT_TRUE(command);
  EXPECT_EQ(command->name, "ENTREGA FEITA");
  EXPECT_EQ(command->sql, " UPDATE T SET A = CAMPO_FIXO(CODIGO_MACRO)");
  // The marker counts only at the start of the statement, and without a comma there is no command.
  EXPECT_FALSE(ParseScriptCommand("SELECT 1 FROM T WHERE COMANDO(A, B)"));
  EXPECT_FALSE(ParseScriptCommand("COMANDO(SEM VIRGULA)"));

  ScriptValues values = ValuesOf({{"NOTA", "MACRO(NOTA)"}});
  // Fixed values are inserted as they stand, so a text must already be a literal when stored,
  // while the number 41 goes in bare. MACRO values get their quotes during rendering.
  values.fixed = {{"CODIGO_MACRO", "41"}, {"CODIGO_CLIENTE", SqlLiteral("C'1")}};
  EXPECT_EQ(RenderScript("INSERT INTO T VALUES (CAMPO_FIXO(CODIGO_MACRO), MACRO(NOTA),"
                         " CAMPO_FIXO(CODIGO_CLIENTE))",
                         values),
            "INSERT INTO T VALUES (41, 'MACRO(NOTA)', 'C''1')");
}

TEST(MacroScript, ColumnNamesAndRepeats) {
  EXPECT_EQ(ColumnNameOf(" S . CODIGO "), "CODIGO");
  EXPECT_FALSE(ColumnNameOf("CODIGO"));
  // Repeats are numbered from 1 after the first, which is how the second CODIGO above became
  // CODIGO1.
  EXPECT_EQ(ResultColumnNames({"A", "B", "A", "A"}),
            (std::vector<std::string>{"A", "B", "A1", "A2"}));
  EXPECT_TRUE(PlainIdentifier("ABC-1234 v_2.0"));
  EXPECT_FALSE(PlainIdentifier("AB'C"));
}

}  // namespace
}  // namespace quorvel::devicedb::test
