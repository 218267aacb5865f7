// corvane's window in headless Chromium: its tabs, the values of both settings groups and the
// status bar render; the debug tab stays hidden; a read-only console draws no change control.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "devicedb/console/corvane_window.h"
#include "platform/clock/clock.h"
#include "platform/console/console_password.h"
#include "testing/browser/browser_page.h"

namespace quorvel::devicedb {
namespace {

using common::TLogLevel;

// Answers each getter with a fixed value and counts in `changes` the calls that would alter the
// program, plus the DBClient test. Both tests expect the count to stay 0, which shows that drawing
// the pages has no side effects. `LogCritical` is left out of the count.
class StillActions final : public CorvaneWindowActions {
 public:
  TLogLevel Level() override { return TLogLevel::stWarning; }
  void AjustarNivelLog(TLogLevel) override { ++changes; }
  int TimeOutTransacao() override { return 30; }
  void SetTimeOutTransacao(int) override { ++changes; }
  bool Replicado() override { return true; }
  void AtualizarListaIgnorados(bool, bool) override { ++changes; }
  bool ControleGC() override { return false; }
  void SetControleGC(bool) override { ++changes; }
  // A default record: the address and port the page test looks for are the ones SetUp writes to
  // the ini file.
  common::TConfigServidoresStomp BrokerRecord() override { return {}; }
  void AplicarConexao(const common::TConfigServidoresStomp&, TLogLevel) override { ++changes; }
  void RecarregarListas() override { ++changes; }
  // The increment comes first, so the answer is true from the first call on and the call is still
  // counted.
  bool TestarConexaoDB() override { return ++changes > 0; }
  bool EnvioCGDesligado() override { return false; }
  void SetEnvioCGDesligado(bool) override { ++changes; }
  std::vector<std::pair<std::string, std::string>> ThreadLines() override { return {}; }
  void LogCritical(const std::exception&, const std::string&) override {}
  // Atomic because the window may call the actions from console threads while the test thread
  // reads the count.
  std::atomic<int> changes{0};
};

class CorvaneWindowGuiTest : public ::testing::Test {
 protected:
  // The process id in the folder name keeps test processes running at the same time apart. The ini
  // has no `Identificador`, so the page has to show the default identity for it.
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() / ("qv_corvane_gui_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    std::ofstream(folder_ / "corvane.dat") << "[ActiveMQ]\nIP=10.0.0.5\nPorta=61616\n";
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Builds a console over the shared log and actions, declares the window, puts one status update
  // and one log line in place before the start, and returns the DOM as Chromium left it. The
  // console lives only for this call, so a test works on the returned text.
  std::string Render(const std::string& password_hash) {
    platform::Console console(platform::ConsoleOptions{"GPS_QuorvelTarnwell - Versão 1.0.0", 0, password_hash}, log_);
    const auto monitor =
        DeclareCorvaneWindow(console, folder_ / "corvane.dat", actions_, {}, "Conectado desde : 17.12.26 02:00:00");
    // The monitor is still off, so this puts the reader's statistics into the status bar and the
    // stamp function is not called.
    VerificarThreads(console, "[005] 01h 02m 05s 004ms", *actions_, *monitor, [] { return std::string(); });
    log_.Add("Gerenciamento ActiveMQ Ok");
    const int port = console.Start();
    auto page = testing::RenderInChromium(platform::RealClock(), "http://127.0.0.1:" + std::to_string(port) + "/",
                                          platform::Milliseconds(60'000));
    // EXPECT and not ASSERT: gtest's fatal assertions need a function that returns void, and this
    // one returns the DOM.
    EXPECT_FALSE(page.timed_out) << page.errors;
    EXPECT_NE(page.dom.find("</html>"), std::string::npos) << page.errors;
    return page.dom;
  }

  std::filesystem::path folder_;
  platform::ScreenLog log_;
  std::shared_ptr<StillActions> actions_ = std::make_shared<StillActions>();
};

TEST_F(CorvaneWindowGuiTest, PagesRenderWithTheirValuesAndTheDebugPageHidden) {
  const std::string dom = Render(platform::HashConsolePassword("operador-7", 1000));
  EXPECT_EQ(testing::InnerMarkup(dom, "<nav id=\"tabs\">"),
            "<button data-page=\"log\" class=\"current\">Log</button>"
            "<button data-page=\"configuracoes\">Configurações</button>"
            "<button data-page=\"conexoes\">Conexões</button>");
  EXPECT_EQ(testing::InnerMarkup(dom, "<pre id=\"log\">"), "Gerenciamento ActiveMQ Ok\n");
  EXPECT_EQ(testing::InnerMarkup(dom, "<tbody id=\"status\">"),
            "<tr><td>Leitor ActiveMQ</td><td>[005] 01h 02m 05s 004ms</td></tr>"
            "<tr><td>Conectado desde</td><td>Conectado desde : 17.12.26 02:00:00</td></tr>");
  // Fragments with the value and its state together: "  Warning" with its two leading spaces is
  // the label of `stWarning`, 30 is the fake's time-out, and Apply is drawn disabled on a page
  // nobody has touched.
  for (const char* shown : {"<option value=\"  Warning\" selected=\"\">  Warning</option>",
                            "id=\"setting-Configurações-TimeOutTransacao\" value=\"30\"",
                            "<option value=\"True\" selected=\"\">True</option>",
                            "id=\"setting-Configuração ActiveMQ-IP\" value=\"10.0.0.5\"",
                            "id=\"setting-Configuração ActiveMQ-Porta\" value=\"61616\"",
                            "id=\"setting-Configuração ActiveMQ-Identificador\" value=\"Tarnwell\"",
                            "id=\"apply-Configurações\" class=\"change\" disabled=\"\"",
                            "id=\"command-RecarregarListas\"", "id=\"command-DBC\"", "id=\"command-ModoDebug\""}) {
    EXPECT_NE(dom.find(shown), std::string::npos) << shown;
  }
  EXPECT_EQ(dom.find("<section id=\"modo-debug\""), std::string::npos) << "debug page shown at start";
  EXPECT_EQ(actions_->changes, 0);
}

TEST_F(CorvaneWindowGuiTest, AReadOnlyConsoleDrawsNoChangeControl) {
  const std::string dom = Render("");
  // The values must still be readable, as disabled inputs. In the message, `std::min` turns a
  // failed search (npos) into the text's size, because `substr` throws for a start beyond the end.
  EXPECT_NE(dom.find("id=\"setting-Configuração ActiveMQ-IP\" value=\"10.0.0.5\" data-original=\"10.0.0.5\" disabled=\"\""), std::string::npos)
      << "settings not shown: " << dom.substr(std::min(dom.find("setting-Configuração ActiveMQ-IP"), dom.size()), 200);
  // The fragments are id and class prefixes, so one hit on any group's Apply or any command fails
  // the test.
  for (const char* control : {"class=\"change\"", "id=\"apply-", "id=\"command-", "id=\"password\""}) {
    EXPECT_EQ(dom.find(control), std::string::npos) << control;
  }
  EXPECT_EQ(actions_->changes, 0);
}

}  // namespace
}  // namespace quorvel::devicedb
