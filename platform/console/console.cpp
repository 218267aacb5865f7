/*
 * Runs a loopback-only web server through which a browser page or a local script watches the
 * program and acts on it. The owner registers logs, settings, commands, tables and pages; handlers
 * that call back into the owner first copy what they need under one mutex and release it. Posts
 * must carry this run's token, and the console password too unless they run an unguarded command;
 * the changes themselves run one at a time under a second mutex. Start binds, writes the token
 * file and launches the listening thread; Stop ends and joins it.
 */
#include "platform/console/console.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "platform/console/console_page.h"
#include "platform/console/console_password.h"

namespace quorvel::platform {

using nlohmann::json;

namespace {

constexpr std::size_t kMaxBody = 64 * 1024;
constexpr std::size_t kMaxLinesPerAnswer = 1000;
constexpr std::size_t kMinPasswordLength = 8;
// Must match the mark in the page text letter for letter: without a match the page goes out
// without the token that its posts need.
constexpr const char* kTokenMark = "%%CONSOLE_TOKEN%%";

// Each AddLog overload sets one guard: needs_password looks at the request, readable asks the
// owner at each read. The log is only pointed to, so it must outlive the serving.
struct NamedLog {
  const ScreenLog* log = nullptr;
  bool needs_password = false;
  std::function<bool()> readable;
};

// 24 random bytes become 48 hexadecimal digits, high half first: 0xa7 gives "a7". A failing random
// source throws out of the Console constructor, so no console exists without a token.
std::string NewToken() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random console token");
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string token;
  for (const unsigned char byte : bytes) {
    token += kDigits[byte >> 4];
    token += kDigits[byte & 0x0f];
  }
  return token;
}

// Compares without stopping at the first different byte, so the time taken does not tell how much
// of a wrong token matched; only unequal lengths return early.
bool SameSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool LoopbackAddress(const std::string& address) {
  if (address == "localhost" || address == "::1") return true;
  in_addr v4{};
  return ::inet_pton(AF_INET, address.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

const char* KindName(ConsoleControl::Kind kind) {
  switch (kind) {
    case ConsoleControl::Kind::kStatus: return "status";
    case ConsoleControl::Kind::kLog: return "log";
    case ConsoleControl::Kind::kSettings: return "settings";
    case ConsoleControl::Kind::kCommand: return "command";
    case ConsoleControl::Kind::kTable: return "table";
    case ConsoleControl::Kind::kText: return "text";
  }
  return "text";
}

// Texts from logs and callbacks may hold bytes that are not UTF-8; dump would throw on them by
// default, while the replace handler puts U+FFFD in their place.
void Answer(httplib::Response& response, int status, const json& body) {
  response.status = status;
  response.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void Refuse(httplib::Response& response, int status, const std::string& error) {
  Answer(response, status, json{{"error", error}});
}

bool LoopbackHostName(std::string host) {
  if (host.front() == '[') {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// Names the loopback interface: a page reached under any other host name (a rebound DNS name)
// is not served.
bool LoopbackHost(const httplib::Request& request) {
  const std::string host = request.get_header_value("Host");
  return host.empty() || LoopbackHostName(host);
}

// A post sent by a page of another site names that site as its origin.
bool LoopbackOrigin(const httplib::Request& request) {
  if (!request.has_header("Origin")) return true;
  std::string origin = request.get_header_value("Origin");
  const auto scheme = origin.find("://");
  if (scheme == std::string::npos) return false;
  origin = origin.substr(scheme + 3);
  return !origin.empty() && LoopbackHostName(origin);
}

}  // namespace

// Everything the handlers share, kept on the heap so that the address they capture stays put.
// Where both locks are held, as in the password handler, change_mutex is taken first; the opposite
// order elsewhere could deadlock.
struct Console::State {
  ConsoleOptions options;
  mutable std::mutex mutex;  // registrations and status values
  std::vector<std::pair<std::string, std::string>> status;
  std::map<std::string, NamedLog> logs;
  std::vector<ConsoleSettingsGroup> groups;
  std::vector<ConsoleCommand> commands;
  std::vector<ConsoleTable> tables;
  std::vector<ConsolePageLayout> pages;
  std::map<std::string, bool> shown;  // hidden pages shown now
  std::mutex change_mutex;  // one change at a time, as on the window's thread
  // Fixed when the State is built, so it is read without a lock. A page loaded from an earlier run
  // carries an old token and gets 403 until it is reloaded.
  const std::string token = NewToken();
  bool token_file_written = true;  // false only when a named token file could not be written

  httplib::Server server;
  std::jthread thread;
  int port = 0;

  // A reader, when given, wins over options.password_hash and is asked at each check, so what it
  // returns at that moment counts. It is copied and called after the lock is released, since a
  // reader that used a Console method would otherwise lock the same mutex twice.
  std::string StoredHash() const {
    std::function<std::string()> reader;
    {
      std::lock_guard lock(mutex);
      if (!options.read_password_hash) return options.password_hash;
      reader = options.read_password_hash;
    }
    return reader();
  }

  // False (and the refusal answered) unless the request carries this run's token and, when it
  // says where it comes from, comes from a loopback page.
  bool FromOurPage(const httplib::Request& request, httplib::Response& response) {
    if (!LoopbackOrigin(request)) {
      Refuse(response, 403, "Origin not allowed.");
      return false;
    }
    if (!request.has_header(kConsoleTokenHeader) ||
        !SameSecret(request.get_header_value(kConsoleTokenHeader), token)) {
      Refuse(response, 403, "Missing or wrong console token: reload the page.");
      return false;
    }
    return true;
  }

  // Origin and token come first, so a foreign page is turned away before the password is looked
  // at. The failing check has already written the refusal; the caller just returns.
  bool Authorised(const httplib::Request& request, httplib::Response& response) {
    return FromOurPage(request, response) && PasswordOk(request, response);
  }

  // False (and the refusal answered) unless the request carries the console password.
  bool PasswordOk(const httplib::Request& request, httplib::Response& response) {
    const std::string hash = StoredHash();
    // Without a usable hash guarded requests are refused, not let through. 403 says that no
    // password can succeed now, 401 below that another one may.
    if (!IsConsolePasswordHash(hash)) {
      Refuse(response, 403,
             "No console password is set: this console only shows. Set one with "
             "qv-console-password.");
      return false;
    }
    if (!request.has_header(kConsolePasswordHeader) ||
        !VerifyConsolePassword(hash,
                               request.get_header_value(kConsolePasswordHeader))) {
      Refuse(response, 401, "Wrong console password.");
      return false;
    }
    return true;
  }

  void Routes();
};

void Console::State::Routes() {
  server.set_payload_max_length(kMaxBody);
  // SO_REUSEADDR only: with the library's default SO_REUSEPORT a second process could bind the
  // same port and take part of the requests.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Runs ahead of all routes, the page included, so a new route needs no Host check of its own.
  // Unhandled passes the request on to routing; Handled ends it with the refusal.
  server.set_pre_routing_handler([](const httplib::Request& request, httplib::Response& response) {
    if (LoopbackHost(request)) return httplib::Server::HandlerResponse::Unhandled;
    Refuse(response, 403, "Host not allowed.");
    return httplib::Server::HandlerResponse::Handled;
  });
  // Turns what a handler or an owner's callback throws into a 500 in the same JSON shape as
  // Refuse; a throw that is not a std::exception answers "internal error".
  server.set_exception_handler([](const httplib::Request&, httplib::Response& response,
                                  std::exception_ptr error) {
    std::string text = "internal error";
    try {
      if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
    }
    Refuse(response, 500, text);
  });

  server.Get("/", [this](const httplib::Request&, httplib::Response& response) {
    // The page holds this run's token, so a cached copy would carry a stale one after a restart.
    response.set_header("Cache-Control", "no-store");
    // No other site may show the page in a frame of its own and click its buttons.
    response.set_header("X-Frame-Options", "DENY");
    response.set_header("Content-Security-Policy", "frame-ancestors 'none'");
    std::string page = ConsolePage();
    const auto mark = page.find(kTokenMark);
    if (mark != std::string::npos) page.replace(mark, std::string(kTokenMark).size(), token);
    response.set_content(page, "text/html; charset=utf-8");
  });

  server.Get("/api/status", [this](const httplib::Request&, httplib::Response& response) {
    json values = json::array();
    std::string title;
    {
      // The block ends before the answer is built because StoredHash takes this same mutex, which
      // one thread must not lock twice.
      std::lock_guard lock(mutex);
      title = options.title;
      for (const auto& [name, value] : status) values.push_back({{"name", name}, {"value", value}});
    }
    Answer(response, 200,
           {{"title", title},
            {"password_set", IsConsolePasswordHash(StoredHash())},
            {"values", values}});
  });

  server.Get("/api/log", [this](const httplib::Request& request, httplib::Response& response) {
    const std::string name = request.has_param("name") ? request.get_param_value("name") : "main";
    NamedLog named{};
    {
      std::lock_guard lock(mutex);
      const auto it = logs.find(name);
      if (it == logs.end()) return Refuse(response, 404, "No log named " + name + ".");
      // Copied so that readable runs without the lock: one that asks PageShown, for instance,
      // would otherwise lock the mutex twice.
      named = it->second;
    }
    if (named.readable && !named.readable()) return Refuse(response, 403, "Log " + name + " is locked.");
    if (named.needs_password && !PasswordOk(request, response)) return;
    std::uint64_t since = 0;
    if (request.has_param("since")) {
      try {
        since = std::stoull(request.get_param_value("since"));
      } catch (const std::exception&) {
        return Refuse(response, 400, "since must be a line number.");
      }
    }
    const auto slice = named.log->Since(since, kMaxLinesPerAnswer);
    Answer(response, 200, {{"first", slice.first},
                           {"next", slice.next},
                           {"capacity", named.log->Capacity()},
                           {"lines", slice.lines}});
  });

  server.Get("/api/settings", [this](const httplib::Request&, httplib::Response& response) {
    std::vector<ConsoleSettingsGroup> copy;
    {
      std::lock_guard lock(mutex);
      copy = groups;
    }
    json answer = json::array();
    for (const auto& group : copy) {
      const auto values = group.read ? group.read() : std::map<std::string, std::string>{};
      json settings = json::array();
      for (const auto& setting : group.settings) {
        // A setting that read() did not return is still listed, with an empty value.
        const auto it = values.find(setting.name);
        settings.push_back({{"name", setting.name},
                            {"label", setting.label},
                            {"choices", setting.choices},
                            {"value", it == values.end() ? "" : it->second}});
      }
      answer.push_back({{"group", group.name}, {"settings", settings}});
    }
    Answer(response, 200, answer);
  });

  server.Post(R"(/api/settings/(.+))", [this](const httplib::Request& request,
                                               httplib::Response& response) {
    if (!Authorised(request, response)) return;
    const std::string group_name = request.matches[1];
    ConsoleSettingsGroup group;
    {
      std::lock_guard lock(mutex);
      const auto it = std::find_if(groups.begin(), groups.end(),
                                   [&](const auto& g) { return g.name == group_name; });
      if (it == groups.end()) return Refuse(response, 404, "No settings group " + group_name + ".");
      group = *it;
    }
    // Parsing without exceptions turns malformed text into a discarded value, which fails
    // is_object. contains must come before body["values"], because operator[] on a const json
    // needs an existing key.
    const json body = json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("values") || !body["values"].is_object()) {
      return Refuse(response, 400, "Expected {\"values\": {name: text}}.");
    }
    std::map<std::string, std::string> values;
    // Names and types are all checked before apply runs, so one bad entry changes nothing.
    // Settings left out of the request are not in the map: apply sees only what was sent.
    for (const auto& item : body["values"].items()) {
      const std::string& name = item.key();
      const json& value = item.value();
      const bool known = std::any_of(group.settings.begin(), group.settings.end(),
                                     [&key = name](const auto& s) { return s.name == key; });
      if (!known) return Refuse(response, 400, "No setting " + name + " in " + group_name + ".");
      if (!value.is_string()) return Refuse(response, 400, "The value of " + name + " must be text.");
      values[name] = value.get<std::string>();
    }
    std::string error;
    {
      // Holding change_mutex instead of mutex makes changes wait for each other while apply can
      // still call SetStatus and other registration methods. An empty return means success; any
      // other text becomes the 400 error.
      std::lock_guard lock(change_mutex);
      error = group.apply ? group.apply(values) : "";
    }
    if (!error.empty()) return Refuse(response, 400, error);
    Answer(response, 200, {{"message", "Applied."}});
  });

  server.Get("/api/commands", [this](const httplib::Request&, httplib::Response& response) {
    json answer = json::array();
    std::lock_guard lock(mutex);
    for (const auto& command : commands) {
      answer.push_back({{"name", command.name},
                        {"label", command.label},
                        {"argument", command.takes_argument},
                        {"guarded", command.guarded},
                        {"secret", command.secret_argument},
                        {"confirm", command.confirm},
                        {"shortcut", command.shortcut}});
    }
    Answer(response, 200, answer);
  });

  server.Get("/api/pages", [this](const httplib::Request&, httplib::Response& response) {
    json answer = json::array();
    std::lock_guard lock(mutex);
    for (const auto& page : pages) {
      // A hidden page that ShowPage never switched has no entry; operator[] adds one as false and
      // the page is left out. That insertion also needs the lock.
      if (page.hidden && !shown[page.id]) continue;
      json controls = json::array();
      for (const auto& control : page.controls) {
        controls.push_back(
            {{"kind", KindName(control.kind)}, {"name", control.name}, {"names", control.names}});
      }
      answer.push_back({{"id", page.id}, {"title", page.title}, {"controls", controls}});
    }
    Answer(response, 200, answer);
  });

  server.Get(R"(/api/tables/(.+))", [this](const httplib::Request& request,
                                           httplib::Response& response) {
    const std::string name = request.matches[1];
    ConsoleTable table;
    {
      std::lock_guard lock(mutex);
      const auto it = std::find_if(tables.begin(), tables.end(),
                                   [&](const auto& t) { return t.name == name; });
      if (it == tables.end()) return Refuse(response, 404, "No table " + name + ".");
      table = *it;
    }
    if (table.readable && !table.readable()) return Refuse(response, 403, "Table " + name + " is locked.");
    json rows = json::array();
    if (table.rows) rows = table.rows();
    Answer(response, 200, {{"columns", table.columns}, {"rows", rows}});
  });

  server.Post("/api/password", [this](const httplib::Request& request, httplib::Response& response) {
    // This asks for the present password, so a first one cannot be set here: without a stored hash
    // PasswordOk refuses.
    if (!Authorised(request, response)) return;
    std::function<bool(const std::string&)> store;
    {
      std::lock_guard lock(mutex);
      store = options.store_password_hash;
    }
    if (!store) return Refuse(response, 404, "The console password cannot be changed here.");
    const json body = json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("password") || !body["password"].is_string()) {
      return Refuse(response, 400, "Expected {\"password\": text}.");
    }
    const std::string password = body["password"].get<std::string>();
    if (password.size() < kMinPasswordLength) {
      return Refuse(response, 400, "The password needs at least 8 characters.");
    }
    const std::string hash = HashConsolePassword(password);
    // Hashing is done before this lock, so other changes do not wait for it. The hash is stored
    // first and kept in memory only on success; the memory copy counts in StoredHash only when no
    // reader is given.
    std::lock_guard change(change_mutex);
    if (!store(hash)) return Refuse(response, 500, "The password could not be stored.");
    {
      std::lock_guard lock(mutex);
      options.password_hash = hash;
    }
    Answer(response, 200, {{"message", "Senha alterada."}});
  });

  server.Post(R"(/api/commands/(.+))", [this](const httplib::Request& request,
                                               httplib::Response& response) {
    if (!FromOurPage(request, response)) return;
    const std::string name = request.matches[1];
    ConsoleCommand command;
    {
      std::lock_guard lock(mutex);
      const auto it = std::find_if(commands.begin(), commands.end(),
                                   [&](const auto& c) { return c.name == name; });
      if (it == commands.end()) return Refuse(response, 404, "No command " + name + ".");
      command = *it;
    }
    // The password is checked only now because the looked-up command decides whether one is
    // needed.
    if (command.guarded && !PasswordOk(request, response)) return;
    std::string argument;
    // An empty body, or an object without "argument", runs the command with an empty text; other
    // shapes are refused before run.
    if (!request.body.empty()) {
      const json body = json::parse(request.body, nullptr, false);
      if (!body.is_object()) return Refuse(response, 400, "Expected {\"argument\": text}.");
      if (body.contains("argument")) {
        if (!body["argument"].is_string()) return Refuse(response, 400, "argument must be text.");
        argument = body["argument"].get<std::string>();
      }
    }
    std::string message;
    {
      std::lock_guard lock(change_mutex);
      try {
        message = command.run ? command.run(argument) : "";
      } catch (const std::exception& error) {
        return Refuse(response, 500, error.what());
      }
    }
    Answer(response, 200, {{"message", message}});
  });
}

// main_log is kept by address and must outlive the serving. The routes exist from here on but
// nothing is served until Start; registrations may still follow later, as they take the mutex.
Console::Console(ConsoleOptions options, const ScreenLog& main_log) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
  state_->logs["main"] = {&main_log, false, {}};
  state_->Routes();
}

Console::~Console() { Stop(); }

void Console::SetTitle(std::string title) {
  std::lock_guard lock(state_->mutex);
  state_->options.title = std::move(title);
}

// Updates in place, so a status keeps the position of its first call; a new name goes last.
void Console::SetStatus(const std::string& name, std::string value) {
  std::lock_guard lock(state_->mutex);
  for (auto& entry : state_->status) {
    if (entry.first == name) {
      entry.second = std::move(value);
      return;
    }
  }
  state_->status.emplace_back(name, std::move(value));
}

// A name used again replaces the former entry, "main" included.
void Console::AddLog(const std::string& name, const ScreenLog& log, bool needs_password) {
  std::lock_guard lock(state_->mutex);
  state_->logs[name] = {&log, needs_password, {}};
}

void Console::AddSettingsGroup(ConsoleSettingsGroup group) {
  std::lock_guard lock(state_->mutex);
  state_->groups.push_back(std::move(group));
}

// Names are not checked for duplicates: the command list shows both entries, but a post runs the
// one registered first.
void Console::AddCommand(ConsoleCommand command) {
  std::lock_guard lock(state_->mutex);
  state_->commands.push_back(std::move(command));
}

void Console::AddTable(ConsoleTable table) {
  std::lock_guard lock(state_->mutex);
  state_->tables.push_back(std::move(table));
}

void Console::AddLog(const std::string& name, const ScreenLog& log, std::function<bool()> readable) {
  std::lock_guard lock(state_->mutex);
  state_->logs[name] = {&log, false, std::move(readable)};
}

void Console::AddPage(ConsolePageLayout page) {
  std::lock_guard lock(state_->mutex);
  state_->pages.push_back(std::move(page));
}

// Returns whether the page exists, not whether it is visible. The switch matters only for pages
// marked hidden; others stay listed.
bool Console::ShowPage(const std::string& id, bool shown) {
  std::lock_guard lock(state_->mutex);
  const auto it = std::find_if(state_->pages.begin(), state_->pages.end(),
                               [&](const auto& page) { return page.id == id; });
  if (it == state_->pages.end()) return false;
  state_->shown[id] = shown;
  return true;
}

bool Console::PageShown(const std::string& id) const {
  std::lock_guard lock(state_->mutex);
  const auto it = std::find_if(state_->pages.begin(), state_->pages.end(),
                               [&](const auto& page) { return page.id == id; });
  if (it == state_->pages.end()) return false;
  const auto shown = state_->shown.find(id);
  return !it->hidden || (shown != state_->shown.end() && shown->second);
}

const std::string& Console::Token() const { return state_->token; }

bool Console::TokenFileWritten() const { return state_->token_file_written; }

int Console::Start() {
  // A second Start while the server runs changes nothing and returns the port in use.
  if (state_->thread.joinable()) return state_->port;
  const std::string address = state_->options.address;
  if (!LoopbackAddress(address)) {
    throw std::runtime_error("console refuses to listen on " + address + ": loopback only");
  }
  int port = state_->options.port;
  // Port 0 lets the system pick a free port. bind_to_any_port reports failure as -1, and a failed
  // fixed bind is mapped to the same value, so one test covers both.
  if (port == 0) {
    port = state_->server.bind_to_any_port(address);
  } else if (!state_->server.bind_to_port(address, port)) {
    port = -1;
  }
  if (port <= 0) {
    throw std::runtime_error("console cannot listen on " + address + ":" +
                             std::to_string(state_->options.port));
  }
  state_->port = port;
  if (!state_->options.token_file.empty()) {
    // The bind has succeeded by now, so an instance whose port is taken has thrown before it could
    // remove the running one's file. O_EXCL demands a newly made file, so mode 0600 applies; a
    // short write counts as not written.
    const std::string& file = state_->options.token_file;
    ::unlink(file.c_str());  // a file left by another owner or with wider rights goes
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const std::string text = state_->token + "\n";
    const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) ::close(fd);
    // Scripts lose their way in, the page keeps working: the runner reports it.
    state_->token_file_written = written;
  }
  state_->thread = std::jthread([this] { state_->server.listen_after_bind(); });
  // A stop sent before the server runs would be lost, so Start returns only once it runs.
  while (!state_->server.is_running()) std::this_thread::yield();
  return port;
}

void Console::Stop() {
  // Makes Stop harmless before Start or when repeated, as the destructor does after an explicit
  // Stop. server.stop() must precede join, which otherwise waits for a loop that goes on.
  if (!state_->thread.joinable()) return;
  state_->server.stop();
  state_->thread.join();
}

// 0 before Start; the last bound port remains after Stop.
int Console::Port() const { return state_->port; }

}  // namespace quorvel::platform
