// corvane's window over HTTP: what each Apply writes and hands to the data module, what it
// refuses before writing anything, and the debug page.
#include "devicedb/console/corvane_window.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/console/console_password.h"
#include "platform/loop/main_loop.h"
#include "testing/fake_clock.h"
#include "testing/wait.h"

namespace quorvel::devicedb {
namespace {

using common::TLogLevel;
using nlohmann::json;

// Sent as it is in the request header; the console itself is given the hash of it.
constexpr const char* kPassword = "operador-7";

// Records what the window asked of the data module.
class FakeActions final : public CorvaneWindowActions {
 public:
  TLogLevel Level() override { return level; }
  // The comma keeps both steps in one statement: the value is stored, then the call's name is
  // recorded. The other setters follow the same pattern.
  void AjustarNivelLog(TLogLevel value) override { level = value, calls.push_back("AjustarNivelLog"); }
  int TimeOutTransacao() override { return timeout; }
  void SetTimeOutTransacao(int seconds) override { timeout = seconds, calls.push_back("SetTimeOutTransacao"); }
  bool Replicado() override { return replicated; }
  // Imitates a data module that acts on a change or when forced. From false, (true, false) is
  // recorded and stores true; a second (true, false) records nothing. A forced call is recorded
  // whatever the value and leaves the stored one alone.
  void AtualizarListaIgnorados(bool value, bool force) override {
    if (force || value != replicated) calls.push_back(force ? "ListaIgnorados forçada" : "ListaIgnorados");
    if (!force) replicated = value;
  }
  bool ControleGC() override { return gc; }
  void SetControleGC(bool on) override { gc = on, calls.push_back("SetControleGC"); }
  common::TConfigServidoresStomp BrokerRecord() override { return record; }
  // The level is kept apart from `level`, so a test can tell the broker's log level from the main
  // log's.
  void AplicarConexao(const common::TConfigServidoresStomp& value, TLogLevel level_value) override {
    record = value, broker_level = level_value, calls.push_back("AplicarConexao");
  }
  // Recorded before the throw, so a failed reload also leaves its trace in `calls`.
  void RecarregarListas() override {
    calls.push_back("RecarregarListas");
    if (reload_fails) throw std::runtime_error("banco fora");
  }
  bool TestarConexaoDB() override { return dbc_running; }
  bool EnvioCGDesligado() override { return cg_off; }
  // Not entered in `calls`; the debug page test reads `cg_off` itself, and its expected call list
  // holds the reload steps alone.
  void SetEnvioCGDesligado(bool off) override { cg_off = off; }
  // Runs on the loop's thread during a check while the test thread swaps the lines, hence the
  // lock. The failure is thrown before the lock is taken.
  std::vector<std::pair<std::string, std::string>> ThreadLines() override {
    if (lines_fail) throw std::runtime_error("DBClient fora");
    std::lock_guard lock(lines_mutex);
    return thread_lines;
  }
  void LogCritical(const std::exception& e, const std::string& where) override {
    critical.push_back(where + ": " + e.what());
  }

