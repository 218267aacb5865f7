/*
 * Pins down the exact texts that surround a message: its identifier, send time, topic and
 * receiver, and the masking of passwords before text is logged. Formatting is checked against
 * fixed dates, and reading a send time back is checked against a fake clock and a captured log,
 * because bad text yields a fallback value plus a log line. Masking is run through both of its
 * forms over one table of cases.
 */
#include "common/broker/stomp_envelope.h"

#include <gtest/gtest.h>

#include "common/broker/log_masking.h"
#include "common/broker/tests/broker_fixture.h"
#include "testing/fake_clock.h"

namespace quorvel::common {
namespace {

using platform::DateParts;

TEST(MessageIdentifier, PadsHourWithBlankAndWrapsCounter) {
  struct Case {
    DateParts when;
    uint32_t counter;
    const char* expected;
  };
  // The date is month first, and only the hour is padded with a blank. The counter keeps four
  // digits, so 9999 is the last before 10000 shows as 0000.
  const Case cases[] = {
      {{2026, 3, 7, 9, 5, 2, 45}, 12, "03/07  9:05:02.045 0012"},
      {{2026, 12, 17, 14, 7, 9, 500}, 0, "12/17 14:07:09.500 0000"},
      {{2026, 12, 17, 4, 7, 9, 500}, 9999, "12/17  4:07:09.500 9999"},
      {{2026, 1, 1, 0, 0, 0, 0}, 10000, "01/01  0:00:00.000 0000"},
      {{2026, 10, 31, 10, 59, 59, 999}, 1234, "10/31 10:59:59.999 1234"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatarIdentificadorMensagem(c.when, c.counter), c.expected);
}

TEST(Envelope, SendTimeTopicAndReceiverRules) {
  // Unlike the identifier, this format puts the day first and pads the hour with a zero.
  EXPECT_EQ(FormatarDataHoraEnvio({2025, 12, 17, 1, 2, 3, 456}), "17.12.2025 01:02:03.456");
  EXPECT_EQ(TopicoCompleto("DBClient.Bridge.Reprocessamento"),
            "/topic/quorvel.DBClient.Bridge.Reprocessamento");
  // An empty receiver addresses everyone. A named one must match exactly, so another letter case
  // or a trailing blank makes the message someone else's.
  EXPECT_TRUE(MensagemParaMim("", "ServidorProcessos"));
  EXPECT_TRUE(MensagemParaMim("ServidorProcessos", "ServidorProcessos"));
  EXPECT_FALSE(MensagemParaMim("servidorprocessos", "ServidorProcessos"));
  EXPECT_FALSE(MensagemParaMim("ServidorProcessos ", "ServidorProcessos"));
  EXPECT_EQ(kServidoresDispositivos.front(), "AvlVelmira");
  EXPECT_EQ(kServidoresDispositivos.back(), "TecladoVelmira");
}

TEST(SendTimeReadBack, ReadsValidTextAndFallsBackWithLogLines) {
  testing::FakeClock clock(testing::FakeClock::LocalTime(2026, 12, 17, 10, 20, 30, 400));
  test::LogCapture capture(clock);
  auto log = capture.NewLogger();
  // The value expected whenever the text cannot be read at all, milliseconds included.
  const auto now = platform::TDateTime::FromLocal(clock.Now());

  EXPECT_EQ(DataHoraParaDateTime("17.12.2025 01:02:03.456", clock, *log),
            platform::TDateTime::FromParts({2025, 12, 17, 1, 2, 3, 456}));
  // Checked before the bad texts below put their own error lines into the same capture.
  EXPECT_FALSE(capture.Contains("ERRO") || capture.Contains("Erro em"));

  EXPECT_EQ(DataHoraParaDateTime("abc", clock, *log), now);
  EXPECT_TRUE(capture.Contains("NÃO FOI POSSÍVEL - Converter DataHora Servidor para DateTime: "
                               "\"abc\" - Utilizado:\"17.12.26 10:20:30\""));

  // Ten characters of nonsense take another path than the three above and log a different line,
  // but the result is again the current time.
  EXPECT_EQ(DataHoraParaDateTime("abcdefghij", clock, *log), now);
  EXPECT_TRUE(capture.Contains("Erro em (Converter DataHora Servidor para DateTime: abcdefghij)"));

  // Without milliseconds the date and time that could be read are kept and the fraction becomes 0.
  // The clock is not used, yet the line is still logged.
  EXPECT_EQ(DataHoraParaDateTime("17.12.2025 01:02:03", clock, *log),
            platform::TDateTime::FromParts({2025, 12, 17, 1, 2, 3, 0}));
  EXPECT_TRUE(
      capture.Contains("Erro em (Converter DataHora Servidor para DateTime: 17.12.2025 01:02:03)"));
}

TEST(LogMasking, MasksSecretMembersOnly) {
  // The whole value is replaced by a quoted "***", whatever its kind, and the spacing around it is
  // kept. A bracket inside a string must not end the value early: in {"a":[1,"}"]} the quoted
  // brace is only text. Input that is cut short or is not JSON must pass through without failing.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"Senha":"abc","Nome":"x"})", R"({"Senha":"***","Nome":"x"})"},
      {R"({"SenhaDatasul": 123, "password":{"a":[1,"}"]},"k":1})",
       R"({"SenhaDatasul": "***", "password":"***","k":1})"},
      {R"({"Item":{"senhaTerminal":"q\"w","UserPasscode":null}})",
       R"({"Item":{"senhaTerminal":"***","UserPasscode":"***"}})"},
      {R"({"Descricao":"Senha: 1","Lista":["Senha"]})", R"({"Descricao":"Senha: 1","Lista":["Senha"]})"},
      {"not json Senha", "not json Senha"},
      {"", ""},
      // Letter case anywhere in the word, and a password word inside a longer name.
      {R"({"PASSWORD":"x","xPassWd":2})", R"({"PASSWORD":"***","xPassWd":"***"})"},
      // The words only split, not at the start of the name, or only in values.
      {R"({"MySenha":"x","pass":"y","word":"z"})", R"({"MySenha":"x","pass":"y","word":"z"})"},
      {R"({"Sessao":"senha passcode","S":"passwd"})", R"({"Sessao":"senha passcode","S":"passwd"})"},
      // Bytes beside the word that are not ASCII letters.
      {"{\"SENHA\xC3\x89\":\"v\",\"\xC3\x81senha\":\"w\"}",
       "{\"SENHA\xC3\x89\":\"***\",\"\xC3\x81senha\":\"w\"}"},
      {R"({"Senha" : [1, {"b":"]"}] , "c":1})", R"({"Senha" : "***" , "c":1})"},
      // Text cut short inside a name, before a value, or at a word's first letters.
      {R"({"passcode")", R"({"passcode")"},
      {R"({"senha":)", R"({"senha":"***")"},
      {R"({"a":1,"Pas)", R"({"a":1,"Pas)"},
      {"S", "S"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(MascararSegredos(in), out) << in;
    // The buffered form gives the same text, and the input itself when nothing was masked.
    std::string buffer;
    const std::string_view in_view(in);
    const std::string_view masked = MascararSegredos(in_view, buffer);
    EXPECT_EQ(masked, out) << in;
    // Equal pointers prove that unchanged text is returned as the caller's own view and not as a
    // copy. A changed result must point elsewhere.
    EXPECT_EQ(masked.data() == in_view.data(), in_view == out) << in;
  }
}

}  // namespace
}  // namespace quorvel::common
