#pragma once
// One local web console per program, in place of its main window. It listens on 127.0.0.1
// only, serves a page built into the binary and JSON endpoints that mirror the window:
//   GET  /api/status              title, whether a password is set, published name/value pairs
//   GET  /api/log?name=&since=N   screen lines numbered N and later ({first, next, lines})
//   GET  /api/settings            settings groups with their current values
//   POST /api/settings/<group>    {"values": {name: value}} applied by the group's Apply
//   GET  /api/commands            named actions
//   POST /api/commands/<name>     {"argument": "..."} runs one
//   GET  /api/pages               the pages the program declared and may show now
//   GET  /api/tables/<name>       {columns, rows} of a declared table
//   POST /api/password            {"password": new} replaces the console password at once
// Every POST needs the token of this run (header "X-Console-Token", put into the page, and into
// the token file when one is named), so no other site's page can post through the operator's
// browser. Every change (and reading a protected log) also needs the console password in the
// header "X-Console-Password", checked against the stored hash on each request; a command marked
// unguarded (unlocking a panel with its own password, say) needs only the token. Without a stored
// hash the console only shows, and its page draws no change control. Settings applies and
// commands run one at a time, on the console's threads: their callbacks must be safe to call
// from there.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/console/screen_log.h"

namespace quorvel::platform {

inline constexpr const char* kConsolePasswordHeader = "X-Console-Password";
inline constexpr const char* kConsoleTokenHeader = "X-Console-Token";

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
  bool guarded = true;           // false: the token alone lets it run, even with no password set
  bool secret_argument = false;  // typed like a password and never echoed
  // Asked before it runs; empty: "<label>?"; "-": not asked. A "%s" in it shows the argument
  // there (trimmed); without one the argument follows the question.
  std::string confirm{};
  std::string shortcut{};        // a key that runs it on the page, e.g. "Ctrl+D", "Ctrl+Alt+P"
};

// A table the page fills from GET /api/tables/<name>.
struct ConsoleTable {
  std::string name;
  std::vector<std::string> columns;
  std::function<std::vector<std::vector<std::string>>()> rows;
  // Empty: always readable. Otherwise the table is refused (403) while this says false.
  std::function<bool()> readable{};
};

// One element of a page, naming what the program registered.
struct ConsoleControl {
  enum class Kind {
    kStatus,    // the status values in `names` (all of them when empty), as a table
    kLog,       // the log `name`, a live view of its last lines
    kSettings,  // the settings group `name`, with its Apply button
    kCommand,   // a button for the command `name`
    kTable,     // the table `name`
    kText,      // `name` as a paragraph of text
  };
  Kind kind = Kind::kText;
  std::string name;
  std::vector<std::string> names{};
};

// A tab of the page. A hidden page is left out of /api/pages until ShowPage shows it.
struct ConsolePageLayout {
  std::string id;
  std::string title;
  std::vector<ConsoleControl> controls;
  bool hidden = false;
};

struct ConsoleOptions {
  std::string title;
  int port = 0;               // 0: any free port (see Console::Port)
  std::string password_hash;  // from HashConsolePassword; empty: the console only shows
  std::string address = "127.0.0.1";  // any other than a loopback address is refused by Start
  // When set, the stored hash is read through it on every check, so a password stored while the
  // program runs (by qv-console-password, say) counts at once; `password_hash` is then unused.
  std::function<std::string()> read_password_hash{};
  // Stores a new hash for POST /api/password; empty: the password cannot be changed here.
  std::function<bool(const std::string& hash)> store_password_hash{};
  std::string token_file{};  // written at Start with the run's token, readable by the owner only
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
  void AddTable(ConsoleTable table);
  // A log readable only while `readable` says true (a panel unlocked by the program).
  void AddLog(const std::string& name, const ScreenLog& log, std::function<bool()> readable);
  // Pages in the order of their tabs. With none declared the page shows its plain layout: log,
  // status, settings and commands.
  void AddPage(ConsolePageLayout page);
  // Shows or hides a page declared hidden (a debug page, say); false for an unknown page.
  bool ShowPage(const std::string& id, bool shown);
  bool PageShown(const std::string& id) const;
  // The token every POST carries; new for every console.
  const std::string& Token() const;
  // False only when Start could not write the token file it was given.
  bool TokenFileWritten() const;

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
