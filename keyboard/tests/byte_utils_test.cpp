/*
 * Checks the conversions between integers, byte strings and hexadecimal, decimal or packed-decimal
 * text, then message names, day fractions, the week rollover and the critical-error log line.
 * Bytes are mostly compared through their hexadecimal text, which stays readable when they contain
 * zeros. The conversion tests share no state. The last test does: it redirects the program path
 * and uses a procedure list that is static to the logger, so it clears that list first and resets
 * the path at its end.
 */
#include "keyboard/bytes/byte_utils.h"

#include <gtest/gtest.h>

#include <string>

#include "common/log/quorvel_logger.h"
#include "platform/process/program_path.h"
#include "testing/fake_clock.h"
#include "testing/log_files.h"
#include "testing/services.h"

namespace quorvel::keyboard {
namespace {

std::string Hex(const std::string& bytes) { return StringParaHexa(bytes); }

TEST(ByteUtils, IntegersKeepTheirWidth) {
  struct Case {
    int64_t value;
    int width;
    const char* hex;
  };
  // The width counts bytes and the high byte comes first: 70000 is 0x11170, so four bytes give
  // 00011170.
  const Case cases[] = {
      {255, 2, "00FF"},   {0, 1, "00"},           {0x1234, 2, "1234"}, {255, 1, "FF"},
      {65535, 2, "FFFF"}, {70000, 4, "00011170"}, {1, 4, "00000001"},  {0x12345678, 4, "12345678"},
  };
  for (const Case& c : cases) EXPECT_EQ(Hex(InteiroParaBytes(c.value, c.width)), c.hex) << c.value;
}

// An unsigned range applies at each width tried: two bytes end at 65535, so 70000 throws, and a
// negative value throws even with four bytes.
TEST(ByteUtils, ValuesOutsideTheFieldAreRefusedNotCut) {
  // 300 in one byte would otherwise become its leading digits 0x12, and -1 four bytes.
  const std::pair<int64_t, int> cases[] = {{300, 1}, {-1, 1}, {0x1234, 1}, {70000, 2}, {-5, 4}};
  for (const auto& [value, width] : cases)
    EXPECT_THROW(InteiroParaBytes(value, width), ByteConversionError) << value;
}

TEST(ByteUtils, HexadecimalTexts) {
  EXPECT_EQ(StringParaHexa("AB"), "4142");
  // The length is passed because the literal starts with a zero byte, which would otherwise end
  // the string at once.
  EXPECT_EQ(StringParaHexa(std::string("\x00\xFF", 2)), "00FF");
  // An odd last digit is dropped: "ABC" gives the single byte AB.
  EXPECT_EQ(HexaParaString("ABC"), "\xAB");
  EXPECT_EQ(HexaParaString("0a1B"), std::string("\x0A\x1B"));
  EXPECT_EQ(HexaParaString(""), "");
  EXPECT_THROW(HexaParaString("G1"), ByteConversionError);
}

TEST(ByteUtils, DecimalTexts) {
  // Empty text becomes the byte FF, while text that is not a number throws. The word version below
  // returns an empty string in both cases.
  EXPECT_EQ(TextoParaByte(""), "\xFF");
  EXPECT_EQ(TextoParaByte("12"), "\x0C");
  EXPECT_THROW(TextoParaByte("x"), ByteConversionError);
  EXPECT_THROW(TextoParaByte("256"), ByteConversionError);
  EXPECT_EQ(TextoParaWord("x"), "");
  EXPECT_EQ(TextoParaWord(""), "");
  EXPECT_EQ(Hex(TextoParaWord("258")), "0102");
}

TEST(ByteUtils, BytesToIntegers) {
  EXPECT_EQ(BytesParaInteiro("\x01\x02"), 0x0102);
  // Four bytes are read as a signed 32-bit integer, so all ones give -1; a fifth byte is refused
  // here and needs BytesParaInt64.
  EXPECT_EQ(BytesParaInteiro("\xFF\xFF\xFF\xFF"), -1);
  EXPECT_EQ(BytesParaInt64(std::string("\x01\x00\x00\x00\x00", 5)), int64_t{1} << 32);
  EXPECT_THROW(BytesParaInteiro(""), ByteConversionError);
  EXPECT_THROW(BytesParaInteiro("\x01\x02\x03\x04\x05"), ByteConversionError);
}

TEST(ByteUtils, PackedDecimalFillsEveryByte) {
  struct Case {
    const char* digits;
    int size;
    const char* hex;
  };
  // Each byte takes two digits and unused halves are filled with F. "(12)345" loses its brackets,
  // and its five digits in four bytes leave three F.
  const Case cases[] = {
      {"(12)345", 4, "12345FFF"},    {"1234", 2, "1234"}, {"1", 3, "1FFFFF"}, {"", 2, "FFFF"},
      {"123456", 6, "123456FFFFFF"},
  };
  for (const Case& c : cases) EXPECT_EQ(Hex(StringParaBCD(c.digits, c.size)), c.hex) << c.digits;
  EXPECT_THROW(StringParaBCD("12a", 2), ByteConversionError);
  EXPECT_THROW(StringParaBCD("12345", 2), ByteConversionError);
}

TEST(ByteUtils, NamesLevelsAndTimes) {
  EXPECT_EQ(NomeTipoMensagem(0), "Desconhecido");
  EXPECT_EQ(NomeTipoMensagem(2), "Histórico");
  EXPECT_EQ(NomeTipoMensagem(15), "StatusKBD");
  EXPECT_EQ(NomeTipoMensagem(16), "");
  EXPECT_EQ(NomeTipoMensagem(-1), "");
  EXPECT_EQ(NivelLogParaTexto(common::TLogLevel::stWarning), "stWarning");
  EXPECT_EQ(NivelLogParaTexto(common::TLogLevel::stError), "stError");
  EXPECT_EQ(NivelLogParaTexto(common::TLogLevel::stDebug), "stDebug");
  // Dates count in days, so 720 of the 1440 minutes are 0.5.
  EXPECT_DOUBLE_EQ(MinutosParaData(720), 0.5);
  EXPECT_DOUBLE_EQ(DataParaMinutos(0.25), 360);
}

TEST(ByteUtils, WeekNumberRollover) {
  const auto d = platform::TDateTime::FromParts({2006, 1, 1, 10, 30, 0, 0});
  const platform::DateParts moved = CorrigirWeekNumberRollover(d).ToParts();
  // 7168 days are 1024 weeks. Going back from 1 January 2006 gives 18 May 1986, and the added
  // century makes it 2086 with month, day and hour kept.
  const platform::DateParts back = platform::TDateTime(d.Value() - 7168).ToParts();
  EXPECT_EQ(moved.year, back.year + 100);
  EXPECT_EQ(moved.year, 2086);
  EXPECT_EQ(moved.month, back.month);
  EXPECT_EQ(moved.day, back.day);
  EXPECT_EQ(moved.hour, 10);
  // Zero and negative dates come back unchanged.
  EXPECT_EQ(CorrigirWeekNumberRollover(platform::TDateTime(0)).Value(), 0);
  EXPECT_EQ(CorrigirWeekNumberRollover(platform::TDateTime(-3)).Value(), -3);
}

TEST(ByteUtils, CriticalErrorsNameTheRunningProcedure) {
  testing::TempFolder folder("qv_stavrik_proc");
  platform::SetProgramFileForTests(folder.path() / "stavrik");
  testing::FakeClock clock;
  common::TQuorvelLogger log(clock);
  log.SetDiretorio("Logs");
  log.SetPrefixo("proc_");
  const std::runtime_error erro("falhou");
  // The list outlives any one logger, so entries left by an earlier test would replace the
  // "(desconhecido)" expected from the next call.
  common::TQuorvelLogger::LimparListaProcs();
  AdicionarErroCriticoProcedimento(log, &erro);
  log.InicioProcedimento("Externo");
  log.InicioProcedimento("Interno");
  AdicionarErroCriticoProcedimento(log, &erro);
  // With the flag set the error names the enclosing procedure, Externo, instead of the innermost
  // one.
  AdicionarErroCriticoProcedimento(log, &erro, true);
  log.TerminoProcedimento();
  log.TerminoProcedimento();
  log.Flush();
  const std::string lines = testing::ReadLogs(folder.path() / "Logs", "proc_", testing::LogDepth::kWholeSubtree);
  const size_t unknown = lines.find("Erro em (desconhecido)");
  const size_t inner = lines.find("Erro em (Interno)");
  const size_t outer = lines.find("Erro em (Externo)");
  ASSERT_NE(unknown, std::string::npos) << lines;
  ASSERT_NE(inner, std::string::npos) << lines;
  ASSERT_NE(outer, std::string::npos) << lines;
  // The positions follow the order of the three calls, which ties each name to its own call.
  EXPECT_LT(unknown, inner);
  EXPECT_LT(inner, outer);
  platform::SetProgramFileForTests({});
}

}  // namespace
}  // namespace quorvel::keyboard
