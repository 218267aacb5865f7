#include "platform/console/console.h"

#include <httplib.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "platform/console/console_page.h"
#include "platform/console/console_password.h"

namespace quorvel::platform {

using nlohmann::json;

namespace {

constexpr const char* kLoopback = "127.0.0.1";
constexpr std::size_t kMaxBody = 64 * 1024;
constexpr std::size_t kMaxLinesPerAnswer = 1000;

struct NamedLog {
  const ScreenLog* log;
  bool needs_password;
};

void Answer(httplib::Response& response, int status, const json& body) {
  response.status = status;
  response.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void Refuse(httplib::Response& response, int status, const std::string& error) {
  Answer(response, status, json{{"error", error}});
}

// Names the loopback interface: a page reached under any other host name (a rebound DNS name)
// is not served.
bool LoopbackHost(const httplib::Request& request) {
  std::string host = request.get_header_value("Host");
  if (host.empty()) return true;
  if (host.front() == '[') {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

}  // namespace

struct Console::State {
  ConsoleOptions options;
  mutable std::mutex mutex;  // registrations and status values
  std::vector<std::pair<std::string, std::string>> status;
  std::map<std::string, NamedLog> logs;
  std::vector<ConsoleSettingsGroup> groups;
  std::vector<ConsoleCommand> commands;
  std::mutex change_mutex;  // one change at a time, as on the window's thread

  httplib::Server server;
  std::jthread thread;
  int port = 0;

  // Empty when the request may change things; otherwise the refusal already answered.
  bool Authorised(const httplib::Request& request, httplib::Response& response) {
    if (!IsConsolePasswordHash(options.password_hash)) {
      Refuse(response, 403,
             "No console password is set: this console only shows. Set one with "
             "qv-console-password.");
      return false;
    }
    if (!request.has_header(kConsolePasswordHeader) ||
        !VerifyConsolePassword(options.password_hash,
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
  server.set_pre_routing_handler([](const httplib::Request& request, httplib::Response& response) {
    if (LoopbackHost(request)) return httplib::Server::HandlerResponse::Unhandled;
    Refuse(response, 403, "Host not allowed.");
    return httplib::Server::HandlerResponse::Handled;
  });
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

  server.Get("/", [](const httplib::Request&, httplib::Response& response) {
    response.set_header("Cache-Control", "no-store");
    response.set_content(ConsolePage(), "text/html; charset=utf-8");
  });

  server.Get("/api/status", [this](const httplib::Request&, httplib::Response& response) {
    json values = json::array();
    std::string title;
    {
      std::lock_guard lock(mutex);
      title = options.title;
      for (const auto& [name, value] : status) values.push_back({{"name", name}, {"value", value}});
    }
    Answer(response, 200,
           {{"title", title},
            {"password_set", IsConsolePasswordHash(options.password_hash)},
            {"values", values}});
  });

  server.Get("/api/log", [this](const httplib::Request& request, httplib::Response& response) {
    const std::string name = request.has_param("name") ? request.get_param_value("name") : "main";
    NamedLog named{};
    {
      std::lock_guard lock(mutex);
      const auto it = logs.find(name);
      if (it == logs.end()) return Refuse(response, 404, "No log named " + name + ".");
      named = it->second;
    }
    if (named.needs_password && !Authorised(request, response)) return;
    std::uint64_t since = 0;
    if (request.has_param("since")) {
      try {
        since = std::stoull(request.get_param_value("since"));
      } catch (const std::exception&) {
        return Refuse(response, 400, "since must be a line number.");
      }
    }
    const auto slice = named.log->Since(since, kMaxLinesPerAnswer);
    Answer(response, 200, {{"first", slice.first}, {"next", slice.next}, {"lines", slice.lines}});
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
    const json body = json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("values") || !body["values"].is_object()) {
      return Refuse(response, 400, "Expected {\"values\": {name: text}}.");
    }
    std::map<std::string, std::string> values;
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
                        {"argument", command.takes_argument}});
    }
    Answer(response, 200, answer);
  });

  server.Post(R"(/api/commands/(.+))", [this](const httplib::Request& request,
                                               httplib::Response& response) {
    if (!Authorised(request, response)) return;
    const std::string name = request.matches[1];
    ConsoleCommand command;
    {
      std::lock_guard lock(mutex);
      const auto it = std::find_if(commands.begin(), commands.end(),
                                   [&](const auto& c) { return c.name == name; });
      if (it == commands.end()) return Refuse(response, 404, "No command " + name + ".");
      command = *it;
    }
    std::string argument;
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

Console::Console(ConsoleOptions options, const ScreenLog& main_log) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
  state_->logs["main"] = {&main_log, false};
  state_->Routes();
}

Console::~Console() { Stop(); }

void Console::SetTitle(std::string title) {
  std::lock_guard lock(state_->mutex);
  state_->options.title = std::move(title);
}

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

void Console::AddLog(const std::string& name, const ScreenLog& log, bool needs_password) {
  std::lock_guard lock(state_->mutex);
  state_->logs[name] = {&log, needs_password};
}

void Console::AddSettingsGroup(ConsoleSettingsGroup group) {
  std::lock_guard lock(state_->mutex);
  state_->groups.push_back(std::move(group));
}

void Console::AddCommand(ConsoleCommand command) {
  std::lock_guard lock(state_->mutex);
  state_->commands.push_back(std::move(command));
}

int Console::Start() {
  if (state_->thread.joinable()) return state_->port;
  int port = state_->options.port;
  if (port == 0) {
    port = state_->server.bind_to_any_port(kLoopback);
  } else if (!state_->server.bind_to_port(kLoopback, port)) {
    port = -1;
  }
  if (port <= 0) {
    throw std::runtime_error("console cannot listen on " + std::string(kLoopback) + ":" +
                             std::to_string(state_->options.port));
  }
  state_->port = port;
  state_->thread = std::jthread([this] { state_->server.listen_after_bind(); });
  // A stop sent before the server runs would be lost, so Start returns only once it runs.
  while (!state_->server.is_running()) std::this_thread::yield();
  return port;
}

void Console::Stop() {
  if (!state_->thread.joinable()) return;
  state_->server.stop();
  state_->thread.join();
}

int Console::Port() const { return state_->port; }

}  // namespace quorvel::platform
