/*
 * Drives a running console over HTTP the way its page and scripts do, and checks status codes,
 * JSON bodies and whether the program's callbacks ran. The fixture registers a settings group and
 * two commands whose callbacks count their calls, so a refused request can be shown to have had no
 * effect. Tests register what they need, start the console on a free port and then send requests.
 * Reads need no token, while changes need the run's token and, unless a command is unguarded, the
 * console password.
 */
#include "platform/console/console.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/console/console_password.h"

namespace quorvel::platform {
namespace {

using nlohmann::json;

constexpr const char* kPassword = "operador-7";

// A console with one settings group and two commands, as a program would register them.
class ConsoleTest : public ::testing::Test {
 protected:
  // Returns the console not yet started, so a test can still add logs, tables or pages. Port 0
  // lets the system pick a free port, which Start returns. The callbacks capture the fixture, so
  // the console must not outlive it; each test holds it in a local variable.
  std::unique_ptr<Console> MakeConsole(const std::string& password_hash) {
    auto console = std::make_unique<Console>(ConsoleOptions{"Tarnwell - Versão 1.0.0.0", 0, password_hash}, log_);
    // Read before Start: the token exists as soon as the console is built, and Post sends this
    // copy.
    token_ = console->Token();
    console->SetStatus("Conectado desde", "17.12.26 02:00:00");
    console->SetStatus("Leitor", "[000] 00h 00m 00s 000ms");
    console->AddSettingsGroup(ConsoleSettingsGroup{
        "Configurações",
        {{"Level", "Log", {"stError", "stDebug", "stWarning"}}, {"TimeOutTransacao", "TimeOutTransação (s)", {}}},
        [this] { return settings_; },
        [this](const std::map<std::string, std::string>& values) -> std::string {
          // Counted before the value is checked, so even an apply that refuses is seen; zero means
          // the console never called it.
          ++applies_;
          // A non-empty return is the refusal text. It comes before the loop, so a request that
          // mixes a good value with this bad one stores neither.
          if (values.count("TimeOutTransacao") && values.at("TimeOutTransacao") == "x") return "Not a number";
          for (const auto& [name, value] : values) settings_[name] = value;
          return "";
        }});
    console->AddCommand({"RecarregarListas", "Recarregar listas", false, [this](const std::string&) {
                           ++runs_;
                           return std::string("Listas recarregadas");
                         }});
    console->AddCommand({"Desconectar", "Desconectar equipamento", true, [this](const std::string& serial) -> std::string {
                           ++runs_;
                           // Tests the path where a command fails by exception; the text must
                           // reach the caller as the reply's error.
                           if (serial.empty()) throw std::runtime_error("Sem equipamento");
                           return "Desconectado " + serial;
                         }});
    return console;
  }

  // A post as the console's page sends it: with the run's token.
  httplib::Result Post(int port, const std::string& path, const json& body, const char* password) const {
    httplib::Client client("127.0.0.1", port);
    httplib::Headers headers{{kConsoleTokenHeader, token_}};
    // Null leaves the header out, while "" sends it empty; the tests try both because the console
    // must refuse both.
    if (password != nullptr) headers.emplace(kConsolePasswordHeader, password);
    return client.Post(path.c_str(), headers, body.dump(), "application/json");
  }

  static json Get(int port, const std::string& path) {
    httplib::Client client("127.0.0.1", port);
    auto result = client.Get(path.c_str());
    // A failed connection or any status but 200 becomes a null json, so this suits only reads
    // expected to succeed. Tests of refused reads use the client directly to see the status.
    if (!result || result->status != 200) return json();
    return json::parse(result->body);
  }

