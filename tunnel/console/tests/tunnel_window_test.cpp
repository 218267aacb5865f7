// gastrow's monitoring window: the screen log of device traffic and its panel password, the
// device list, the manual disconnection and the settings tab, over HTTP.
#include "tunnel/console/tunnel_window.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/console/console_password.h"
#include "platform/console/console_settings.h"
#include "platform/ini/ini_file.h"
#include "testing/fake_clock.h"

namespace quorvel::tunnel {
namespace {

using nlohmann::json;

// Two different passwords: this one guards the changing commands, the next one opens the panel.
// The tests check that one does not stand in for the other.
constexpr const char* kConsolePassword = "operador-7";
constexpr const char* kPanelPassword = "painel-secreto";

// Works on the monitor alone, without a console, and follows one list of lines through locking,
// filtering and overflow.
TEST(TunnelMonitorTest, KeepsTrafficOnlyWhileUnlockedAndAsTheFilterSays) {
  testing::FakeClock clock(testing::FakeClock::LocalTime(2026, 12, 17, 14, 5, 9, 42));
  TunnelMonitor monitor(clock);
  const std::string hash = platform::HashConsolePassword(kPanelPassword, 1000);
  // Asks for up to 1000 lines, more than the log keeps, so the sizes below are those of the log
  // and not of the request.
  auto lines = [&] { return monitor.Tela().Since(0, 1000).lines; };

  monitor.AdicionarLogTela("12345678", "locked");
  EXPECT_FALSE(monitor.Liberar("", kPanelPassword)) << "no password set: never unlocked";
  EXPECT_FALSE(monitor.Liberar("VerPainel", "VerPainel")) << "a value in clear is no password";
  // Each refused attempt must leave the monitor locked, which the next line added proves by not
  // being kept.
  EXPECT_FALSE(monitor.Liberar(hash, "errada"));
  monitor.AdicionarLogTela("12345678", "still locked");
  EXPECT_TRUE(lines().empty());

  ASSERT_TRUE(monitor.Liberar(hash, kPanelPassword));
  monitor.AdicionarLogTela("12345678", "7E0102");
  // With the filter set, the other device and the BUFFER entry are dropped for good. Clearing the
  // filter later does not bring them back, and only the second BUFFER line is in the list.
  monitor.Filtrar("12345678");
  monitor.AdicionarLogTela("87654321", "other device");
  monitor.AdicionarLogTela("BUFFER", "replay");
  monitor.AdicionarLogTela("12345678", "7E0304");
  monitor.Filtrar("");
  monitor.AdicionarLogTela("BUFFER", "replay");
  EXPECT_EQ(lines(), (std::vector<std::string>{"14:05:09:042 - 7E0102", "14:05:09:042 - 7E0304",
                                                "14:05:09:042 - replay"}));

  monitor.Bloquear();
  monitor.AdicionarLogTela("12345678", "after lock");
  EXPECT_EQ(lines().size(), 3u) << "locking keeps the lines as they were and stores no more";

  // Unlocking again continues the same log: the three older lines are still there when the loop
  // starts.
  ASSERT_TRUE(monitor.Liberar(hash, kPanelPassword));
  // 3 old lines and 300 new ones make 303. The log keeps 300, so the three old ones fall out and
  // the line "0" becomes the first.
  for (int i = 0; i < 300; ++i) monitor.AdicionarLogTela("12345678", std::to_string(i));
  EXPECT_EQ(lines().size(), 300u);
  EXPECT_EQ(lines().front(), "14:05:09:042 - 0") << "the 301st line removes the oldest";
}

// Runs the window over HTTP with callbacks that record what they were asked to do. The tests
// compare `lines_` to see which requests got through to the tunnel's side and in what order.
class TunnelWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() / ("qv_tunnel_window_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    ini_ = folder_ / "gastrow.dat";
    // The file holds just the port and no panel password, so a test that needs the panel has to
    // store a hash first.
    std::ofstream(ini_) << "[Configuracoes]\nPort=739\n";
    console_ = std::make_unique<platform::Console>(
        platform::ConsoleOptions{"Tunel", 0, platform::HashConsolePassword(kConsolePassword, 1000)}, log_);
    TunnelWindowServices services;
    services.ini_file = ini_;
    // Unsorted and with an empty entry, as for a connection that has not logged in.
    services.serials = [] { return std::vector<std::string>{"87654321", "", "12345678"}; };
    // One serial counts as connected and any other as unknown, which gives the command both of its
    // answers. The request is recorded in either case.
    services.disconnect = [this](const std::string& serial) {
      std::lock_guard lock(mutex_);
      lines_.push_back("disconnect " + serial);
      return serial == "12345678";
    };
    services.debug_log = [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    };
    services.settings = [this] {
      std::lock_guard lock(mutex_);
      return settings_;
    };
    // Keeps what the settings tab hands over, so a test can compare the values in memory with
    // those in the file.
    services.take_settings = [this](const TunnelSettings& settings) {
      std::lock_guard lock(mutex_);
      settings_ = settings;
    };
    services.stop = [this] {
      std::lock_guard lock(mutex_);
      lines_.push_back("stop");
    };
    services.import_buffer = [this] {
      std::lock_guard lock(mutex_);
      lines_.push_back("import buffer");
    };
    // Everything is declared before the console starts and takes requests.
    DeclareTunnelWindow(*console_, monitor_, std::move(services));
    port_ = console_->Start();
  }
  void TearDown() override {
    // The console goes first: its callbacks use this fixture and the settings file, so it must
    // stop before the folder is removed.
    console_.reset();
    std::filesystem::remove_all(folder_);
  }

