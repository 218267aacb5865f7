#pragma once
// One local web console per program, in place of its main window. It listens on 127.0.0.1
// only, serves a page built into the binary and JSON endpoints that mirror the window:
//   GET  /api/status              title, whether a password is set, published name/value pairs
//   GET  /api/log?name=&since=N   screen lines numbered N and later ({first, next, lines})
//   GET  /api/settings            settings groups with their current values
//   POST /api/settings/<group>    {"values": {name: value}} applied by the group's Apply
//   GET  /api/commands            named actions
//   POST /api/commands/<name>     {"argument": "..."} runs one
// Every POST (and reading a protected log) needs the console password in the header
// "X-Console-Password", checked against the stored hash on each request. Without a stored hash
// the console only shows. Settings applies and commands run one at a time, on the console's
// threads: their callbacks must be safe to call from there.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/console/screen_log.h"

namespace quorvel::platform {

inline constexpr const char* kConsolePasswordHeader = "X-Console-Password";

struct ConsoleSetting {
  std::string name;
  std::string label;
  std::vector<std::string> choices;  // empty: free text
};

// A set of settings changed together, like the fields behind one Apply button.
struct ConsoleSettingsGroup {
  std::string name;
  std::vector<ConsoleSetting> settings;
  std::function<std::map<std::string, std::string>()> read;
  // Gets only names of this group. Returns an error text for the operator, empty on success.
  std::function<std::string(const std::map<std::string, std::string>& values)> apply;
};

struct ConsoleCommand {
  std::string name;
  std::string label;
  bool takes_argument = false;
  // Returns a message for the operator; an exception is answered as an error.
  std::function<std::string(const std::string& argument)> run;
};

struct ConsoleOptions {
  std::string title;
  int port = 0;               // 0: any free port (see Console::Port)
  std::string password_hash;  // from HashConsolePassword; empty: the console only shows
};

class Console {
 public:
  // `main_log` is served as the log named "main". Every log handed to the console must outlive it.
  Console(ConsoleOptions options, const ScreenLog& main_log);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  void SetTitle(std::string title);
  // Publishes a status value; names keep the order in which they first appeared.
  void SetStatus(const std::string& name, std::string value);
  // A further log, e.g. device traffic; a protected one is read only with the password.
  void AddLog(const std::string& name, const ScreenLog& log, bool needs_password);
  void AddSettingsGroup(ConsoleSettingsGroup group);
  void AddCommand(ConsoleCommand command);

  // Binds 127.0.0.1 and serves on a thread of its own; returns the bound port. Throws
  // std::runtime_error when the port cannot be bound.
  int Start();
  void Stop();
  int Port() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quorvel::platform