  // Small on purpose for the log test, where seven lines must push out the first two.
  ScreenLog log_{5};
  std::string token_;
  std::map<std::string, std::string> settings_{{"Level", "stDebug"}, {"TimeOutTransacao", "10"}};
  // Atomic because the callbacks run while the console serves a request, not on the test's own
  // thread.
  std::atomic<int> applies_{0};
  std::atomic<int> runs_{0};
};

TEST_F(ConsoleTest, WithoutAPasswordTheConsoleOnlyShows) {
  auto console = MakeConsole("");
  const int port = console->Start();
  ASSERT_GT(port, 0);
  EXPECT_EQ(console->Port(), port);

  const auto status = Get(port, "/api/status");
  EXPECT_EQ(status["title"], "Tarnwell - Versão 1.0.0.0");
  EXPECT_EQ(status["password_set"], false);
  EXPECT_EQ(status["values"][0]["name"], "Conectado desde");
  EXPECT_EQ(status["values"][1]["value"], "[000] 00h 00m 00s 000ms");
  const auto settings = Get(port, "/api/settings");
  EXPECT_EQ(settings[0]["settings"][0]["value"], "stDebug");
  EXPECT_EQ(settings[0]["settings"][0]["choices"].size(), 3u);

  // With no hash set no password can be right, not even the one other tests use, and the answer is
  // 403. A wrong password on a console that has one gives 401 instead.
  for (const char* password : {static_cast<const char*>(nullptr), "", kPassword}) {
    const auto changed = Post(port, "/api/settings/Configurações", {{"values", {{"Level", "stError"}}}}, password);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->status, 403);
    EXPECT_NE(json::parse(changed->body)["error"].get<std::string>().find("No console password is set"),
              std::string::npos);
    const auto command = Post(port, "/api/commands/RecarregarListas", json::object(), password);
    EXPECT_EQ(command->status, 403);
  }
  EXPECT_EQ(applies_, 0);
  EXPECT_EQ(runs_, 0);
}

TEST_F(ConsoleTest, ChangesNeedTheRightPasswordEveryTime) {
  auto console = MakeConsole(HashConsolePassword(kPassword, 1000));
  const int port = console->Start();
  const json change = {{"values", {{"Level", "stWarning"}}}};

  // Covers a missing header, an empty one, a near miss and a difference in case only. The token is
  // right in each post, so the 401 comes from the password alone.
  for (const char* wrong : {static_cast<const char*>(nullptr), "", "operador-8", "OPERADOR-7"}) {
    const auto refused = Post(port, "/api/settings/Configurações", change, wrong);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401) << (wrong ? wrong : "(no header)");
    EXPECT_EQ(Post(port, "/api/commands/RecarregarListas", json::object(), wrong)->status, 401);
  }
  EXPECT_EQ(applies_, 0);
  EXPECT_EQ(runs_, 0);

  const auto accepted = Post(port, "/api/settings/Configurações", change, kPassword);
  EXPECT_EQ(accepted->status, 200);
  // Checked in the fixture's own map and then through the API, so the console is shown to read
  // settings afresh rather than serve the values it started with.
  EXPECT_EQ(settings_["Level"], "stWarning");
  EXPECT_EQ(Get(port, "/api/settings")[0]["settings"][0]["value"], "stWarning");
  EXPECT_EQ(Get(port, "/api/status")["password_set"], true);

  // The apply's own refusal reaches the operator; nothing it did not accept is kept.
  const auto rejected = Post(port, "/api/settings/Configurações", {{"values", {{"TimeOutTransacao", "x"}}}}, kPassword);
  EXPECT_EQ(rejected->status, 400);
  EXPECT_EQ(json::parse(rejected->body)["error"], "Not a number");
  EXPECT_EQ(settings_["TimeOutTransacao"], "10");
}

TEST_F(ConsoleTest, MalformedOrUnknownChangesAreRefusedBeforeApplying) {
  auto console = MakeConsole(HashConsolePassword(kPassword, 1000));
  const int port = console->Start();
  struct Case {
    std::string path;
    std::string body;
    int status;
  };
  // Password and token are right for each case, so the status is caused by the path or body alone:
  // 404 for a group or command that does not exist, 400 for a body that is not JSON, lacks
  // "values", names a setting outside the group or holds a number where text is needed.
  const Case cases[] = {
      {"/api/settings/Configurações", R"({"values": {"Senha": "x"}})", 400},  // not in the group
      {"/api/settings/Configurações", R"({"values": {"Level": 3}})", 400},
      {"/api/settings/Configurações", R"({"Level": "stError"})", 400},
      {"/api/settings/Configurações", "not json", 400},
      {"/api/settings/Conexões", R"({"values": {}})", 404},
      {"/api/commands/Apagar", "{}", 404},
      {"/api/commands/Desconectar", R"({"argument": 12345678})", 400},
  };
  httplib::Client client("127.0.0.1", port);
  for (const auto& c : cases) {
    const auto result = client.Post(c.path.c_str(), {{kConsolePasswordHeader, kPassword}, {kConsoleTokenHeader, token_}},
                                    c.body, "application/json");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status) << c.path << " " << c.body;
  }
  // The 102400 bytes are not JSON either, so getting 413 rather than 400 shows that the size is
  // checked before the body is parsed.
  const auto too_big = client.Post("/api/commands/Desconectar", {{kConsolePasswordHeader, kPassword}, {kConsoleTokenHeader, token_}},
                                   std::string(100 * 1024, 'x'), "application/json");
  ASSERT_TRUE(too_big);
  EXPECT_EQ(too_big->status, 413);
  // Counts over all the requests above: a single callback run by any of them would show here.
  EXPECT_EQ(applies_, 0);
  EXPECT_EQ(runs_, 0);
}

