/*
 * Exercises IniFile against real files in a temporary folder, one per test. Most tests write exact
 * bytes with WriteText, act through IniFile, and then compare either the values read or the whole
 * file text. The last one lets several threads write to one file, each through its own object.
 */
#include "platform/ini/ini_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "testing/services.h"

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;

// Binary mode, so that comparisons see the line ends exactly as stored.
std::string ReadText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The stream is a temporary and closes at the end of the statement, so the text is on file before
// the test reads it.
void WriteText(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

// The folder is declared before the path because members are initialised in that order and the
// path is built from it.
class IniFileTest : public ::testing::Test {
 protected:
  testing::TempFolder temp{"qvini"};
  fs::path path = temp.path() / "prog.ini";
};

TEST_F(IniFileTest, ReadsIgnoringCaseAndBlanksFirstEntryWins) {
  WriteText(path,
            "; comentario\n[ActiveMQ]\n  IP = 10.0.0.1  \nPorta=61614\nporta=1\n"
            "[activemq]\nIdentificador=segundo\n[Outro]\nx=\n");
  IniFile ini(path);
  EXPECT_EQ(ini.ReadString("ACTIVEMQ", "ip", "127.0.0.1"), "10.0.0.1");
  EXPECT_EQ(ini.ReadInteger("activemq", "PORTA", 61613), 61614);
  // This key stands only under the second "[activemq]" heading. Equal sections are not merged, so
  // it counts as missing.
  EXPECT_EQ(ini.ReadString("ActiveMQ", "Identificador", "nenhum"), "nenhum");
  // An empty value is still a value; only the missing section in the next check yields the
  // default.
  EXPECT_EQ(ini.ReadString("Outro", "x", "padrao"), "");
  EXPECT_EQ(ini.ReadString("Falta", "x", "padrao"), "padrao");
  EXPECT_TRUE(ini.SectionExists("OUTRO"));
  EXPECT_FALSE(ini.SectionExists("Falta"));
  EXPECT_TRUE(ini.ValueExists("Outro", "X"));
  EXPECT_FALSE(ini.ValueExists("Outro", "y"));
  // The repeated "porta" is listed once, in the spelling of its first entry.
  EXPECT_EQ(ini.ReadSection("activemq"), (std::vector<std::string>{"IP", "Porta"}));
  EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"ActiveMQ", "Outro"}));
}

TEST_F(IniFileTest, TypedReadsFallBackToTheDefault) {
  // The entries sit on the edges of the parser: both ends of the 32-bit range and one step beyond
  // each, doubled signs, and prefixes or signs with no digits after them.
  WriteText(path,
            "[S]\nn=42\nneg=-7\nhex=$1F\nbad=12a\nbig=99999999999\nt=1\nf=0\nword=True\n"
            "two=2\nminus=-1\nhexon=$10\nempty=\nreal=2.5\ncomma=2,5\nnotreal=x\n"
            "twosigns=--9223372036854775808\nllmin=-9223372036854775808\nsignhex=-$1F\n"
            "plusminus=+-5\nintmin=-2147483648\nintmax=2147483647\nover=2147483648\n"
            "under=-2147483649\nbarehex=0x\nbaredollar=$\nsign=-\nspaced=1 2\n");
  IniFile ini(path);
  struct IntCase { const char* key; int expected; };
  // No valid entry here equals 5, so a result of 5 proves that the default was used.
  for (const IntCase& c :
       {IntCase{"n", 42}, {"neg", -7}, {"hex", 31}, {"signhex", -31}, {"bad", 5}, {"big", 5},
        {"empty", 5}, {"missing", 5}, {"twosigns", 5}, {"llmin", 5}, {"plusminus", 5},
        {"intmin", INT32_MIN}, {"intmax", INT32_MAX}, {"over", 5}, {"under", 5},
        {"barehex", 5}, {"baredollar", 5}, {"sign", 5}, {"spaced", 5}})
    EXPECT_EQ(ini.ReadInteger("S", c.key, 5), c.expected) << c.key;
  // A Boolean is a number: any but 0 is true; what is no number reads as the default.
  struct BoolCase { const char* key; bool default_value; bool expected; };
  // "word" is tried with both defaults, since a single case could pass by reading "True" as true.
  for (const BoolCase& c : {BoolCase{"t", false, true}, {"f", true, false}, {"two", false, true},
                            {"minus", false, true}, {"hexon", false, true},
                            {"word", true, true}, {"word", false, false}, {"bad", true, true},
                            {"twosigns", false, false}, {"empty", true, true},
                            {"missing", true, true}, {"missing", false, false}})
    EXPECT_EQ(ini.ReadBool("S", c.key, c.default_value), c.expected) << c.key;
  EXPECT_DOUBLE_EQ(ini.ReadFloat("S", "real", 0), 2.5);
  // The comma is taken as a decimal mark, so both spellings give the same number.
  EXPECT_DOUBLE_EQ(ini.ReadFloat("S", "comma", 0), 2.5);
  EXPECT_DOUBLE_EQ(ini.ReadFloat("S", "notreal", 1.5), 1.5);
}