  TLogLevel level = TLogLevel::stError;
  int timeout = 10;
  bool replicated = false;
  bool gc = false;
  common::TConfigServidoresStomp record{"Tarnwell", "127.0.0.1", "Tarnwell", 61613, 300};
  TLogLevel broker_level = TLogLevel::stDebug;
  bool dbc_running = false;
  // Atomic, like `lines_fail`, because the test thread and another thread both use it.
  std::atomic<bool> cg_off{false};
  // Holds the calls in the order they came. It has no lock: the tests read or clear it after the
  // HTTP answer has arrived, when the handler's calls are done.
  std::vector<std::string> calls;
  std::vector<std::string> critical;
  std::mutex lines_mutex;
  std::vector<std::pair<std::string, std::string>> thread_lines;
  bool reload_fails = false;
  std::atomic<bool> lines_fail{false};
};

// Runs the window over real HTTP on a console of its own, with an ini file in a temporary folder
// and a `FakeActions` as the data module. Tests post as the page would, then compare the file, the
// recorded calls and what the API shows.
class CorvaneWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() / ("qv_corvane_window_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    ini_ = folder_ / "corvane.dat";
    // The time-out, the levels, the port and the identity are left out on purpose, so the tests
    // also cover what the window shows for keys the ini lacks.
    std::ofstream(ini_) << "[Configuracoes]\nReplicado=0\n[ActiveMQ]\nIP=127.0.0.1\n";
    console_ = std::make_unique<platform::Console>(
        platform::ConsoleOptions{"Tarnwell", 0, platform::HashConsolePassword(kPassword, 1000)}, log_);
    // The log callback captures the fixture, so `lines_` has to live longer than the console;
    // TearDown ends the console while the fixture is still whole.
    monitor_ = DeclareCorvaneWindow(*console_, ini_, actions_, [this](const std::string& line) { lines_.push_back(line); },
                         "Conectado desde : 17.12.26 02:00:00");
    port_ = console_->Start();
  }
  void TearDown() override {
    // The console goes first because the ini file must outlive it; removing the folder earlier
    // would take the file from under a running server.
    console_.reset();
    std::filesystem::remove_all(folder_);
  }

  // Sends the token and the password with each request, as a change needs. The result holds no
  // response when the request itself failed, so a caller has to check it before using `->` if that
  // can happen.
  httplib::Result Post(const std::string& path, const json& body) {
    httplib::Client client("127.0.0.1", port_);
    return client.Post(path.c_str(),
                       {{platform::kConsoleTokenHeader, console_->Token()}, {platform::kConsolePasswordHeader, kPassword}},
                       body.dump(), "application/json");
  }
  // Reads go without token or password: the pages, settings and status are open to a plain GET.
  json Get(const std::string& path) {
    httplib::Client client("127.0.0.1", port_);
    return json::parse(client.Get(path.c_str())->body);
  }
  // Flattens one group into a name-to-value object, so a test compares the whole group at once and
  // the order of the settings does not matter. An unknown group gives a null json, which equals no
  // object.
  json GroupValues(const std::string& group) {
    json values;
    for (const auto& g : Get("/api/settings"))
      if (g["group"] == group)
        for (const auto& s : g["settings"]) values[s["name"].get<std::string>()] = s["value"];
    return values;
  }
  // The whole file as text, so a comparison also catches added keys and moved lines that a lookup
  // by key would miss.
  std::string Content() const {
    std::stringstream text;
    text << std::ifstream(ini_).rdbuf();
    return text.str();
  }
  // Opens the file anew for each lookup, so the answer is what is on disk. The fallback text tells
  // a missing key from one written with an empty value.
  std::string Key(const char* section, const char* key) const {
    return platform::IniFile(ini_).ReadString(section, key, "(ausente)");
  }

