#include "keyboard/commands/keyboard_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keyboard/bytes/byte_utils.h"

namespace quorvel::keyboard {
namespace {

const std::string kGeneric = "p\x01\x02";  // what the generic builder made (hex 700102)

// key=value lines, each ended by a carriage return.
std::string Lines(const std::vector<std::string>& values) {
  std::string text;
  for (const std::string& v : values) text += "K=" + v + "\r";
  return text;
}

KeyboardCommandBytes Build(const std::string& id, const std::string& info) {
  KeyboardCommandInput in;
  in.identificador = id;
  in.parametros = "PARAMS";
  in.generic = kGeneric;
  in.informacao_adicional = info;
  return MontarComandoTeclado(in);
}

TEST(KeyboardCommands, BytesByIdentifier) {
  struct Case {
    const char* id;
    std::string info;
    std::string hex;
  };
  const std::string big(300, 'x');
  const Case cases[] = {
      {"280", Lines({"05/03/2024 14:07:09"}), "7001" "0503180E0709"},
      {"359", Lines({"31/12/2030 23:59:58"}), "7001" "1F0C1E173B3A"},
      {"290", Lines({"1", "0", "0", "151", "1", "300", "AB"}),
       "700102" "0010" "0000" "0000" "00" "0009" "970006" "01" "012C" "024142"},
      // A tag without a layout adds nothing and reads none of its values.
      {"290", Lines({"1", "7", "2", "99"}), "700102" "0007" "0000" "0007" "02" "0000"},
      {"290", Lines({"1", "0", "0", "90", "unused", "AB"}),
       "700102" "000C" "0000" "0000" "00" "0005" "5A" "03" "024142"},
      {"290", Lines({"1", "0", "0", "147", "", "x", "y"}),
       "700102" "000A" "0000" "0000" "00" "0003" "930000"},
      {"296", big, "700102" "012C" + StringParaHexa(big)},
      {"297", "", "700102" "0000"},
      {"285", "AB", "700102" "4142"},
      {"40", Lines({"ignored"}), "700102"},
      {"999", Lines({"ignored"}), "700102"},
      {"10", "a\xE7\xE3o", "700102" "04" "6163616F"},
      {"", "", StringParaHexa("PARAMS")},
      {"PRG", "x", StringParaHexa("PARAMS")},
  };
  for (const Case& c : cases) {
    const KeyboardCommandBytes built = Build(c.id, c.info);
    ASSERT_TRUE(built.ok) << c.id << ": " << built.erro;
    EXPECT_EQ(StringParaHexa(built.bytes), c.hex) << c.id;
  }
}

TEST(KeyboardCommands, DynamicTables298) {
  // Section 1: two records, only the first sets its first flag. Section 2: one record at
  // -23 550 000 micro-degrees, with a "0" text (empty) and a word that is not a number (left out).
  const std::string info =
      Lines({"01", "2", "3", "T", "F", "F", "4", "02", "5", "6", "F", "F", "F", "7"}) +
      "IDENTIFICADORCAMPODINAMICO=0102\r" +
      Lines({"ab", "0", "-23550000", "0", "12", "x", "7", "c", "d"});
  const KeyboardCommandBytes built = Build("298", info);
  ASSERT_TRUE(built.ok) << built.erro;
  const std::string record1 = "0009" "0101" "02" "03" "00000001" "04";
  const std::string record2 = "0009" "0102" "05" "06" "00000000" "07";
  const std::string table1 = "A4" "0019" "0002" + record1 + record2 + "00";
  const std::string record3 =
      "0016" "020102" "026162" "00" "00D79B50" "00000000" "000C" "07" "0163" "0164";
  const std::string table2 = "A5" "001B" "0001" + record3 + "00";
  const std::string tables = "0000" "0002" + table1 + table2;
  EXPECT_EQ(StringParaHexa(built.bytes), "700102" "0000" "003E" + tables);
}

TEST(KeyboardCommands, FormTree272) {
  // One form "A" marked 3, with one item (code "01", flags 1 and 5, W 2) holding one sub-item
  // whose code "5" is padded to W digits and whose first flag sets bit 15 of its length.
  const std::string info = Lines({"7", "1", "A", "1", "3", "1", "01", "N", "T", "F", "F", "F",
                                  "T", "2", "0", "x", "T", "1", "5", "S", "T", "F", "0", "0"});
  const KeyboardCommandBytes built = Build("272", info);
  ASSERT_TRUE(built.ok) << built.erro;
  const std::string sub = "8006" "3035" "0153" "0000";
  const std::string item = "0012" "3031" "11" "014E" "02" "00" "0178" "81" + sub;
  const std::string form = "001E" "460141" "0203018003" "00" "01" + item;
  const std::string after = "0007" "020301" "8000" "00" + form;
  const std::string data = "00" "0028" + after;
  EXPECT_EQ(StringParaHexa(built.bytes), "700102" "002B" + data);
}

TEST(KeyboardCommands, ValuesThatDoNotReadRefuseTheCommand) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"290", Lines({"1", "0", "0", "151", "1", "abc", "AB"})},   // id not a number
      {"290", Lines({"1", "0", "0", "151", "1", "70000", "AB"})},  // id past its word
      {"290", Lines({"1", "0", "0", "130", "1", std::string(256, 'x'), "1"})},
      {"280", Lines({"31/02/2024 10:00:00"})},
      {"280", Lines({"05/03/1999 10:00:00"})},
      {"298", Lines({"012", "1", "1", "F", "F", "F", "1"})},  // odd identifier
      {"272", Lines({"x"})},
      {"10", std::string(256, 'x')},
  };
  for (const auto& [id, info] : cases) {
    const KeyboardCommandBytes built = Build(id, info);
    EXPECT_FALSE(built.ok) << id << " " << info;
    EXPECT_TRUE(built.bytes.empty()) << id;
    EXPECT_FALSE(built.erro.empty()) << id;
  }
}