TEST_F(IniFileTest, StrayCarriageReturnsKeepTheirMeaningAcrossAWrite) {
  // The first line decides the file's line end; both files hold a line ending "\r\r\n".
  for (const std::string text : {"[S]\nx=1\r\r\ny=2\n", "[S]\r\nx=1\r\r\ny=2\r\n"}) {
    SCOPED_TRACE(text);
    WriteText(path, text);
    IniFile ini(path);
    EXPECT_EQ(ini.ReadString("S", "x", ""), "1");
    // Writing another key renders the whole file again, so the line with the stray return passes
    // through a save before "x" is read once more.
    ASSERT_TRUE(ini.WriteString("S", "y", "3"));
    EXPECT_EQ(ini.ReadString("S", "x", ""), "1");
    EXPECT_EQ(ini.ReadSection("S"), (std::vector<std::string>{"x", "y"}));
  }
}

TEST_F(IniFileTest, WritesKeepCommentsOrderAndLineEnds) {
  WriteText(path, "; topo\r\n[A]\r\n; sobre x\r\nx = 1\r\ny=2\r\n\r\n[B]\r\nz=3\r\n");
  IniFile ini(path);
  // The existing key is matched whatever its case and keeps its own spelling, while the blanks
  // around "=" go.
  ASSERT_TRUE(ini.WriteString("a", "X", "10"));
  // The new key lands after "y", above the blank line that closes section A.
  ASSERT_TRUE(ini.WriteInteger("A", "novo", 7));
  // Section C does not exist yet; it is appended after a blank line because the file ends in a
  // key.
  ASSERT_TRUE(ini.WriteBool("C", "Ligado", true));
  EXPECT_EQ(ReadText(path),
            "; topo\r\n[A]\r\n; sobre x\r\nx=10\r\ny=2\r\nnovo=7\r\n\r\n[B]\r\nz=3\r\n\r\n"
            "[C]\r\nLigado=1\r\n");
  ASSERT_TRUE(ini.DeleteKey("a", "Y"));
  ASSERT_TRUE(ini.EraseSection("b"));
  // Erasing B takes its heading, "z" and the blank line after it. The blank line above B belongs
  // to section A and stays, so one gap is left before C.
  EXPECT_EQ(ReadText(path), "; topo\r\n[A]\r\n; sobre x\r\nx=10\r\nnovo=7\r\n\r\n[C]\r\nLigado=1\r\n");
  EXPECT_TRUE(ini.ReadBool("c", "ligado", false));
}

TEST_F(IniFileTest, LineBreaksInAValueCannotAddKeys) {
  IniFile ini(path);
  // Each break becomes a space, so the file holds the single line "nome=a  [T] senha=x", which
  // starts with a key and not with a heading.
  ASSERT_TRUE(ini.WriteString("S", "nome", "a\r\n[T]\nsenha=x"));
  EXPECT_FALSE(ini.SectionExists("T"));
  EXPECT_EQ(ini.ReadSection("S"), (std::vector<std::string>{"nome"}));
}

TEST_F(IniFileTest, MissingFileReadsEmptyAndIsCreatedByAWrite) {
  IniFile ini(path);
  EXPECT_EQ(ini.ReadString("S", "k", "d"), "d");
  // Erasing from a missing file succeeds, as there is nothing to do, and must not create the file.
  EXPECT_TRUE(ini.EraseSection("S"));
  EXPECT_TRUE(ini.DeleteKey("S", "k"));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(ini.ReadOrCreate("HABILITADO", "Alarmes", "F"), "F");
  EXPECT_EQ(ReadText(path), "[HABILITADO]\nAlarmes=F\n");
  ASSERT_TRUE(ini.WriteString("HABILITADO", "Alarmes", "T"));
  // The stored "T" wins over the default, and the names match in another case.
  EXPECT_EQ(ini.ReadOrCreate("habilitado", "ALARMES", "F"), "T");
  // Only the file itself is left in the folder (no temporary or lock files).
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 1);
}

// Each writer loads, edits and replaces the whole file, so without the lock one would save over
// keys that another had just added.
TEST_F(IniFileTest, WritersSharingAFileKeepEachOthersKeys) {
  constexpr int kWriters = 4;
  constexpr int kKeys = 50;
  {
    // The jthreads join when the block ends, so the count below is taken after every write.
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w)
      writers.emplace_back([&, w] {
        IniFile own(path);  // one object per "program"
        for (int k = 0; k < kKeys; ++k)
          EXPECT_TRUE(own.WriteString("HABILITADO", "w" + std::to_string(w) + "_" + std::to_string(k), "F"));
      });
  }
  // No key name is used twice, so all 4 * 50 = 200 must be there; a single lost update lowers the
  // count.
  EXPECT_EQ(IniFile(path).ReadSection("HABILITADO").size(), static_cast<size_t>(kWriters * kKeys));
}

}  // namespace
}  // namespace quorvel::platform
