// Driver badge lists of the MiFare readers: the command a reader needs, the badge blocks and
// the checksum of a full list.
#include <gtest/gtest.h>

#include "devicedb/processors/mifare_badges.h"

namespace quorvel::devicedb::test {
namespace {

// Checks how a reader's badge list is chosen and written out. The reader's and the company's batch
// numbers, with the count of changes, select a full list, a list of changes or nothing. The badges
// then become numbered parameter blocks plus a hexadecimal text, and the checksum is computed from
// that text. Each test calls the functions directly and needs no database.
TEST(BadgeCommandTest, ChoiceByBatchesAndChanges) {
  struct Case {
    int changes;
    int64_t reader, company;
    BadgeCommand command;
  };
  // Up to 40 changes are sent as changes, and 41 turn into a full list. A reader at batch 12 is
  // ahead of the company's 9, so it gets a full list even with no changes.
  const Case cases[] = {
      {0, 0, 9, BadgeCommand::Full},  // a new reader gets everything
      {0, 0, 0, BadgeCommand::Full},     {3, 7, 9, BadgeCommand::Changes},
      {40, 7, 9, BadgeCommand::Changes}, {41, 7, 9, BadgeCommand::Full},
      {0, 7, 9, BadgeCommand::None},   // already up to date
      {0, 7, 0, BadgeCommand::None},   // the company has no badge
      {0, 12, 9, BadgeCommand::Full},  // a batch the database does not know
      {2, 12, 9, BadgeCommand::Full},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ChooseBadgeCommand(c.changes, c.reader, c.company), c.command)
        << c.changes << " changes, reader " << c.reader << ", company " << c.company;
}

TEST(BadgeChecksumTest, BadgesOneAndTwo) {
  const BadgeParameters full = FullListParameters({{"1", "I"}, {"2", "I"}});
  // Each badge takes eight hexadecimal digits, highest byte first; the checksum reads the four
  // bytes of each badge in the opposite order.
  EXPECT_EQ(full.badge_text, "0000000100000002");
  EXPECT_EQ(BadgeChecksum(full.badge_text), 0xAABB);  // CRC-16/XMODEM of 01 00 00 00 02 00 00 00
  EXPECT_EQ(BadgeChecksum(""), 0);
  // 0xAABB is written in decimal as 43707, followed by the batch number 9.
  EXPECT_EQ(ChecksumParameters(0xAABB, 9),
            "Tamanho=2\rIDENTIFICACAO=$01\rTIPO_CAMPO=W\rESCALA=01:01\rARREDONDAMENTO=T\r"
            "TAMANHOBYTES=2\rVALORFIXO=43707\rIDENTIFICACAO=$03\rTIPO_CAMPO=W\rESCALA=01:01\r"
            "ARREDONDAMENTO=T\rTAMANHOBYTES=2\rVALORFIXO=9\r");
}

TEST(BadgeBlocksTest, FullListSkipsBadgesThatDoNotFit) {
  // 4294967295 is the largest value that fits four bytes, so the next number is skipped, like the
  // non-numeric "12a". Skipped badges use up no identification: the last badge gets $02, not $04.
  const BadgeParameters full =
      FullListParameters({{"255", "I"}, {"4294967296", "I"}, {"12a", "I"}, {"4294967295", "I"}});
  EXPECT_EQ(full.sent, 2);
  EXPECT_EQ(full.skipped, (std::vector<std::string>{"4294967296", "12a"}));
  EXPECT_EQ(full.badge_text, "000000FFFFFFFFFF");
  EXPECT_EQ(full.parameters,
            "Tamanho=2\rIDENTIFICACAO=$01\rTIPO_CAMPO=S\rESCALA=01:01\rARREDONDAMENTO=T\r"
            "TAMANHOBYTES=4\rVALORFIXO=255\rIDENTIFICACAO=$02\rTIPO_CAMPO=S\rESCALA=01:01\r"
            "ARREDONDAMENTO=T\rTAMANHOBYTES=4\rVALORFIXO=4294967295\r");
}

TEST(BadgeBlocksTest, ChangesListInsertionsBeforeRemovals) {
  // The removal of 30 is given first but must come out last: 10, 20 and 30 appear as 0A, 14 and
  // 1E.
  const BadgeParameters changes = ChangesParameters({{"30", "R"}, {"10", "I"}, {"20", "I"}}, 9);
  EXPECT_EQ(changes.badge_text, "0000000A000000140000001E");
  const std::string& text = changes.parameters;
  // Six blocks: the two insertions, the one removal and the batch number as counts, then the three
  // badges. Searching backwards from position 0 tests for a prefix.
  EXPECT_EQ(text.rfind("Tamanho=6\r", 0), 0u);
  for (const char* expected : {"IDENTIFICACAO=$01\rTIPO_CAMPO=W\rESCALA=01:01\rARREDONDAMENTO="
                               "T\rTAMANHOBYTES=1\rVALORFIXO=2\r",
                               "IDENTIFICACAO=$02\rTIPO_CAMPO=W\rESCALA=01:01\rARREDONDAMENTO="
                               "T\rTAMANHOBYTES=1\rVALORFIXO=1\r",
                               "IDENTIFICACAO=$03\rTIPO_CAMPO=W\rESCALA=01:01\rARREDONDAMENTO="
                               "T\rTAMANHOBYTES=2\rVALORFIXO=9\r",
                               "IDENTIFICACAO=$06\rTIPO_CAMPO=S\rESCALA=01:01\rARREDONDAMENTO="
                               "T\rTAMANHOBYTES=4\rVALORFIXO=30\r"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected;
}

TEST(CommandDefinitionTest, LinesPerParameterRow) {
  // No rows give an empty text, without even the timeout and total lines.
  EXPECT_EQ(CommandDefinitionText({}), "");
  EXPECT_EQ(CommandDefinitionText({{"01:01", "T", 4, "S", "X"}}),
            "TempoTimeout=00:00\rTotalParametros=1\rESCALA=01:01\rARREDONDAMENTO=T\r"
            "TAMANHOBYTES=4\rTIPO_CAMPO=S\rVALOR=X\r");
}

}  // namespace
}  // namespace quorvel::devicedb::test
