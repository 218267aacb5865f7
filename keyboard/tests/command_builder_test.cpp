#include "keyboard/commands/command_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keyboard/bytes/byte_utils.h"

namespace quorvel::keyboard {
namespace {

struct Field {
  std::string escala, arredondamento, tamanho, tipo, valor;
};

// Parameter lines as the device database server writes them: a time-out, the count, then five
// lines per field.
std::string Parameters(const std::vector<Field>& fields, const std::string& time_out = "00:02:00") {
  std::string text =
      "TimeOut=" + time_out + "\rTotalParametros=" + std::to_string(fields.size()) + "\r";
  for (const Field& f : fields)
    text += "ESCALA=" + f.escala + "\rARREDONDAMENTO=" + f.arredondamento +
            "\rTAMANHOBYTES=" + f.tamanho + "\rTIPO_CAMPO=" + f.tipo + "\rVALOR=" + f.valor + "\r";
  return text;
}

// Every case starts with the command letter "p" and command 1, as the terminal expects.
const Field kHead{"", "", "1", "S", "p1"};

TEST(GenericBuilder, FieldsByType) {
  struct Case {
    Field field;
    const char* hex;  // after the head 70 01
  };
  const Case cases[] = {
      {{"1:10", "T", "1", "B", "25"}, "03"},  // ceiling of 2.5
      {{"1:10", "P", "1", "B", "25"}, "02"},  // floor
      {{"1:10", "T", "1", "B", "30"}, "03"},  // exact, not pushed up by rounding noise
      {{"1:10", "T", "1", "B", "-1"}, "FF"},
      {{"1:10", "T", "1", "B", "abc"}, "FF"},
      {{"1:1", "T", "2", "W", "1:30"}, "005A"},  // 90 minutes
      {{"", "T", "2", "W", "abc"}, "00FF"},
      {{"10", "P", "1", "B", "25"}, "02"},    // a scale without ":" divides
      {{"x:y", "T", "1", "B", "7"}, "07"},    // parts that do not read count 1
      {{"1:1", "T", "1", "B", "300"}, "FF"},  // too big for its byte: no value, not 0x12
      {{"1:1", "T", "2", "W", "70000"}, "00FF"},
      {{"", "", "4", "N", "(12)345"}, "12345FFF"},
      {{"", "", "10", "S", "AB"}, "024142"},
      {{"", "", "10", "S", "  AB  "}, "024142"},  // trimmed
      {{"", "", "10", "S", ""}, "00"},
      {{"", "", "3", "S", "ABC"}, "03414243"},      // exactly the field
      {{"", "", "10", "S", "ação"}, "046163616F"},  // accents removed ("acao")
      {{"", "", "1", "S", "XY"}, "58"},
      {{"", "", "5", "DH", "25/12/26 13:45:00"}, "0D2D190C1A"},
      {{"", "", "1", "Z", "1"}, ""},
  };
  for (const Case& c : cases) {
    const BuiltCommand built = MontarComandoGenerico(Parameters({kHead, c.field}), false);
    ASSERT_TRUE(built.ok) << c.field.tipo << " " << c.field.valor << ": " << built.erro;
    EXPECT_EQ(StringParaHexa(built.mensagem), std::string("7001") + c.hex)
        << c.field.tipo << " " << c.field.valor;
  }
}

TEST(GenericBuilder, FirstTextFieldIsLetterAndCommandByte) {
  EXPECT_EQ(MontarComandoGenerico(Parameters({{"", "", "1", "S", "p12"}}), false).mensagem,
            "p\x0C");
  EXPECT_EQ(MontarComandoGenerico(Parameters({{"", "", "1", "S", "p"}}), false).mensagem, "p\xFF");
}

TEST(GenericBuilder, OutOfRangeValuesAreWrittenAsNoValueWithAWarning) {
  const BuiltCommand built =
      MontarComandoGenerico(Parameters({kHead, {"1:1", "T", "1", "B", "300"}}), false);
  ASSERT_TRUE(built.ok);
  ASSERT_EQ(built.avisos.size(), 1u);
  EXPECT_NE(built.avisos[0].find("300"), std::string::npos);
}

TEST(GenericBuilder, ErrorsRefuseTheWholeCommand) {
  const std::vector<std::vector<Field>> cases = {
      {{"", "", "1", "S", ""}},            // empty first field
      {kHead, {"", "", "1", "S", ""}},     // empty one-character field
      {kHead, {"0", "T", "1", "B", "5"}},  // scale divides by zero
      {kHead, {"3:0", "T", "1", "B", "5"}},
      {kHead, {"1:1", "T", "1", "B", "a:30"}},  // time with a bad hour
      {kHead, {"", "", "2", "N", "12345"}},     // more digits than bytes
      {kHead, {"", "", "2", "N", "1a"}},
      {kHead, {"", "", "3", "S", "ABCDE"}},  // a text longer than its field
      {{"", "", "1", "S", "p999"}},          // command number over one byte
      {kHead, {"", "", "5", "DH", "nada"}},  // no date: year 1899 cannot be written
  };
  for (const auto& fields : cases) {
    const BuiltCommand built = MontarComandoGenerico(Parameters(fields), false);
    EXPECT_FALSE(built.ok) << fields.back().tipo << " " << fields.back().valor;
    EXPECT_TRUE(built.mensagem.empty());
    EXPECT_FALSE(built.erro.empty());
  }
  const BuiltCommand partial =
      MontarComandoGenerico(Parameters({kHead, {"0", "T", "1", "B", "5"}}), false);
  EXPECT_EQ(partial.parcial, "p\x01");
}

TEST(GenericBuilder, TimeOutLine) {
  using namespace std::chrono_literals;
  EXPECT_EQ(MontarComandoGenerico(Parameters({kHead}, "00:05:00"), false).tempo_timeout, 5min);
  EXPECT_EQ(MontarComandoGenerico(Parameters({kHead}, "01:10"), false).tempo_timeout, 70min);
  EXPECT_EQ(MontarComandoGenerico(Parameters({kHead}, "abc"), false).tempo_timeout, 2min);
  EXPECT_EQ(MontarComandoGenerico(Parameters({kHead}, ""), false).tempo_timeout, 2min);
}

TEST(GenericBuilder, WeekNumberRolloverMovesDates) {
  const Field date{"", "", "5", "DH", "01/01/06 10:30:00"};
  const BuiltCommand plain = MontarComandoGenerico(Parameters({kHead, date}), false);
  const BuiltCommand moved = MontarComandoGenerico(Parameters({kHead, date}), true);
  ASSERT_TRUE(plain.ok && moved.ok);
  EXPECT_EQ(StringParaHexa(plain.mensagem), "70010A1E010106");
  EXPECT_EQ(static_cast<unsigned char>(moved.mensagem.back()), 86);  // 2086
}

TEST(GenericBuilder, Masks) {
  struct Case {
    std::string lines;
    const char* hex;
  };
  const Case cases[] = {
      {"a=-1\rb=0\r", "FFFFFFFFFFFFFFFF0000000000000000"},
      {"a=2\ri=0\ri=63\rb=1\ri=8\r", "80000000000000010000000000000100"},
      {"a=3\ri=70\ri=-5\ri=x\rb=0\r", "00000000000000000000000000000000"},
  };
  for (const Case& c : cases) {
    ParameterLines lines(c.lines);
    const auto mask = MontarMascaras(lines);
    EXPECT_EQ(StringParaHexa(std::string(mask.begin(), mask.end())), c.hex) << c.lines;
  }
}

TEST(GenericBuilder, ParameterLines) {
  ParameterLines lines("a=1\rb=x=y\rc");
  EXPECT_EQ(lines.LerParametro(), "1");
  EXPECT_EQ(lines.LerParametro(), "x=y");
  EXPECT_EQ(lines.LerParametro(), "");  // a line without "=" has no value
  EXPECT_TRUE(lines.Empty());
}

}  // namespace
}  // namespace quorvel::keyboard