TEST_F(ConsoleTest, CommandsRunWithTheirArgumentAndReportFailures) {
  auto console = MakeConsole(HashConsolePassword(kPassword, 1000));
  const int port = console->Start();
  const auto commands = Get(port, "/api/commands");
  ASSERT_EQ(commands.size(), 2u);
  // Commands are listed in the order they were added, so index 1 is Desconectar, the one that
  // takes an argument.
  EXPECT_EQ(commands[1]["argument"], true);

  auto done = Post(port, "/api/commands/Desconectar", {{"argument", "12345678"}}, kPassword);
  EXPECT_EQ(done->status, 200);
  EXPECT_EQ(json::parse(done->body)["message"], "Desconectado 12345678");
  // A body without "argument" is not malformed: the command runs with an empty string and its own
  // exception gives the 500. A number as argument, by contrast, is refused with 400 before the
  // command runs.
  auto failed = Post(port, "/api/commands/Desconectar", json::object(), kPassword);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(json::parse(failed->body)["error"], "Sem equipamento");
  EXPECT_EQ(Post(port, "/api/commands/RecarregarListas", json::object(), kPassword)->status, 200);
  // Two successes and one failure: the counter goes up before the throw, so the failed run counts
  // too.
  EXPECT_EQ(runs_, 3);
}

TEST_F(ConsoleTest, LogLinesAreServedSinceAnIndex) {
  // Declared before the console so that it is destroyed after it; the console serves lines added
  // here later, so it works on this object and not on a copy.
  ScreenLog traffic(300);
  auto console = MakeConsole(HashConsolePassword(kPassword, 1000));
  console->AddLog("trafego", traffic, true);
  const int port = console->Start();
  // Seven lines get numbers 0 to 6 in a log that holds five, so 0 and 1 are gone: next is 7 and
  // first is 7 - 5 = 2.
  for (int i = 0; i < 7; ++i) log_.Add("linha " + std::to_string(i));
  traffic.Add("12:00:00:000 - 7E0102");

  const auto all = Get(port, "/api/log");
  EXPECT_EQ(all["first"], 2);  // five kept
  EXPECT_EQ(all["next"], 7);
  EXPECT_EQ(all["lines"].front(), "linha 2");
  const auto tail = Get(port, "/api/log?name=main&since=5");
  EXPECT_EQ(tail["lines"], json({"linha 5", "linha 6"}));
  // A poll that is already up to date asks for number 7, the next to be given, and gets an empty
  // list with status 200, not an error.
  EXPECT_TRUE(Get(port, "/api/log?since=7")["lines"].empty());

  httplib::Client client("127.0.0.1", port);
  EXPECT_EQ(client.Get("/api/log?since=abc")->status, 400);
  EXPECT_EQ(client.Get("/api/log?name=nenhum")->status, 404);
  // This log was added with its last argument true, which puts it behind the console password: 401
  // without it, 200 with it. No token is sent in either case, as reading changes nothing.
  EXPECT_EQ(client.Get("/api/log?name=trafego")->status, 401);
  const auto protected_log = client.Get("/api/log?name=trafego", {{kConsolePasswordHeader, kPassword}});
  EXPECT_EQ(protected_log->status, 200);
  EXPECT_EQ(json::parse(protected_log->body)["lines"][0], "12:00:00:000 - 7E0102");
}