  // Sends the token with every request. The console password goes along by default; passing null
  // leaves its header out, which tests the commands that do without it and the refusals of those
  // that do not.
  httplib::Result Post(const std::string& path, const json& body, const char* password = kConsolePassword) {
    httplib::Client client("127.0.0.1", port_);
    httplib::Headers headers{{platform::kConsoleTokenHeader, console_->Token()}};
    if (password) headers.emplace(platform::kConsolePasswordHeader, password);
    return client.Post(path.c_str(), headers, body.dump(), "application/json");
  }
  int GetStatus(const std::string& path) {
    httplib::Client client("127.0.0.1", port_);
    return client.Get(path.c_str())->status;
  }
  // The raw text of the settings file, for checking that a refused change left it untouched.
  std::string Content() const {
    std::stringstream text;
    text << std::ifstream(ini_).rdbuf();
    return text.str();
  }

  testing::FakeClock clock_;
  TunnelMonitor monitor_{clock_};
  std::filesystem::path folder_;
  std::filesystem::path ini_;
  platform::ScreenLog log_;
  // Guards `lines_` and `settings_`, which the callbacks change while serving requests.
  std::mutex mutex_;
  std::vector<std::string> lines_;
  TunnelSettings settings_;
  std::unique_ptr<platform::Console> console_;
  int port_ = 0;
};

// Walks the panel through no password, wrong password, unlocked and locked again, checking at each
// stage what the console gives out.
TEST_F(TunnelWindowTest, ThePanelOpensOnlyWithItsOwnPasswordAndHidesItsDataWhileLocked) {
  // No built-in password: the panel cannot be opened until one is stored.
  const auto none = Post("/api/commands/PainelLog", {{"argument", "VerPainel"}}, nullptr);
  EXPECT_EQ(none->status, 500);
  EXPECT_NE(none->body.find("Nenhuma senha do painel"), std::string::npos);
  EXPECT_FALSE(monitor_.PainelLiberado());

  // Stored while the console is running: the command reads the file on each use, so the new
  // password counts without a restart.
  platform::IniFile(ini_).WriteString(platform::kConsoleSection, kPanelPasswordKey,
                                      platform::HashConsolePassword(kPanelPassword, 1000));
  // The device list and the traffic log share one visibility check, so both answer 403 while the
  // panel is locked.
  for (const std::string path : {"/api/tables/equipamentos", "/api/log?name=trafego"}) {
    EXPECT_EQ(GetStatus(path), 403) << path;
  }
  // The console password does not open the panel.
  EXPECT_EQ(Post("/api/commands/PainelLog", {{"argument", kConsolePassword}}, nullptr)->status, 500);
  EXPECT_EQ(Post("/api/commands/Filtra", {{"argument", "12345678"}}, nullptr)->status, 500);
  // The console password is sent along here, so the refusal comes from the locked panel: 500 from
  // the command itself, not 401.
  EXPECT_EQ(Post("/api/commands/Desconectar", {{"argument", "12345678"}})->status, 500);

  // Unlocked with the panel password: the page, the sorted device list and the traffic show.
  ASSERT_EQ(Post("/api/commands/PainelLog", {{"argument", kPanelPassword}}, nullptr)->status, 200);
  EXPECT_TRUE(console_->PageShown("painel"));
  httplib::Client client("127.0.0.1", port_);
  // The empty serial sorts before the others and keeps its own row.
  EXPECT_EQ(client.Get("/api/tables/equipamentos")->body,
            R"({"columns":["Equipamentos"],"rows":[[""],["12345678"],["87654321"]]})");
  monitor_.AdicionarLogTela("12345678", "7E01");
  EXPECT_EQ(json::parse(client.Get("/api/log?name=trafego")->body)["lines"].size(), 1u);

  // The shortcut again locks at once, without asking anything.
  ASSERT_EQ(Post("/api/commands/PainelLog", {{"argument", ""}}, nullptr)->status, 200);
  // The panel was open, so the command locked it without looking at its empty argument.
  EXPECT_FALSE(monitor_.PainelLiberado());
  EXPECT_FALSE(console_->PageShown("painel"));
  EXPECT_EQ(GetStatus("/api/log?name=trafego"), 403);
  // Neither the refused disconnection nor the locking reached the recorded callbacks.
  EXPECT_TRUE(lines_.empty());
}

// Disconnecting takes two separate permissions, the open panel and the console password; the panel
// is opened first so that the password is what is missing.
TEST_F(TunnelWindowTest, ManualDisconnectionNeedsTheUnlockedPanelAndTheConsolePassword) {
  platform::IniFile(ini_).WriteString(platform::kConsoleSection, kPanelPasswordKey,
                                      platform::HashConsolePassword(kPanelPassword, 1000));
  ASSERT_EQ(Post("/api/commands/PainelLog", {{"argument", kPanelPassword}}, nullptr)->status, 200);
  EXPECT_EQ(Post("/api/commands/Desconectar", {{"argument", "12345678"}}, nullptr)->status, 401);
  // A blank serial is answered normally and returns before the debug line and the disconnect
  // callback.
  EXPECT_EQ(Post("/api/commands/Desconectar", {{"argument", ""}})->status, 200);
  EXPECT_TRUE(lines_.empty()) << "no device named: nothing happens";
  const auto done = Post("/api/commands/Desconectar", {{"argument", "12345678"}});
  EXPECT_EQ(done->status, 200);
  const auto gone = Post("/api/commands/Desconectar", {{"argument", "11111111"}});
  EXPECT_NE(gone->body.find("não está conectado"), std::string::npos);
  // The search line is written before each attempt, also for the device that turns out not to be
  // connected. The request refused with 401 left no trace.
  EXPECT_EQ(lines_, (std::vector<std::string>{"Procurando Equipamento [12345678] para desconectar",
                                               "disconnect 12345678",
                                               "Procurando Equipamento [11111111] para desconectar",
                                               "disconnect 11111111"}));
}

// Checks the settings in both directions: bad values change nothing, and good ones reach the file
// and the running settings in normalised form.
TEST_F(TunnelWindowTest, SettingsTabWritesItsKeysAndRefusesTimeOutsThatDropEveryDevice) {
  const std::string before = Content();
  // The fourth case pairs a bad port with a good delay: the whole group must be refused, not just
  // the bad field. The last one shows that a yes/no value is accepted only in the spellings the
  // check box knows.
  for (const json& values : {json{{"DeltaTimeOutPing", "0"}}, json{{"TimeOutResposta", "-1"}},
                             json{{"DelayBuffer", "-5"}}, json{{"Port", "abc"}, {"DelayBuffer", "100"}},
                             json{{"DesconectAoReceberMsgmZerada", "sim"}}}) {
    EXPECT_EQ(Post(std::string("/api/settings/") + kTunnelGroup, {{"values", values}})->status, 400) << values;
    EXPECT_EQ(Content(), before) << values;
  }
  // TimeOutResposta is left out on purpose of the request's values, so its current value is used:
  // it is read as "002" and written as 2. Leading zeros vanish the same way for the others,
  // "000740" to 740 and "015" to 15.
  const auto applied = Post(std::string("/api/settings/") + kTunnelGroup,
                            {{"values", {{"Port", "000740"}, {"DeltaTimeOutPing", "015"}, {"DelayBuffer", "250"},
                                         {"StringComandosBuffer", "5B61"}, {"DesconectAoReceberMsgmZerada", "True"}}}});
  ASSERT_EQ(applied->status, 200) << applied->body;
  const platform::IniFile ini(ini_);
  EXPECT_EQ(ini.ReadString("Configuracoes", "Port", ""), "740");
  EXPECT_EQ(ini.ReadString("Configuracoes", "DeltaTimeOutPing", ""), "15");
  EXPECT_EQ(ini.ReadString("Configuracoes", "TimeOutResposta", ""), "2");
  EXPECT_EQ(ini.ReadString("Configuracoes", "DelayBuffer", ""), "250");
  EXPECT_EQ(ini.ReadString("Configuracoes", "StringComandosBuffer", ""), "5B61");
  // The check box sends True, while the file stores the value as 1.
  EXPECT_EQ(ini.ReadString("Configuracoes", "DesconectAoReceberMsgmZerada", ""), "1");
  EXPECT_EQ(settings_.DeltaTimeOutPing, 15);
  EXPECT_EQ(settings_.DelayBuffer, 250);
  EXPECT_TRUE(settings_.DesconectAoReceberMsgmZerada);

  const auto broker = Post(std::string("/api/settings/") + kBrokerGroup,
                           {{"values", {{"Porta", "61614"}, {"NivelLog", "stWarning"}}}});
  ASSERT_EQ(broker->status, 200) << broker->body;
  EXPECT_EQ(ini.ReadString("ActiveMQ", "Porta", ""), "61614");
  EXPECT_EQ(ini.ReadString("ActiveMQ", "NivelLog", ""), "stWarning");
  // This key was not sent either. Its default derives from the settings file's name, gastrow.dat,
  // and applying the group writes it out.
  EXPECT_EQ(ini.ReadString("ActiveMQ", "Identificador", ""), "gastrow");
  // The message log level was absent too and is stored with its own default, stError, which
  // differs from the stDebug of the other level.
  EXPECT_EQ(ini.ReadString("EnvioMsg", "NivelLog", ""), "stError");
}

// Both commands exist because the fixture supplies their callbacks; the stop callback just records
// the call, so the console goes on answering afterwards.
TEST_F(TunnelWindowTest, TheTopBarStopsTheTunnelAndStartsABufferReplayWithThePassword) {
  for (const char* command : {"/api/commands/PararTunel", "/api/commands/ImportarBuffer"})
    EXPECT_EQ(Post(command, json::object(), nullptr)->status, 401) << command;
  EXPECT_EQ(Post("/api/commands/ImportarBuffer", json::object())->status, 200);
  EXPECT_EQ(Post("/api/commands/PararTunel", json::object())->status, 200);
  {
    std::lock_guard lock(mutex_);
    // The refused attempts left no entry, and the two accepted ones appear in the order they were
    // sent.
    EXPECT_EQ(lines_, (std::vector<std::string>{"import buffer", "stop"}));
  }
  // The settings tab shows the reader topic.
  httplib::Client client("127.0.0.1", port_);
  const auto pages = json::parse(client.Get("/api/pages")->body);
  EXPECT_NE(pages.dump().find("Tópico de Leitura: TunelVelmira"), std::string::npos) << pages.dump();
}

}  // namespace
}  // namespace quorvel::tunnel
