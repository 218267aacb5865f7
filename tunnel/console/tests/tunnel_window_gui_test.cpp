// gastrow's monitoring window in headless Chromium: the status bar and tabs render, the panel's
// tab, device list and traffic appear only once unlocked, and a read-only console draws no
// change control (the panel's own lock stays).
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/console/console_password.h"
#include "platform/console/console_settings.h"
#include "platform/ini/ini_file.h"
#include "testing/browser/browser_page.h"
#include "testing/fake_clock.h"
#include "tunnel/console/tunnel_window.h"

namespace quorvel::tunnel {
namespace {

constexpr const char* kPanelPassword = "painel-secreto";

// Draws the window in a real browser with made-up services behind it. The monitor belongs to the
// fixture, not to the console, so its lock state carries over from one Render call to the next in
// the same test.
class TunnelWindowGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() / ("qv_tunnel_gui_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    // Stores the panel password as a hash, without which the unlock command would refuse every
    // attempt.
    platform::IniFile(folder_ / "gastrow.dat")
        .WriteString(platform::kConsoleSection, kPanelPasswordKey, platform::HashConsolePassword(kPanelPassword, 1000));
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Builds a fresh console, optionally unlocks the panel, and returns the page as the browser drew
  // it. An empty `console_hash` gives a read-only console. With `unlock` set the panel must still
  // be locked, because the same command locks a panel that is open.
  std::string Render(const std::string& console_hash, bool unlock) {
    platform::Console console(platform::ConsoleOptions{"Tunel - Versão [ActiveMQ*] 1.0.0", 0, console_hash}, log_);
    TunnelWindowServices services;
    services.ini_file = folder_ / "gastrow.dat";
    // Handed over out of order; the table is expected to show them sorted.
    services.serials = [] { return std::vector<std::string>{"87654321", "12345678"}; };
    services.disconnect = [](const std::string&) { return false; };
    services.settings = [] { return TunnelSettings{}; };
    services.take_settings = [](const TunnelSettings&) {};
    DeclareTunnelWindow(console, monitor_, std::move(services));
    // The plain numbers are padded on the way: 12 accepted becomes 00012 and 3 online becomes
    // 0003.
    PublishTunnelStatus(console, {"17/12/2026 14:05:09", 12, 3, "", 0, 0, 0});
    const int port = console.Start();
    if (unlock) {
      // Unlocks through HTTP and not on the monitor directly, since the command also makes the
      // panel's page appear.
      httplib::Client client("127.0.0.1", port);
      EXPECT_EQ(client.Post("/api/commands/PainelLog", {{platform::kConsoleTokenHeader, console.Token()}},
                            R"({"argument": "painel-secreto"})", "application/json")
                    ->status,
                200);
    }
    // Added after the unlock step, so the monitor keeps this line in the unlocked case and drops
    // it in the locked one.
    monitor_.AdicionarLogTela("12345678", "Recebido 7E0102");
    auto page = testing::RenderInChromium(platform::RealClock(), "http://127.0.0.1:" + std::to_string(port) + "/",
                                          platform::Milliseconds(60'000));
    EXPECT_FALSE(page.timed_out) << page.errors;
    EXPECT_NE(page.dom.find("</html>"), std::string::npos) << page.errors;
    return page.dom;
  }

  std::filesystem::path folder_;
  platform::ScreenLog log_;
  // The fixed time gives the traffic line its exact prefix, 14:05:09:042.
  testing::FakeClock clock_{testing::FakeClock::LocalTime(2026, 12, 17, 14, 5, 9, 42)};
  TunnelMonitor monitor_{clock_};
};

TEST_F(TunnelWindowGuiTest, LockedPanelShowsNoTrafficAndUnlockedShowsDevicesAndTraffic) {
  const std::string hash = platform::HashConsolePassword("operador-7", 1000);
  // The locked rendering must come first: the second one leaves the shared monitor unlocked.
  const std::string locked = Render(hash, false);
  EXPECT_EQ(testing::InnerMarkup(locked, "<nav id=\"tabs\">"),
            "<button data-page=\"servidor\" class=\"current\">Servidor</button>"
            "<button data-page=\"configuracao\">Configuração</button>");
  EXPECT_EQ(testing::InnerMarkup(locked, "<tbody id=\"status\">"),
            "<tr><td>Conectado desde</td><td>17/12/2026 14:05:09</td></tr>"
            "<tr><td>Total conexões</td><td>00012</td></tr>"
            "<tr><td>Online</td><td>0003</td></tr>"
            "<tr><td>Info</td><td></td></tr>"
            "<tr><td>Threads</td><td>E[00] W[00] X[00]</td></tr>");
  // Neither the traffic nor a serial may appear anywhere in the locked page, not even in a hidden
  // part of it.
  EXPECT_EQ(locked.find("7E0102"), std::string::npos);
  EXPECT_EQ(locked.find("87654321"), std::string::npos);
  // The field for the panel password is of the password type because the command marks its
  // argument as secret.
  EXPECT_NE(locked.find("id=\"argument-PainelLog\" type=\"password\""), std::string::npos);

  const std::string unlocked = Render(hash, true);
  EXPECT_NE(unlocked.find("<button data-page=\"painel\">Painel de Log</button>"), std::string::npos);
  EXPECT_EQ(testing::InnerMarkup(unlocked, "<tbody id=\"table-equipamentos\">"),
            "<tr><td>12345678</td></tr><tr><td>87654321</td></tr>");
  EXPECT_EQ(testing::InnerMarkup(unlocked, "<pre id=\"log-trafego\" class=\"log\">"), "14:05:09:042 - Recebido 7E0102\n");
  EXPECT_NE(unlocked.find("id=\"command-Desconectar\""), std::string::npos);
  // The default port 739 is shown padded to six digits.
  EXPECT_NE(unlocked.find("id=\"setting-Paramentros do Tunel-Port\" value=\"000739\""), std::string::npos);
}

TEST_F(TunnelWindowGuiTest, ReadOnlyConsoleKeepsOnlyThePanelLock) {
  // The panel can be unlocked even here, as its command does not ask for the console password.
  const std::string dom = Render("", true);
  EXPECT_NE(dom.find("id=\"command-PainelLog\""), std::string::npos);
  // The identifiers are cut short where needed: "id=\"apply-" matches the apply button of any
  // settings group.
  for (const char* control : {"class=\"change\"", "id=\"command-Desconectar\"", "id=\"apply-", "id=\"password\""}) {
    EXPECT_EQ(dom.find(control), std::string::npos) << control;
  }
}

}  // namespace
}  // namespace quorvel::tunnel