TEST_F(ConsoleTest, PageIsSelfContained) {
  auto console = MakeConsole("");
  const int port = console->Start();
  httplib::Client client("127.0.0.1", port);
  const auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("/api/log?name="), std::string::npos);
  // Fragments that would make the browser load something from another host; the page has to work
  // on a machine with no network.
  for (const char* outside : {"src=\"http", "href=\"http", "//cdn", "@import"}) {
    EXPECT_EQ(page->body.find(outside), std::string::npos) << outside;
  }
  EXPECT_EQ(page->body.find("innerHTML"), std::string::npos) << "program text must not become markup";
}

TEST_F(ConsoleTest, ChangesFromAnotherSiteAreRefusedWithTheRightPassword) {
  auto console = MakeConsole(HashConsolePassword(kPassword, 1000));
  const int port = console->Start();
  httplib::Client client("127.0.0.1", port);
  const std::string body = R"({"values": {"Level": "stWarning"}})";
  struct Case {
    const char* what;
    httplib::Headers headers;
  };
  // Each case carries the right password and differs in one thing. The wrong token has the right
  // length and the short one is the real token less its first character, so neither length nor a
  // matching part is enough. The last case has the real token and fails on its Origin header
  // alone.
  const Case cases[] = {
      {"no token", {{kConsolePasswordHeader, kPassword}}},
      {"wrong token", {{kConsolePasswordHeader, kPassword}, {kConsoleTokenHeader, std::string(token_.size(), '0')}}},
      {"short token", {{kConsolePasswordHeader, kPassword}, {kConsoleTokenHeader, token_.substr(1)}}},
      {"other site", {{kConsolePasswordHeader, kPassword}, {kConsoleTokenHeader, token_}, {"Origin", "http://evil.example"}}},
  };
  for (const auto& c : cases) {
    // All three kinds of post are tried, as each changes something and must make the same check.
    EXPECT_EQ(client.Post("/api/settings/Configurações", c.headers, body, "application/json")->status, 403) << c.what;
    EXPECT_EQ(client.Post("/api/commands/RecarregarListas", c.headers, "{}", "application/json")->status, 403) << c.what;
    EXPECT_EQ(client.Post("/api/password", c.headers, R"({"password": "outra-senha"})", "application/json")->status, 403)
        << c.what;
  }
  EXPECT_EQ(applies_, 0);
  EXPECT_EQ(runs_, 0);

  // The token reaches only the page (and the token file), and each console has its own.
  EXPECT_NE(client.Get("/")->body.find(token_), std::string::npos);
  // Status can be read without a token or password, so it must not give the token away.
  EXPECT_EQ(client.Get("/api/status")->body.find(token_), std::string::npos);
  // This console is never started; its token is made at construction and differs from the
  // fixture's.
  EXPECT_NE(Console(ConsoleOptions{"x", 0, ""}, log_).Token(), token_);
  // An Origin header is not refused as such: one that names the console's own address and port
  // passes.
  const auto same_origin = client.Post(
      "/api/settings/Configurações",
      {{kConsolePasswordHeader, kPassword}, {kConsoleTokenHeader, token_}, {"Origin", "http://127.0.0.1:" + std::to_string(port)}},
      body, "application/json");
  EXPECT_EQ(same_origin->status, 200);
}