  std::filesystem::path folder_;
  std::filesystem::path ini_;
  platform::ScreenLog log_;
  std::shared_ptr<FakeActions> actions_ = std::make_shared<FakeActions>();
  std::vector<std::string> lines_;
  std::unique_ptr<platform::Console> console_;
  std::shared_ptr<ThreadMonitor> monitor_;
  int port_ = 0;
};

TEST_F(CorvaneWindowTest, SettingsApplyWritesTheWindowsKeysAndHandsThemOver) {
  // The ini names neither level nor time-out, and the page shows the values the fake holds:
  // `stError` as "  Error" and 10.
  EXPECT_EQ(GroupValues(kSettingsGroup),
            json({{"Level", "  Error"}, {"TimeOutTransacao", "10"}, {"Replicado", "False"}, {"ControleGC", "False"}}));
  // The level carries the list's two leading spaces and the time-out has blanks around it; the
  // file must end up with "stWarning" and "45", and the booleans become "1".
  const auto applied = Post(std::string("/api/settings/") + kSettingsGroup,
                            {{"values", {{"Level", "  Warning"}, {"TimeOutTransacao", " 45 "}, {"Replicado", "True"},
                                         {"ControleGC", "True"}}}});
  ASSERT_EQ(applied->status, 200) << applied->body;
  EXPECT_EQ(Key("Log", "Level"), "stWarning");
  EXPECT_EQ(Key("Configuracoes", "TimeOutTransacao"), "45");
  EXPECT_EQ(Key("Configuracoes", "Replicado"), "1");
  EXPECT_EQ(Key("Configuracoes", "ControleGC"), "1");
  // This key is not among the posted values: the settings Apply writes it along with its own.
  EXPECT_EQ(Key("ComandosBaixa", "Minutos"), "5");
  // Compares the order too: level, time-out, ignored list, clean-up. The ignored list appears
  // because `Replicado` went from false to true.
  EXPECT_EQ(actions_->calls, (std::vector<std::string>{"AjustarNivelLog", "SetTimeOutTransacao", "ListaIgnorados",
                                                        "SetControleGC"}));
  EXPECT_EQ(actions_->level, TLogLevel::stWarning);
  EXPECT_EQ(GroupValues(kSettingsGroup),
            json({{"Level", "  Warning"}, {"TimeOutTransacao", "45"}, {"Replicado", "True"}, {"ControleGC", "True"}}));

  // Applying again with "Replicado" unchanged sends no ignored list.
  actions_->calls.clear();
  // Posts the level alone, this time without the leading spaces. Values left out keep their
  // current state, so the fake would record an ignored list only if the window handed over
  // something other than true.
  ASSERT_EQ(Post(std::string("/api/settings/") + kSettingsGroup, {{"values", {{"Level", "Debug"}}}})->status, 200);
  EXPECT_EQ(Key("Log", "Level"), "stDebug");
  EXPECT_EQ(std::count(actions_->calls.begin(), actions_->calls.end(), "ListaIgnorados"), 0);
}

// Several cases pair a good value with a bad one. A window that wrote keys while still checking
// would save the good one, and the file comparison would show it.
TEST_F(CorvaneWindowTest, ABadValueIsRefusedBeforeAnyKeyIsWritten) {
  struct Case {
    const char* group;
    json values;
  };
  // The time-outs 2 and 91 are both refused, so the accepted range lies within 3 to 90. The port
  // "6l613" has a letter l in it, 0 is no usable port and 70000 is above 65535, the highest a TCP
  // port can be. Blank text counts as missing for the address and the identity.
  const Case cases[] = {
      {kSettingsGroup, {{"TimeOutTransacao", "abc"}, {"Level", "Warning"}}},
      {kSettingsGroup, {{"TimeOutTransacao", "2"}}},
      {kSettingsGroup, {{"TimeOutTransacao", "91"}}},
      {kSettingsGroup, {{"Level", "Fatal"}}},
      {kSettingsGroup, {{"Level", "Warning"}, {"Replicado", "talvez"}}},
      {kConnectionGroup, {{"IP", "10.1.1.1"}, {"Identificador", "Outro"}, {"Porta", "6l613"}}},
      {kConnectionGroup, {{"IP", "10.1.1.1"}, {"Porta", "0"}}},
      {kConnectionGroup, {{"IP", "10.1.1.1"}, {"Porta", "70000"}}},
      {kConnectionGroup, {{"IP", "  "}}},
      {kConnectionGroup, {{"IP", "10.1.1.1"}, {"Identificador", " "}}},
  };
  const std::string before = Content();
  for (const auto& c : cases) {
    const auto refused = Post(std::string("/api/settings/") + c.group, {{"values", c.values}});
    // Without a response the next line would dereference an empty result, so the test stops here.
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400) << c.values.dump();
    EXPECT_EQ(Content(), before) << c.values.dump();
  }
  // Checked once after all cases: no refused Apply may have reached the data module either.
  EXPECT_TRUE(actions_->calls.empty());
  EXPECT_EQ(actions_->record.Ip, "127.0.0.1");
}