TEST(KeyboardCommands, CoordinatesInTheTerminalUnit) {
  EXPECT_EQ(CoordenadaTerminal(-23550000), 14130000);
  EXPECT_EQ(CoordenadaTerminal(0), 0);
  EXPECT_EQ(CoordenadaTerminal(25), -15);
  EXPECT_EQ(CoordenadaTerminal(-25), 15);
  EXPECT_EQ(CoordenadaTerminal(-5), 3);  // 3.0
  EXPECT_EQ(CoordenadaTerminal(-1), 1);  // 0.6
  EXPECT_EQ(CoordenadaTerminal(-2), 1);  // 1.2
}

// CG: count, then position, type, scale, rounding, size, value per parameter.
std::string Cg(const std::vector<std::vector<std::string>>& parameters) {
  std::vector<std::string> values{std::to_string(parameters.size())};
  for (const auto& p : parameters) values.insert(values.end(), p.begin(), p.end());
  return Lines(values);
}

TEST(CgBlock, Cells) {
  struct Case {
    std::vector<std::vector<std::string>> parameters;
    std::vector<std::pair<size_t, uint8_t>> set;  // every other cell stays 0xFF
  };
  const Case cases[] = {
      {{}, {}},
      {{{"10", "B", "1", "T", "1", "250"}}, {{10, 0xFA}}},
      {{{"10", "B", "1:10", "T", "1", "25"}}, {{10, 3}}},  // scaled up
      {{{"10", "B", "1", "T", "1", "1:05"}}, {{10, 65}}},  // h:m as minutes
      {{{"10", "B", "1", "T", "1", "x"}}, {}},             // not a number: 255
      {{{"20", "W", "1", "T", "2", "1000"}}, {{20, 0x03}, {21, 0xE8}}},
      {{{"20", "W", "1", "T", "3", "1000"}}, {{20, 0x00}, {21, 0x00}, {22, 0x03}}},
      {{{"30", "S", "", "", "4", "AB"}}, {{30, 'A'}, {31, 'B'}}},
      {{{"30", "S", "", "", "1", "AB"}}, {{30, 'A'}}},
      {{{"40", "N", "", "", "2", "123"}}, {{40, 0x12}, {41, 0x3F}}},
      {{{"50", "X", "", "", "1", "7"}}, {{50, 7}}},
      {{{"95", "B", "1", "T", "1", "1"}}, {{95, 1}}},  // the last cell
      {{{"94", "S", "", "", "2", "AB"}}, {{94, 'A'}, {95, 'B'}}},
  };
  for (const Case& c : cases) {
    const KeyboardCommandBytes cg = EnviarCG(Cg(c.parameters), "S1");
    ASSERT_TRUE(cg.ok) << cg.erro;
    std::string expected = std::string("\x00\x60", 2) + std::string(96, '\xFF');
    for (const auto& [cell, value] : c.set) expected[2 + cell] = static_cast<char>(value);
    EXPECT_EQ(StringParaHexa(cg.bytes), StringParaHexa(expected))
        << (c.parameters.empty() ? "N=0" : c.parameters[0][0] + " " + c.parameters[0][1]);
  }
}

TEST(CgBlock, ParametersThatDoNotFitAreRefusedNotFolded) {
  // Each is refused with its log line; the parameter after it is still written, and no cell of
  // the image changes for the refused one (the spare cells were once copied onto cells 80-95).
  const std::vector<std::vector<std::string>> refused = {
      {"120", "B", "1", "T", "1", "1"},
      {"96", "B", "1", "T", "1", "1"},
      {"94", "S", "", "", "4", "ABCD"},
      {"95", "W", "1", "T", "2", "1000"},
      {"-1", "B", "1", "T", "1", "1"},
  };
  for (const auto& p : refused) {
    const KeyboardCommandBytes cg = EnviarCG(Cg({p, {"5", "B", "1", "T", "1", "9"}}), "S1");
    ASSERT_TRUE(cg.ok) << cg.erro;
    std::string expected = std::string("\x00\x60", 2) + std::string(96, '\xFF');
    expected[2 + 5] = 9;
    EXPECT_EQ(StringParaHexa(cg.bytes), StringParaHexa(expected)) << p[0];
    bool logged = false;
    for (const std::string& line : cg.avisos)
      logged |= line.find("Parâmetros maior que a memória disponível: Posição " + p[0]) !=
                std::string::npos;
    EXPECT_TRUE(logged) << p[0];
  }
}

TEST(CgBlock, CommandAndErrors) {
  const KeyboardCommandBytes built = Build("256", Cg({}));
  ASSERT_TRUE(built.ok);
  EXPECT_EQ(built.bytes, kGeneric + std::string("\x00\x60", 2) + std::string(96, '\xFF'));
  // A position that is not a number empties the command.
  const KeyboardCommandBytes bad = Build("256", Cg({{"x", "B", "1", "T", "1", "1"}}));
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.bytes.empty());
  EXPECT_FALSE(Build("256", Lines({"abc"})).ok);
}

}  // namespace
}  // namespace quorvel::keyboard