TEST_F(ConsoleTest, APasswordStoredOrChangedWhileRunningCountsAtOnce) {
  // The two callbacks run while requests are served and share the stored hash with this test's
  // thread, so each access takes the lock. Both are declared before the console, which uses them
  // until it is destroyed.
  std::mutex mutex;
  std::string stored;  // what the ini file holds
  auto read = [&] {
    std::lock_guard lock(mutex);
    return stored;
  };
  // The fixed hash stays empty throughout; the password in force comes from the read callback,
  // which the console has to call again for each check.
  ConsoleOptions options{"x", 0, ""};
  options.read_password_hash = read;
  options.store_password_hash = [&](const std::string& hash) {
    std::lock_guard lock(mutex);
    stored = hash;
    return true;
  };
  Console console(options, log_);
  token_ = console.Token();
  console.AddCommand({"RecarregarListas", "Recarregar", false, [this](const std::string&) {
                        ++runs_;
                        return std::string("ok");
                      }});
  const int port = console.Start();
  // The stored hash is still empty, so this is 403 for no password set, not 401 for a wrong one.
  EXPECT_EQ(Post(port, "/api/commands/RecarregarListas", json::object(), kPassword)->status, 403);
  EXPECT_EQ(Get(port, "/api/status")["password_set"], false);

  {
    std::lock_guard lock(mutex);
    stored = HashConsolePassword(kPassword, 1000);  // as qv-console-password writes it
  }
  EXPECT_EQ(Get(port, "/api/status")["password_set"], true);
  EXPECT_EQ(Post(port, "/api/commands/RecarregarListas", json::object(), kPassword)->status, 200);

  // The current password is right here, so the 400 is about the new one, which has only five
  // characters. The next post has an acceptable new password but a wrong current one, hence 401.
  EXPECT_EQ(Post(port, "/api/password", {{"password", "curta"}}, kPassword)->status, 400);
  EXPECT_EQ(Post(port, "/api/password", {{"password", "nova-senha-9"}}, "errada-123")->status, 401);
  const auto changed = Post(port, "/api/password", {{"password", "nova-senha-9"}}, kPassword);
  ASSERT_EQ(changed->status, 200);
  // The new password must not be echoed in the reply.
  EXPECT_EQ(changed->body.find("nova-senha-9"), std::string::npos);
  EXPECT_EQ(read().find("nova-senha-9"), std::string::npos) << "stored in clear";
  EXPECT_TRUE(VerifyConsolePassword(read(), "nova-senha-9"));
  // The old password fails on the very next request, with no restart, and the new one works.
  EXPECT_EQ(Post(port, "/api/commands/RecarregarListas", json::object(), kPassword)->status, 401);
  EXPECT_EQ(Post(port, "/api/commands/RecarregarListas", json::object(), "nova-senha-9")->status, 200);
  // One run with the old password before the change and one with the new password after it; the
  // refused posts add none.
  EXPECT_EQ(runs_, 2);
}

TEST_F(ConsoleTest, PagesTablesAndLocksAsTheProgramDeclares) {
  // The lock is the program's own state: the command sets it and the log and table predicates read
  // it during requests, so it is atomic and declared before the console that uses it.
  std::atomic<bool> unlocked{false};
  ScreenLog traffic(300);
  auto console = MakeConsole("");
  // A predicate in place of the true used for a password-protected log: access is decided by the
  // program at each request, and a locked log answers 403 instead of 401.
  console->AddLog("trafego", traffic, [&] { return unlocked.load(); });
  console->AddTable({"equipamentos", {"Serial"}, [] {
                       return std::vector<std::vector<std::string>>{{"12345678"}, {""}};
                     }, [&] { return unlocked.load(); }});
  ConsoleCommand unlock{"Desbloquear", "Desbloquear painel", true, [&](const std::string& word) -> std::string {
                          // The command does its own check and reports a wrong word by throwing,
                          // so that post ends in 500 and the lock stays as it was.
                          if (word != "certa") throw std::runtime_error("Senha errada");
                          unlocked = true;
                          return "Painel liberado";
                        }};
  unlock.guarded = false;
  unlock.secret_argument = true;
  unlock.shortcut = "Ctrl+Alt+P";
  console->AddCommand(unlock);
  console->AddPage({"log", "Log", {{ConsoleControl::Kind::kLog, "main"}}});
  // The final true makes the page start hidden: it is missing from /api/pages until ShowPage turns
  // it on.
  console->AddPage({"debug", "Modo Debug", {{ConsoleControl::Kind::kStatus, "", {"Leitor"}}}, true});
  const int port = console->Start();

  // Fetched over HTTP each time, so the checks see what a browser would get after ShowPage, and in
  // which order.
  auto page_ids = [&] {
    std::vector<std::string> ids;
    for (const auto& page : Get(port, "/api/pages")) ids.push_back(page["id"]);
    return ids;
  };
  EXPECT_EQ(page_ids(), std::vector<std::string>{"log"});
  EXPECT_FALSE(console->PageShown("debug"));
  EXPECT_TRUE(console->ShowPage("debug", true));
  // An unknown page id is reported by false and leaves the list as it was.
  EXPECT_FALSE(console->ShowPage("nenhuma", true));
  EXPECT_EQ(page_ids(), (std::vector<std::string>{"log", "debug"}));
  EXPECT_EQ(Get(port, "/api/pages")[1]["controls"][0]["names"], json({"Leitor"}));
  console->ShowPage("debug", false);
  EXPECT_EQ(page_ids(), std::vector<std::string>{"log"});

  httplib::Client client("127.0.0.1", port);
  // Added while the log is locked; the line is kept and must appear once the lock opens.
  traffic.Add("10:00:00:000 - 7E");
  EXPECT_EQ(client.Get("/api/log?name=trafego")->status, 403);
  // A locked table gives 403 and an unknown one 404, so a page can tell the two apart.
  EXPECT_EQ(client.Get("/api/tables/equipamentos")->status, 403);
  EXPECT_EQ(client.Get("/api/tables/nenhuma")->status, 404);
  // Unguarded: the token is enough, even with no console password; the command checks its own.
  EXPECT_EQ(Post(port, "/api/commands/Desbloquear", {{"argument", "errada"}}, nullptr)->status, 500);
  // Flips the flag, after which the same table and log requests succeed without any password.
  EXPECT_EQ(Post(port, "/api/commands/Desbloquear", {{"argument", "certa"}}, nullptr)->status, 200);
  // Compared as exact text: the second row's empty cell must stay as an empty string and not be
  // dropped.
  EXPECT_EQ(client.Get("/api/tables/equipamentos")->body, R"({"columns":["Serial"],"rows":[["12345678"],[""]]})");
  const auto lines = Get(port, "/api/log?name=trafego");
  EXPECT_EQ(lines["lines"], json({"10:00:00:000 - 7E"}));
  EXPECT_EQ(lines["capacity"], 300);
  const auto commands = Get(port, "/api/commands");
  // Index 2 because the fixture added its two commands first; those are guarded, which is the
  // default.
  EXPECT_EQ(commands[2]["guarded"], false);
  EXPECT_EQ(commands[2]["shortcut"], "Ctrl+Alt+P");
  EXPECT_EQ(commands[0]["guarded"], true);
}