TEST_F(CorvaneWindowTest, ConnectionApplyKeepsTheServersOwnNameWhenTheIniHasNone) {
  EXPECT_EQ(GroupValues(kConnectionGroup),
            json({{"IP", "127.0.0.1"}, {"Porta", "61613"}, {"Identificador", "Tarnwell"}, {"LogLevel", "stDebug"}}));
  // Posts two of the four values. The address comes from what the window already has, and the
  // identity, which the ini lacks, is written as "Tarnwell".
  const auto applied = Post(std::string("/api/settings/") + kConnectionGroup,
                            {{"values", {{"Porta", "61614"}, {"LogLevel", "stWarning"}}}});
  ASSERT_EQ(applied->status, 200) << applied->body;
  EXPECT_EQ(Key("ActiveMQ", "IP"), "127.0.0.1");
  EXPECT_EQ(Key("ActiveMQ", "Porta"), "61614");
  EXPECT_EQ(Key("ActiveMQ", "Identificador"), "Tarnwell");
  EXPECT_EQ(Key("ActiveMQ", "LogLevel"), "stWarning");
  // The level posted here belongs to the broker and goes under `ActiveMQ`; the main log's level
  // has its own key and is not created.
  EXPECT_EQ(Key("Log", "Level"), "(ausente)") << "the connection Apply writes only its own keys";
  EXPECT_EQ(actions_->calls, std::vector<std::string>{"AplicarConexao"});
  // Only the port differs from the record the fake started with, so the fields the page does not
  // offer must be carried over and not reset.
  EXPECT_EQ(actions_->record, (common::TConfigServidoresStomp{"Tarnwell", "127.0.0.1", "Tarnwell", 61614, 300}));
  EXPECT_EQ(actions_->broker_level, TLogLevel::stWarning);
}

TEST_F(CorvaneWindowTest, CommandsAndTheHiddenDebugPage) {
  // Asks the server each time, so the list reflects the pages visible at that moment, in tab
  // order.
  auto pages = [&] {
    std::vector<std::string> ids;
    for (const auto& page : Get("/api/pages")) ids.push_back(page["id"]);
    return ids;
  };
  EXPECT_EQ(pages(), (std::vector<std::string>{"log", "configuracoes", "conexoes"}));
  // The same command shows and hides the page; the second post further down takes it away again.
  ASSERT_EQ(Post("/api/commands/ModoDebug", json::object())->status, 200);
  EXPECT_EQ(pages().back(), kDebugPage);
  ASSERT_EQ(Post("/api/commands/EnvioCG", {{"argument", "True"}})->status, 200);
  EXPECT_TRUE(actions_->cg_off);
  // An argument that is neither value fails the command and must leave the switch as it was.
  // Commands answer a failure with 500, while a refused setting gets 400.
  EXPECT_EQ(Post("/api/commands/EnvioCG", {{"argument", "talvez"}})->status, 500);
  EXPECT_TRUE(actions_->cg_off);
  // Hiding the page unticks "Envio de CG": no option stays on unseen.
  ASSERT_EQ(Post("/api/commands/ModoDebug", json::object())->status, 200);
  EXPECT_EQ(pages().size(), 3u);
  EXPECT_FALSE(actions_->cg_off);

  // The fake says the worker is not running, and the answer has to name that worker so the
  // operator knows what is missing.
  const auto no_worker = Post("/api/commands/DBC", json::object());
  EXPECT_EQ(no_worker->status, 500);
  EXPECT_NE(no_worker->body.find("thrProcessarCMD_DBC"), std::string::npos);
  actions_->dbc_running = true;
  EXPECT_EQ(Post("/api/commands/DBC", json::object())->status, 200);

  ASSERT_EQ(Post("/api/commands/RecarregarListas", json::object())->status, 200);
  // The forced form matters: `Replicado` has not changed, so an unforced call would have left no
  // entry. `ModoDebug`, `EnvioCG` and `DBC` add nothing to this list.
  EXPECT_EQ(actions_->calls, (std::vector<std::string>{"RecarregarListas", "ListaIgnorados forçada"}));
  EXPECT_EQ(lines_, std::vector<std::string>{"Botão RECARREGAR LISTAS foi pressionado"});
  // A failure is a critical error naming the step.
  actions_->reload_fails = true;
  // The entry joins the step's name and the exception's text, so the log shows which part of the
  // reload failed.
  EXPECT_EQ(Post("/api/commands/RecarregarListas", json::object())->status, 500);
  EXPECT_EQ(actions_->critical, std::vector<std::string>{"btnRecarregarListas -> AtualizarVeiculos: banco fora"});
}

