// The alarm e-mail's body against its golden file, every value escaped, and the coordinates of
// the link written with a decimal point whatever the locale.
#include <gtest/gtest.h>

#include <clocale>
#include <fstream>
#include <sstream>

#include "processes/mail/email_body.h"
#include "processes/mail/smtp_client.h"

namespace quorvel::processes {
namespace {

// Compares the text the mail builders return with fixed expectations, without sending anything.
// Joined ends each line of MontarHTML with a newline, the last one too, so the golden file must
// end with one.
std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Operacao and DescricaoAlarme hold all five characters HTML escapes: < > & and both quotes. Lat
// and Lng are millionths of a degree, so -23550000 is -23.55.
TNovoAlarme Alarm() {
  TNovoAlarme a;
  a.CodigoEmpresa = 1;
  a.CodigoAlarmeEvento = 931;
  a.Identificador = "CAM-12";
  a.Placa = "ABC1D23";
  a.Operacao = "Distribuição <Sul> & \"Leste\"";
  a.DescricaoAlarme = "Porta aberta 'traseira'";
  a.DataHora = platform::TDateTime::FromParts({2026, 12, 17, 9, 5, 7, 0});
  a.Lat = -23550000;
  a.Lng = -46633300;
  return a;
}

TEST(EmailBodyTest, BodyMatchesTheGoldenFile) {
  std::ifstream in(std::string(QV_PROCESSES_TESTS_DIR) + "/golden/alarm_email_body.html");
  ASSERT_TRUE(in) << "golden file missing";
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(Joined(MontarHTML(Alarm(), "https://mapas.exemplo")), golden.str());
}

TEST(EmailBodyTest, CoordinatesKeepADecimalPointUnderACommaLocale) {
  const char* old = std::setlocale(LC_NUMERIC, "pt_BR.UTF-8");
  // setlocale returns null and changes nothing for a locale that is not installed, hence the
  // second name.
  if (!old) old = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
  EXPECT_EQ(GrauTexto(-23.55), "-23.55");
  EXPECT_EQ(GrauTexto(-46.6333), "-46.6333");
  // The locale belongs to the whole process, so it is put back for the tests that follow.
  std::setlocale(LC_NUMERIC, "C");
}

TEST(EmailBodyTest, NoLineBreakOfAValueReachesTheHeaders) {
  SmtpMessage m;
  m.from = "central@frota.exemplo";
  // Only the line break is dropped: the rest of the value stays inside the To line, where it
  // cannot start a header.
  m.to = {"a@x.exemplo", "b@x.exemplo\r\nBcc: intruso@x.exemplo"};
  m.subject = "Grupo Marsk - ***ALARME*** - Porta\r\nBcc: outro@x.exemplo";
  m.html_lines = {"<html>"};
  const std::string text = MontarMensagem(m, "Thu, 17 Dec 2026 12:00:00 +0000");
  EXPECT_EQ(text.find("\r\nBcc:"), std::string::npos) << text;
  EXPECT_NE(text.find("To: a@x.exemplo, b@x.exemploBcc: intruso@x.exemplo\r\n"),
            std::string::npos);
  EXPECT_NE(text.find("Subject: Grupo Marsk - ***ALARME*** - PortaBcc: outro@x.exemplo\r\n"),
            std::string::npos);
  // A subject with non-ASCII letters becomes a base64 encoded word, while the ASCII one above is
  // written as it is.
  m.subject = "Alarme: Operação";
  EXPECT_NE(MontarMensagem(m, "x").find("Subject: =?UTF-8?B?"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::processes