// The first IPv4 address of this machine that is not loopback, if it has one.
std::string NonLoopbackAddress() {
  ifaddrs* list = nullptr;
  // An empty result stands for failure as well as for no such address; the caller then leaves out
  // the outside check.
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (auto* entry = list; entry != nullptr && found.empty(); entry = entry->ifa_next) {
    // An interface without an address has a null ifa_addr, so that test must come before the
    // family is read.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if ((ntohl(address->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
    // The text is copied into the string, so it stays valid after the list is freed, and a
    // non-empty result ends the loop.
    found = text;
  }
  ::freeifaddrs(list);
  return found;
}

TEST_F(ConsoleTest, ListensOnLoopbackOnlyAndServesOnlyLoopbackNames) {
  auto console = MakeConsole("");
  const int port = console->Start();

  const std::string other = NonLoopbackAddress();
  if (!other.empty()) {
    httplib::Client outside(other, port);
    outside.set_connection_timeout(2);
    // False means no HTTP answer at all. A 403 would count as an answer and fail the test, since
    // the port must not be reachable there in the first place.
    EXPECT_FALSE(outside.Get("/api/status")) << "reachable on " << other;
  }
  httplib::Client client("127.0.0.1", port);
  // Both requests reach the same loopback port and differ only in the Host header, so the name is
  // checked apart from the address listened on: localhost passes, a foreign name gets 403.
  EXPECT_EQ(client.Get("/api/status", {{"Host", "localhost:" + std::to_string(port)}})->status, 200);
  EXPECT_EQ(client.Get("/api/status", {{"Host", "attacker.example:" + std::to_string(port)}})->status, 403);

  // Any address but a loopback one is refused before anything listens.
  for (const char* address : {"0.0.0.0", "::", "192.168.0.10", "example.com"}) {
    ConsoleOptions options{"x", 0, ""};
    options.address = address;
    Console exposed(options, log_);
    EXPECT_THROW(exposed.Start(), std::runtime_error) << address;
  }

  // A fixed port already taken is reported, not ignored.
  Console second(ConsoleOptions{"x", port, ""}, log_);
  // Must run before Stop, while the first console still holds the port.
  EXPECT_THROW(second.Start(), std::runtime_error);
  console->Stop();
  // The same client that was answered above gets nothing now, so Stop has really closed the port.
  EXPECT_FALSE(client.Get("/api/status"));
}

}  // namespace
}  // namespace quorvel::platform