// Follows the timer on a fake clock, always stepping to one millisecond before a firing and then
// onto it. The firings fall at 10000, 20100, 23130, 26160, 29190, 34240, 39290 and 49390 ms, and
// the stamps in the status prove which of them made a check.
TEST_F(CorvaneWindowTest, TheMonitorTimerChecksEveryPeriodWhileOnAndColoursBusyWorkers) {
  using std::chrono::milliseconds;
  // Reads the label as the page gets it, with the colour added in brackets after the text:
  // "(verde)", "(amarelo)" or nothing when plain.
  auto status = [&](const std::string& name) {
    const json answer = Get("/api/status");
    for (const auto& v : answer["values"])
      if (v["name"] == name) return v["value"].get<std::string>();
    return std::string("(ausente)");
  };
  auto set_lines = [&](std::vector<std::pair<std::string, std::string>> lines) {
    std::lock_guard lock(actions_->lines_mutex);
    actions_->thread_lines = std::move(lines);
  };
  quorvel::testing::FakeClock clock;
  platform::MainLoop loop(clock);
  std::atomic<int> errors{0};
  loop.SetErrorHandler([&](const std::exception*) { ++errors; });
  const auto start = clock.SteadyNow();
  // Every firing reads the reader's statistics once; a check shows the milliseconds since the
  // start, so each one says when it came.
  std::atomic<int> firings{0};
  CreateThreadMonitorTimer(
      loop, *console_, actions_, monitor_, [&] { return fmt::format("[{:03}] 00h 00m 01s 000ms", ++firings); },
      [&] { return std::to_string((clock.SteadyNow() - start) / milliseconds(1)); });
  loop.Start();
  // The loop has to be waiting on the fake clock before the time moves, or the first step would
  // race with the loop's start.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  int fired = 0;
  // Moves the clock by `ms`; `fires` says whether the timer is due at the end of it.
  auto advance = [&](int ms, bool fires) {
    // Waits until the expected count is reached, lets the firing end with an empty task, and only
    // then compares for equality. The wait alone would accept one firing too many.
    clock.Advance(milliseconds(ms));
    fired += fires ? 1 : 0;
    loop.RunAndWait([] {});
    loop.RunAndWait([] {});
    EXPECT_TRUE(quorvel::testing::WaitUntil([&] { return firings >= fired; })) << "at +" << ms;
    loop.RunAndWait([] {});  // the firing under way ends
    EXPECT_EQ(firings, fired) << "at +" << ms;
  };
  // Set before the first firing although the monitor is off: if that firing checked anyway, these
  // lines would show up in the status.
  set_lines({{"Comandos DBC", "TProcessarCMD_DBC.DBC.....: 000 [X]; 004 [W]"},
             {"Alarmes V2", "TProcessarAlarmes_V2.....: 000 [X]; 000 [W]"}});

  // Off: the first firing, 10,000 ms after creation, shows only the reader's statistics.
  advance(9999, false);
  EXPECT_EQ(status("Leitor ActiveMQ"), "[000] 00h 00m 00s 000ms");
  advance(1, true);
  EXPECT_EQ(status("Leitor ActiveMQ"), "[001] 00h 00m 01s 000ms");
  EXPECT_EQ(status("Última Verificação"), "Sem Informação");
  EXPECT_EQ(status("Comandos DBC"), "Sem Informação Comandos DBC");

  const auto toggled = Post("/api/commands/VerificarThreads", json::object());
  ASSERT_EQ(toggled->status, 200);
  EXPECT_NE(toggled->body.find("Parar Verificação"), std::string::npos);
  // 3 gives an interval of 3 x 1010 = 3030 ms. The 61 that follows is refused and must not replace
  // it, which the later steps confirm.
  ASSERT_EQ(Post("/api/commands/PeriodoThreads", {{"argument", "3"}})->status, 200);
  EXPECT_EQ(Post("/api/commands/PeriodoThreads", {{"argument", "61"}})->status, 500);
  // The switch waits for the firing already due (10,100 ms while off); from then on every 3030 ms.
  advance(10099, false);
  EXPECT_EQ(status("Última Verificação"), "Sem Informação");
  advance(1, true);
  // 10000 + 10100: the switch was turned on in between, but the firing already due kept its time.
  EXPECT_EQ(status("Última Verificação"), "Última Verificação: 20100");
  EXPECT_EQ(status("Comandos DBC"), "TProcessarCMD_DBC.DBC.....: 000 [X]; 004 [W] (verde)");
  // A line with both counts at 0 is copied without a colour; the next label got no line at all and
  // keeps its initial text.
  EXPECT_EQ(status("Alarmes V2"), "TProcessarAlarmes_V2.....: 000 [X]; 000 [W]");
  EXPECT_EQ(status("Histórico"), "Sem Informação Histórico");

  // Idle from now on: green, then yellow one period later, then plain.
  set_lines({{"Comandos DBC", "TProcessarCMD_DBC.DBC.....: 000 [X]; 000 [W]"}});
  advance(3029, false);
  EXPECT_EQ(status("Última Verificação"), "Última Verificação: 20100");
  EXPECT_EQ(status("Comandos DBC"), "TProcessarCMD_DBC.DBC.....: 000 [X]; 004 [W] (verde)");
  advance(1, true);
  EXPECT_EQ(status("Última Verificação"), "Última Verificação: 23130");
  EXPECT_EQ(status("Comandos DBC"), "TProcessarCMD_DBC.DBC.....: 000 [X]; 000 [W] (amarelo)");
  advance(3030, true);
  EXPECT_EQ(status("Comandos DBC"), "TProcessarCMD_DBC.DBC.....: 000 [X]; 000 [W]");

  // A period that is not a number counts as 5, from the next firing on; a failed check keeps the
  // timer going.
  ASSERT_EQ(Post("/api/commands/PeriodoThreads", {{"argument", "x"}})->status, 200);
  actions_->lines_fail = true;
  // Due at 26160 + 3030 = 29190, as the new period is not read until this firing ends. The check
  // throws, so the error handler counts one and the last-check text stays at 26160.
  advance(3030, true);
  EXPECT_EQ(errors, 1);
  actions_->lines_fail = false;
  // "x" counts as 5, so the next firing comes 5 x 1010 = 5050 ms after the failed one, at 34240.
  advance(5049, false);
  EXPECT_EQ(status("Última Verificação"), "Última Verificação: 26160");
  advance(1, true);
  EXPECT_EQ(status("Última Verificação"), "Última Verificação: 34240");

  // Off again: the firings go on every 10,100 ms without checking.
  ASSERT_EQ(Post("/api/commands/VerificarThreads", json::object())->status, 200);
  EXPECT_EQ(status("Verificar Threads"), "Verificar Threads");
  // Still the interval set while the monitor was on; the 10100 ms of the off state start after
  // this firing.
  advance(5050, true);
  EXPECT_EQ(monitor_->Interval(), milliseconds(10100));
  advance(10099, false);
  advance(1, true);
  EXPECT_EQ(status("Última Verificação"), "Última Verificação: 34240");
  // The timer's callbacks use `firings` and other locals declared after the loop, which are
  // destroyed before it, so the loop must stop first.
  loop.Stop();
}

// The negative count parses as -1 and is not above 0. The text without ':' or ';' has no counts to
// read. In the last case "abc" counts as 0 and the 2 after ';' decides.
TEST(ThreadAtivaTest, EitherCountAboveZeroShowsWork) {
  const std::pair<const char*, bool> cases[] = {
      {"TProcessarAlarmes........: 001 [X]; 000 [W]", true},
      {"TProcessarAlarmes........: 000 [X]; 120 [W]", true},
      {"TProcessarAlarmes........: 000 [X]; 000 [W]", false},
      {"TProcessarAlarmes........: -01 [X]; 000 [W]", false},
      {"Sem Informação Alarmes V2", false},
      {"x: abc [X]; 2 [W]", true},
  };
  for (const auto& [line, busy] : cases) EXPECT_EQ(ThreadAtiva(line), busy) << line;
}

}  // namespace
}  // namespace quorvel::devicedb
