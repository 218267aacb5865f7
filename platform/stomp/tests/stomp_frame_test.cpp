/*
 * Checks the STOMP encoder and the incremental parser on byte strings, without a socket. Input
 * goes in through Feed, or through Space and Commit, and Next is called until it stops giving
 * frames. Many cases run the same bytes whole and in small pieces, because the result must not
 * depend on how reads happen to split them. The encoder cases compare exact bytes and finally feed
 * encoded frames back through the parser.
 */
#include "platform/stomp/stomp_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace quorvel::platform {
namespace {

using namespace std::string_literals;

struct ParseCase {
  // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
  // and underscores.
  const char* name;
  // A std::string, since the bytes contain NULs; the literals for it need the s suffix or they
  // would end at the first one.
  std::string bytes;
  std::string command;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class FrameParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(FrameParse, ParsesCapturedBytesWholeAndByteByByte) {
  const ParseCase& c = GetParam();
  for (bool byte_by_byte : {false, true}) {
    StompFrameParser parser;
    StompFrame frame;
    StompFrameParser::Result result = StompFrameParser::Result::kNeedMore;
    if (byte_by_byte) {
      // Stops at the first frame, so a newline after the closing NUL is not fed in this pass. Each
      // prefix before that may only answer kNeedMore.
      for (size_t i = 0; i < c.bytes.size() && result != StompFrameParser::Result::kFrame; ++i) {
        // The one-byte string is a temporary; that is fine because Feed copies it into the
        // parser's buffer.
        parser.Feed(c.bytes.substr(i, 1));
        result = parser.Next(frame);
        ASSERT_NE(result, StompFrameParser::Result::kError) << parser.error();
      }
    } else {
      parser.Feed(c.bytes);
      result = parser.Next(frame);
    }
    ASSERT_EQ(result, StompFrameParser::Result::kFrame) << c.name << " " << parser.error();
    EXPECT_EQ(frame.command, c.command);
    EXPECT_EQ(frame.headers, c.headers);
    EXPECT_EQ(frame.body, c.body);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Captured, FrameParse,
    ::testing::Values(
        ParseCase{"nul_newline_trailer",
                  "MESSAGE\ndestination:/topic/quorvel.X\nSender:A\n\n{\"a\":1}\0\n"s,
                  "MESSAGE",
                  {{"destination", "/topic/quorvel.X"}, {"Sender", "A"}},
                  "{\"a\":1}"},
        ParseCase{"content_length_with_nul_in_body",
                  "MESSAGE\ncontent-length:5\n\nab\0cd\0\n"s,
                  "MESSAGE",
                  {{"content-length", "5"}},
                  "ab\0cd"s},
        ParseCase{"error_frame",
                  "ERROR\nmessage:Unknown STOMP action: FOO\ncontent-type:text/plain\n\n"
                  "org.apache.activemq.transport.stomp.ProtocolException\n\tat x\0\n"s,
                  "ERROR",
                  {{"message", "Unknown STOMP action: FOO"}, {"content-type", "text/plain"}},
                  "org.apache.activemq.transport.stomp.ProtocolException\n\tat x"},
        ParseCase{"colons_in_value",
                  "MESSAGE\nDataHoraEnvio:17.12.2025 01:02:03.456\nurl:http://h:1/a\n\n\0"s,
                  "MESSAGE",
                  {{"DataHoraEnvio", "17.12.2025 01:02:03.456"}, {"url", "http://h:1/a"}},
                  ""},
        ParseCase{"leading_newlines_and_empty_value",
                  "\n\r\nMESSAGE\nReceiver:\n\nx\0"s, "MESSAGE", {{"Receiver", ""}}, "x"},
        ParseCase{"utf8",
                  "MESSAGE\nSender:Serviço Çã\n\n{\"d\":\"ação\"}\0"s,
                  "MESSAGE",
                  {{"Sender", "Serviço Çã"}},
                  "{\"d\":\"ação\"}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameParser, KeepsSecondFrameOfOneReadAndSplitTail) {
  StompFrameParser parser;
  parser.Feed("MESSAGE\n\none\0\nMESSAGE\n\ntwo\0\nMESS"s);
  StompFrame frame;
  ASSERT_EQ(parser.Next(frame), StompFrameParser::Result::kFrame);
  EXPECT_EQ(frame.body, "one");
  ASSERT_EQ(parser.Next(frame), StompFrameParser::Result::kFrame);
  EXPECT_EQ(frame.body, "two");
  // The newline after the second NUL is skipped and "MESS" is kept; the next Feed completes it to
  // "MESSAGE".
  EXPECT_EQ(parser.Next(frame), StompFrameParser::Result::kNeedMore);
  parser.Feed("AGE\n\nthree\0"s);
  ASSERT_EQ(parser.Next(frame), StompFrameParser::Result::kFrame);
  EXPECT_EQ(frame.body, "three");
}

TEST(FrameParser, AFrameUsedAgainHoldsOnlyTheNextFrameReadInSmallPieces) {
  StompFrameParser parser;
  // The body alone spans more than 700 reads of seven bytes; all 5046 bytes take 721 reads, the
  // last with 6 bytes.
  const std::string big(5000, 'x');
  const std::string bytes =
      "MESSAGE\na:1\nb:2\nc:3\n\n" + big + "\0\n"s + "RECEIPT\nreceipt-id:7\n\n\0"s;
  // Read straight into the parser, seven bytes at a time, each read offered more room than used.
  StompFrame frame;
  std::vector<StompFrame> got;
  for (size_t at = 0; at < bytes.size(); at += 7) {
    const size_t n = std::min<size_t>(7, bytes.size() - at);
    // Room for 100 bytes is asked for and at most 7 are committed, so the unused rest must never
    // be parsed. The pointer is fetched anew each time, since growing the buffer can move it.
    std::memcpy(parser.Space(100), bytes.data() + at, n);
    parser.Commit(n);
    // Drained until kNeedMore because one piece can end a frame and start the next. The copy is
    // needed as `frame` is overwritten by the following call.
    StompFrameParser::Result result;
    while ((result = parser.Next(frame)) == StompFrameParser::Result::kFrame) got.push_back(frame);
    ASSERT_EQ(result, StompFrameParser::Result::kNeedMore) << parser.error();
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].headers, (StompHeaders{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
  EXPECT_EQ(got[0].body, big);
  EXPECT_EQ(got[1].command, "RECEIPT");
  // The reused frame held three headers before; any left over would show up here.
  EXPECT_EQ(got[1].headers, (StompHeaders{{"receipt-id", "7"}}));
  EXPECT_EQ(got[1].body, "");
  EXPECT_EQ(parser.buffered(), 0u);
}

TEST(FrameParser, RefusesOversizedAndMalformedInput) {
  StompLimits limits;
  limits.max_head_bytes = 64;
  limits.max_body_bytes = 8;
  // With a body bound of 8, nine bytes are refused whether the NUL has come, has not come, or the
  // length is merely declared. Waiting for more in the last two cases would let a sender grow the
  // buffer past the bound.
  const std::vector<std::string> bad = {
      "MESSAGE\n\n123456789\0"s,                       // body over the bound
      "MESSAGE\n\n123456789"s,                         // unfinished body already over the bound
      "MESSAGE\ncontent-length:9\n\n"s,                // declared length over the bound
      "MESSAGE\nx:" + std::string(80, 'a') + "\n"s,    // head over the bound
      "MESSAGE\nno-colon\n\n\0"s,
      "MESSAGE\ncontent-length:abc\n\n\0"s,
      "MESSAGE\ncontent-length:2\n\nabc\0"s,           // no NUL where the length ends
  };
  for (const auto& bytes : bad) {
    // A fresh parser for each input, because one that answered kError is unusable until Reset().
    StompFrameParser parser(limits);
    parser.Feed(bytes);
    StompFrame frame;
    EXPECT_EQ(parser.Next(frame), StompFrameParser::Result::kError) << bytes;
    EXPECT_FALSE(parser.error().empty());
  }
}

// Whole or byte by byte, the parser gives the same answer at the head bound and one past it.
TEST(FrameParser, HeadAtTheBoundIsJudgedAlikeHoweverItArrives) {
  StompLimits limits;
  limits.max_head_bytes = 16;
  // The head is counted without the newlines that end it: "MESSAGE" and its newline are 8 bytes,
  // "ab:cdefg" another 8. The three cases below thus have heads of 15, 16 and 17 bytes, and only
  // the last is refused.
  ASSERT_EQ(std::string("MESSAGE\nab:cdefg").size(), limits.max_head_bytes);
  const struct {
    std::string bytes;
    StompFrameParser::Result expected;
  } cases[] = {
      {"MESSAGE\nab:cdef\n\nbody\0"s, StompFrameParser::Result::kFrame},
      {"MESSAGE\nab:cdefg\n\nbody\0"s, StompFrameParser::Result::kFrame},
      {"MESSAGE\nab:cdefgh\n\nbody\0"s, StompFrameParser::Result::kError},
  };
  for (const auto& c : cases) {
    for (bool byte_by_byte : {false, true}) {
      StompFrameParser parser(limits);
      StompFrame frame;
      auto result = StompFrameParser::Result::kNeedMore;
      // Runs once for the whole input; byte by byte it ends at the first answer other than
      // kNeedMore, be it a frame or an error.
      for (size_t i = 0; i < c.bytes.size() && result == StompFrameParser::Result::kNeedMore;) {
        const size_t n = byte_by_byte ? 1 : c.bytes.size();
        parser.Feed(std::string_view(c.bytes).substr(i, n));
        i += n;
        result = parser.Next(frame);
      }
      EXPECT_EQ(result, c.expected) << c.bytes << (byte_by_byte ? " byte by byte" : " whole");
    }
  }
}

TEST(FrameEncode, WritesHeadersInOrderWithoutContentLength) {
  // The body is ended by the NUL alone, and an empty value still writes its name and colon.
  EXPECT_EQ(EncodeStompFrame("SEND", {{"destination", "/topic/quorvel.A"}, {"Funcao", ""},
                                      {"DataHoraEnvio", "01.02.2026 03:04:05.006"}},
                             "{}"),
            "SEND\ndestination:/topic/quorvel.A\nFuncao:\nDataHoraEnvio:01.02.2026 03:04:05.006\n\n{}\0"s);
  // A newline inside a value cannot break the frame.
  EXPECT_EQ(EncodeStompFrame("SEND", {{"Sender", "a\nb"}}, ""), "SEND\nSender:a b\n\n\0"s);
}

TEST(FrameEncode, AppendedFramesMatchSingleEncodingAndParseBack) {
  const StompHeaders first{{"destination", "/topic/quorvel.A"}, {"Sender", "a\r\nb"}};
  const StompHeaders second{{"destination", "/topic/quorvel.B"}, {"receipt", "qv-7"}};
  // Text already in the buffer, to show that appending leaves it in place.
  std::string out = "kept";
  for (const auto* headers : {&first, &second}) {
    // The views refer to the strings of `first` and `second`; the loop goes over pointers so that
    // no header list is copied.
    std::vector<StompHeaderView> views(headers->begin(), headers->end());
    AppendStompFrame(out, "SEND", views, "{}");
  }
  EXPECT_EQ(out, "kept" + EncodeStompFrame("SEND", first, "{}") +
                     EncodeStompFrame("SEND", second, "{}"));
  StompFrameParser parser;
  // Skips the four bytes of "kept", which are not part of a frame.
  parser.Feed(std::string_view(out).substr(4));
  StompFrame frame;
  ASSERT_EQ(parser.Next(frame), StompFrameParser::Result::kFrame);
  // CR and LF are each replaced by their own blank, so "a\r\nb" comes back with two.
  EXPECT_EQ(frame.Header("Sender"), "a  b");
  ASSERT_EQ(parser.Next(frame), StompFrameParser::Result::kFrame);
  EXPECT_EQ(frame.Header("receipt"), "qv-7");
}

}  // namespace
}  // namespace quorvel::platform
