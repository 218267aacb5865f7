// The console page in a real browser: its script must fetch the JSON endpoints and put what the
// program publishes on the page, as text, and say when the console only shows (no password set).
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/console/console.h"
#include "platform/console/console_password.h"
#include "testing/browser/browser_page.h"

namespace quorvel::platform {
namespace {

constexpr const char* kReadOnlyNotice = "Somente leitura (sem senha do console)";
constexpr platform::Milliseconds kBrowserLimit{60'000};

class ConsoleGuiTest : public ::testing::Test {
 protected:
  std::unique_ptr<Console> StartConsole(const std::string& password_hash) {
    auto console = std::make_unique<Console>(ConsoleOptions{"Tarnwell Monitor - Versão 2.1", 0, password_hash}, log_);
    console->SetStatus("Equipamentos conectados", "42");
    console->SetStatus("Última mensagem", "<b>17.12.26</b> & 02:00");
    // Only the last three lines stay, so the page starts from a line number above zero.
    for (const char* line : {"linha velha 1", "linha velha 2", "Conexão aceita de 10.0.0.7",
                             "<script>document.title='injetado'</script>", "Fila & atraso: 0"}) {
      log_.Add(line);
    }
    console->AddSettingsGroup(ConsoleSettingsGroup{
        "Configurações",
        {{"Level", "Log", {"stError", "stDebug"}}},
        [] { return std::map<std::string, std::string>{{"Level", "stDebug"}}; },
        [this](const std::map<std::string, std::string>&) {
          ++changes_;
          return std::string();
        }});
    console->AddCommand({"RecarregarListas", "Recarregar listas", false, [this](const std::string&) {
                           ++changes_;
                           return std::string("Listas recarregadas");
                         }});
    port_ = console->Start();
    return console;
  }

  testing::RenderedPage Render() {
    auto page = testing::RenderInChromium(RealClock(), "http://127.0.0.1:" + std::to_string(port_) + "/",
                                          kBrowserLimit);
    if (page.timed_out) {
      ADD_FAILURE() << "chromium did not finish within " << kBrowserLimit.count() << " ms:\n" << page.errors;
    } else {
      EXPECT_EQ(page.exit_status, 0) << page.errors;
    }
    return page;
  }

  ScreenLog log_{3};
  int port_ = 0;
  std::atomic<int> changes_{0};
};

TEST_F(ConsoleGuiTest, PageShowsStatusAndLogAsTextAndIsReadOnlyWithoutAPassword) {
  auto console = StartConsole("");
  const auto page = Render();
  const std::string& dom = page.dom;
  ASSERT_NE(dom.find("</html>"), std::string::npos) << "no page rendered:\n" << page.errors;

  // The title and the status rows exist only once the script has read /api/status.
  EXPECT_EQ(testing::InnerMarkup(dom, "<title>"), "Tarnwell Monitor - Versão 2.1");
  EXPECT_EQ(testing::InnerMarkup(dom, "<h1 id=\"title\">"), "Tarnwell Monitor - Versão 2.1");
  EXPECT_EQ(testing::InnerMarkup(dom, "<tbody id=\"status\">"),
            "<tr><td>Equipamentos conectados</td><td>42</td></tr>"
            "<tr><td>Última mensagem</td><td>&lt;b&gt;17.12.26&lt;/b&gt; &amp; 02:00</td></tr>");

  // Every kept line once, in order, though the page polled the log several times.
  EXPECT_EQ(testing::InnerMarkup(dom, "<pre id=\"log\">"),
            "Conexão aceita de 10.0.0.7\n"
            "&lt;script&gt;document.title='injetado'&lt;/script&gt;\n"
            "Fila &amp; atraso: 0\n");

  EXPECT_EQ(testing::InnerMarkup(dom, "<span id=\"readonly\">"), kReadOnlyNotice);
  // The settings are shown, but nothing that changes them or runs a command is drawn.
  EXPECT_NE(dom.find("id=\"setting-Configurações-Level\""), std::string::npos) << "settings not drawn";
  for (const char* control : {"class=\"change\"", "Recarregar listas", "id=\"password\"", ">Aplicar<"}) {
    EXPECT_EQ(dom.find(control), std::string::npos) << control << " drawn on a read-only console";
  }
  EXPECT_EQ(changes_, 0) << "the page changed something nobody asked for";
}

TEST_F(ConsoleGuiTest, NoReadOnlyNoticeOnceAPasswordIsSet) {
  auto console = StartConsole(HashConsolePassword("operador-7"));
  const auto page = Render();
  ASSERT_NE(page.dom.find("Equipamentos conectados"), std::string::npos) << "status not rendered:\n"
                                                                          << page.errors;
  EXPECT_EQ(testing::InnerMarkup(page.dom, "<span id=\"readonly\">"), "");
  EXPECT_NE(testing::InnerMarkup(page.dom, "<div id=\"commands\">").find("Recarregar listas"), std::string::npos)
      << "the commands from /api/commands are not on the page";
  for (const char* control : {"id=\"apply-Configurações\"", "id=\"password\"", "id=\"change-password\""}) {
    EXPECT_NE(page.dom.find(control), std::string::npos) << control << " missing";
  }
  EXPECT_EQ(changes_, 0);
}

TEST_F(ConsoleGuiTest, EmptyTablesAndAHiddenCommandListSaySo) {
  auto console = StartConsole("");
  // Read-only: the plain layout's command page has nothing it may draw.
  const auto plain = Render();
  EXPECT_EQ(testing::InnerMarkup(plain.dom, "<div id=\"commands\">"),
            "<p class=\"empty\">Os comandos pedem a senha do console.</p>")
      << plain.errors;

  console->AddTable({"Conexoes", {"Serial", "Desde"}, [] { return std::vector<std::vector<std::string>>{}; }});
  console->AddPage({"page-main", "Principal",
                    {{ConsoleControl::Kind::kStatus, "", {"Nada publicado"}},
                     {ConsoleControl::Kind::kTable, "Conexoes"}}});
  // A page whose only control names a command that is not drawn without the password.
  console->AddPage({"page-other", "Outra", {{ConsoleControl::Kind::kCommand, "RecarregarListas"}}});
  const auto page = Render();
  EXPECT_EQ(testing::InnerMarkup(page.dom, "<tbody id=\"table-Conexoes\">"),
            "<tr><td colspan=\"2\" class=\"empty\">Nenhum registro.</td></tr>")
      << page.errors;
  EXPECT_EQ(testing::InnerMarkup(page.dom, "<tbody id=\"status\">"),
            "<tr><td colspan=\"2\" class=\"empty\">Nenhum valor.</td></tr>");
  EXPECT_NE(testing::InnerMarkup(page.dom, "<section id=\"page-other\"").find("Nada a mostrar nesta página."),
            std::string::npos);
}

}  // namespace
}  // namespace quorvel::platform
