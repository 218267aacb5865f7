// The texts a command carries: joining rules, the definition and field-list forms, dates and the
// hexadecimal description text.
#include "devicedb/commands/command_texts.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quorvel::devicedb {
namespace {

using platform::DateParts;
using platform::TDateTime;

// Leaving out the time gives midnight, which the date tests below rely on.
TDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return TDateTime::FromParts(DateParts{y, mo, d, h, mi, s, 0});
}

// Forms A and B put carriage returns only between lines, while form C, the field list and the
// alarm pattern also end with one. A missing size is written as nothing in form A but as 0 in form
// B. A missing time-out becomes 23:59 in form A; the other two take no time-out and write 00:00.
TEST(CommandTextsTest, DefinitionTextsJoinOrTerminateTheirLines) {
  const std::vector<DefinitionParameter> two = {{"01:01", "T", 4, "B", "9"},
                                                {"01:50", "F", std::nullopt, "S", ""}};
  // The texts are built while the table is initialised, so an exception from any builder ends the
  // test before a single comparison. Form A with two parameters must stay the first row, because
  // the count after the loop reads cases[0]: 2 heading lines plus 2 times 5 make its twelve.
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"form A, two parameters", DefinitionTextA(std::string("00:30"), two),
       "TimeOut=00:30\rTotalParametros=2\rESCALA=01:01\rARREDONDAMENTO=T\rTAMANHOBYTES=4\r"
       "TIPO_CAMPO=B\rVALOR=9\rESCALA=01:50\rARREDONDAMENTO=F\rTAMANHOBYTES=\rTIPO_CAMPO=S\rVALOR="},
      {"form A, NULL time-out and no parameters", DefinitionTextA(std::nullopt, {}),
       "TimeOut=23:59\rTotalParametros=0"},
      {"form B", DefinitionTextB(two),
       "TempoTimeout=00:00\rTotalParametros=2\rESCALA=01:01\rARREDONDAMENTO=T\rTAMANHOBYTES=4\r"
       "TIPO_CAMPO=B\rVALOR=9\rESCALA=01:50\rARREDONDAMENTO=F\rTAMANHOBYTES=0\rTIPO_CAMPO=S\rVALOR="},
      {"form C", DefinitionTextC({two[0]}),
       "TempoTimeout=00:00\rTotalParametros=1\rESCALA=01:01\rARREDONDAMENTO=T\rTAMANHOBYTES=4\r"
       "TIPO_CAMPO=B\rVALOR=9\r"},
      {"field list", FieldListText({{"$00", "S", "01:01", "T", 4, "-5"}}),
       "Tamanho=1\rIDENTIFICACAO=$00\rTIPO_CAMPO=S\rESCALA=01:01\rARREDONDAMENTO=T\r"
       "TAMANHOBYTES=4\rVALORFIXO=-5\r"},
      {"alarm pattern", AlarmPatternText({"10", "11"}, {"12"}),
       "TotalAlarmes=2\rEVENTO=10\rEVENTO=11\rTotalAlarmes=1\rEVENTO=12\r"},
      {"no alarm pattern", AlarmPatternText({}, {}), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, c.expected) << c.name;
    EXPECT_EQ(c.text.find('\n'), std::string::npos) << c.name;
  }
  // Twelve lines, eleven carriage returns, none at the end.
  EXPECT_EQ(std::count(cases[0].text.begin(), cases[0].text.end(), '\r'), 11);
}

TEST(CommandTextsTest, DatesAreWrittenDayFirst) {
  EXPECT_EQ(FormatDateTimeSeconds(At(2021, 3, 5, 8, 7, 9)), "05/03/2021 08:07:09");
  // At exact midnight the default form drops the time; one second later the full time appears.
  EXPECT_EQ(FormatDefaultDateTime(At(2008, 12, 1)), "01/12/2008");
  EXPECT_EQ(FormatDefaultDateTime(At(2008, 12, 1, 0, 0, 1)), "01/12/2008 00:00:01");
}

TEST(CommandTextsTest, TimeOutTextsAreFractionsOfADay) {
  // 23:59 is 23 * 60 + 59 = 1439 of the day's 1440 minutes.
  EXPECT_DOUBLE_EQ(ParseTimeOfDay("23:59").Value(), 1439.0 / 1440.0);
  EXPECT_DOUBLE_EQ(ParseTimeOfDay("00:00").Value(), 0.0);
  EXPECT_DOUBLE_EQ(ParseTimeOfDay("01:00:30").Value(), 3630.0 / 86400.0);
  // Parsing is strict: two-digit parts, hours below 24, minutes below 60 and nothing trailing.
  // Empty text throws as well instead of meaning midnight.
  for (const char* bad : {"", "1:00", "24:00", "12:60", "12:00:", "ab:cd", "12:00 "})
    EXPECT_THROW(ParseTimeOfDay(bad), std::invalid_argument) << bad;
}

TEST(CommandTextsTest, HexadecimalTextTakesCharactersNotBytes) {
  // The limit counts input characters, not hex digits: 4 keeps "ABCD" and yields eight digits.
  // Shorter input is not padded.
  EXPECT_EQ(StringParaHexa("ABCDEF", 4), "41424344");
  EXPECT_EQ(StringParaHexa("AB", 4), "4142");
  EXPECT_EQ(StringParaHexa("", 4), "");
  // A device byte above 127 travels as one character (two bytes of UTF-8).
  EXPECT_EQ(StringParaHexa("\xC3\xBF" "A\x01", 4), "FF4101");
}

}  // namespace
}  // namespace quorvel::devicedb
