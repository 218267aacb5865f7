/*
 * Checks the tunnel's wire format and decision rules with fixed bytes, clocks and counters. The
 * login tests follow one exchange: a body is split into serial, ping minutes and rollover flag,
 * clock bytes are worked out for such a flag, and the answer joins password and clock. The tests
 * share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "tunnel/connection_registry.h"
#include "tunnel/protocol/frame.h"
#include "tunnel/protocol/login.h"
#include "tunnel/silence_rule.h"

namespace quorvel::tunnel {
namespace {

using platform::DateParts;
using platform::TDateTime;

TEST(TunnelBodyKind, FirstTwoBytesDecide) {
  // 0x5B is '[', so log and login bodies open like the text ones and the second byte tells them
  // apart.
  const struct {
    std::string body;
    TTipoMensagemTunel kind;
  } cases[] = {
      {"", tmVazia},           {"[", tmMensagem},  // one byte is a plain message, even "["
      {"[[", tmResposta},      {std::string("\x5B\x04\x01", 3), tmLogAVL},
      {"[Z", tmRespostaFalha}, {"[c", tmRespostaDesconexao},
      {"[]", tmRespostaErro},  {std::string("\x5B\x01", 2) + "ABCD1234", tmLogin},
      {"[a", tmMensagem},      {"x[", tmMensagem},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyBody(c.body), c.kind) << HexUpper(c.body);
}

TEST(TunnelBodyKind, LoginCarriesItsSerial) {
  TMensagemTunel message;
  // Joined at run time because a hex escape takes every hex digit after it: in one literal, \x01
  // would swallow AB12CD34.
  message.Carregar(std::string("\x5B\x01", 2) + "AB12CD34" + std::string("\x05", 1));
  EXPECT_EQ(message.Tipo, tmLogin);
  EXPECT_EQ(message.NumeroSerie, "AB12CD34");
}

TEST(TunnelFrame, HeaderIsBigEndianLength) {
  const std::string body(300, 'x');
  const Bytes frame = BuildFrame(13, body);
  // Five header bytes plus 300 of body; 300 is 0x012C, so 0x01 goes before 0x2C.
  ASSERT_EQ(frame.size(), 305u);
  EXPECT_EQ(frame.substr(0, 5), std::string("t\x01\x0D\x01\x2C", 5));
  EXPECT_EQ(PieceCount(545, kReadPieceSize), 1u);
  EXPECT_EQ(PieceCount(546, kReadPieceSize), 2u);
  EXPECT_EQ(PieceCount(3073, kWritePieceSize), 7u);
  EXPECT_EQ(PieceCount(0, kWritePieceSize), 0u);
}

TEST(TunnelLogin, BodyFieldsAndSerialRule) {
  // Two marker bytes and eight of serial put the ping minutes in byte 11, counting from 1; the
  // four zero bytes then bring the flag to byte 16.
  std::string body = std::string("\x5B\x01", 2) + "SN000042" + std::string(1, '\x05');
  body += std::string(4, '\0') + std::string(1, '\x80');  // byte 16 with bit 7
  const auto login = ParseLoginBody(body);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->serial, "SN000042");
  EXPECT_EQ(login->ping_minutes, 5);
  EXPECT_TRUE(login->week_number_rollover);

  EXPECT_FALSE(ParseLoginBody(std::string("\x5B\x01", 2) + "SHORT"));  // no full serial
  EXPECT_FALSE(ParseLoginBody("[[SN000042"));                          // not a login

  for (const char* good : {"SN000042", "ab-12_ZZ"}) EXPECT_TRUE(IsValidSerial(good)) << good;
  // "../../xx" and three others have the right length of eight, so their characters alone must get
  // them refused.
  for (const char* bad :
       {"../../xx", "SN/00042", "SN00004", "SN0000420", "SN 00042", "SN.00042", ""})
    EXPECT_FALSE(IsValidSerial(bad)) << bad;
  // The explicit length keeps the bytes after the NUL, and the split literal stops \0 from reading
  // the next zeros as part of an octal escape.
  EXPECT_FALSE(
      IsValidSerial(std::string("SN\0"
                                "00042",
                                8)));
}

TDateTime At(int y, int mo, int d, int h, int mi = 0, int s = 0) {
  return TDateTime::FromParts({y, mo, d, h, mi, s, 0});
}

TEST(TunnelLogin, AnswerBytesForFixedClocks) {
  const SummerWindow summer{At(2023, 10, 15, 0), At(2024, 2, 18, 0)};
  // With rollover, 10 January 2024 gives 26 May, the date 1024 weeks (7168 days) earlier in 2004,
  // but with year byte 104 instead of 4. The last row goes back to 29 February 2000 and expects
  // 100, 2, 28, as 2100 has no 29 February.
  const struct {
    const char* name;
    TDateTime now;
    bool wnr;
    std::array<uint8_t, 6> clock;
  } cases[] = {
      {"inside the window: +2 h", At(2024, 1, 10, 9), false, {24, 1, 10, 11, 0, 0}},
      {"inside, week-number rollover", At(2024, 1, 10, 9), true, {104, 5, 26, 11, 0, 0}},
      {"outside the window: +3 h", At(2024, 3, 1, 9, 30, 15), false, {24, 3, 1, 12, 30, 15}},
      {"start instant is outside", At(2023, 10, 15, 0), false, {23, 10, 15, 3, 0, 0}},
      {"end instant is outside", At(2024, 2, 18, 0), false, {24, 2, 18, 3, 0, 0}},
      {"the offset crosses the year", At(2024, 12, 31, 22, 30, 15), false, {25, 1, 1, 1, 30, 15}},
      {"rollover lands on 29 February of a century",
       At(2019, 10, 15, 7),
       true,
       {100, 2, 28, 10, 0, 0}},
  };
  for (const auto& c : cases) {
    const auto clock = DeviceClockBytes(c.now, summer, c.wnr);
    EXPECT_EQ(clock, c.clock) << c.name;
    const Bytes answer = BuildLoginAnswer(0x0A, "PASSWORD", clock);
    ASSERT_EQ(answer.size(), kLoginAnswerSize) << c.name;
    // The length field reads 8 (the password alone) although 14 bytes follow.
    EXPECT_EQ(answer.substr(0, 5), std::string("t\x01\x0A\x00\x08", 5)) << c.name;
    EXPECT_EQ(answer.substr(5, 8), "PASSWORD");
    EXPECT_EQ(answer.substr(13), std::string(clock.begin(), clock.end())) << c.name;
  }
}

TEST(TunnelLogin, RolloverLeavesZeroDatesAlone) {
  EXPECT_EQ(AjustarWeekNumberRollover(TDateTime(0.0)), TDateTime(0.0));
  EXPECT_EQ(AjustarWeekNumberRollover(TDateTime(-5.0)), TDateTime(-5.0));
}

TEST(TunnelLogin, TrafficLinesHideThePassword) {
  const Bytes answer = BuildLoginAnswer(0, "PASSWORD", {24, 1, 10, 11, 0, 0});
  // The header is cut off first, so the 16 asterisks stand for the eight password bytes and the
  // clock stays readable: 24, 1, 10, 11 become 18010A0B.
  const std::string hex = TrafficHex(std::string_view(answer).substr(5), true);
  EXPECT_EQ(hex, std::string(16, '*') + "18010A0B0000");
  EXPECT_EQ(hex.find(HexUpper("PASSWORD")), std::string::npos);
  EXPECT_EQ(TrafficHex("[[", false), "5B5B");
}

// While an answer is awaited, the limit is compared with half the count in integer division: 6/2
// is 3 and 2 < 3 disconnects, but 5/2 is 2 and waiting goes on.
TEST(TunnelSilence, RuleTable) {
  const struct {
    int count;
    bool closing, awaiting;
    int answer_minutes;
    SilenceAction action;
  } cases[] = {
      {1, false, false, 2, SilenceAction::DisconnectPing},  // first time-out since the last bytes
      {2, false, false, 2, SilenceAction::KeepWaiting},
      {3, true, false, 2, SilenceAction::DisconnectPing},  // the server is stopping
      {6, false, true, 2, SilenceAction::DisconnectCommandAnswer},
      {5, false, true, 2, SilenceAction::KeepWaiting},  // 2 < 5/2 is false
      {6, false, false, 2, SilenceAction::KeepWaiting},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DecideOnSilence(c.count, c.closing, c.awaiting, c.answer_minutes), c.action)
        << c.count;
}

TEST(TunnelTopics, ByDevicePart) {
  // Codes 1 and 99 have no topic of their own and get the generic one.
  const std::pair<int, const char*> cases[] = {
      {0, "AvlVelmira"},     {3, "TecladoVelmira"},   {10, "TecladoVelmira"},
      {11, "MobileVelmira"}, {27, "MobileVelmira"},   {12, "CanVelmira"},
      {13, "RfidVelmira"},   {14, "SerialVelmira"},   {28, "APCVelmira"},
      {31, "MifareVelmira"}, {1, "ServidorGenerico"}, {99, "ServidorGenerico"}};
  for (const auto& [code, topic] : cases) EXPECT_EQ(TopicoPorPeriferico(code), topic) << code;
}

}  // namespace
}  // namespace quorvel::tunnel
