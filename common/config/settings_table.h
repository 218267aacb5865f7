#pragma once
// A program's ini settings as a table: one row per key says where the key lives, its type and
// default, its bounds, what an out-of-range value becomes and whether the file gets the value
// written back. One routine reads a table into the program's settings struct and one writes it,
// so every program reads and writes its keys the same way; a console settings group is built
// from the same rows.
#include <climits>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/console/console.h"
#include "platform/ini/ini_file.h"

namespace quorvel::common {

enum class SettingType {
  kInteger,  // ReadInteger's rules; a value that is no integer reads as the default
  kBoolean,  // any number but 0 is true; a value that is no number reads as the default
  kText,     // taken as written; the bounds, when set, are on its length
  kChoice,   // one of the row's choices, each a text standing for a number
};

enum class OutOfRange {
  kClamp,    // the nearest bound
  kDefault,  // the default, reported through the warning callback
};

enum class WriteBack {
  kNever,                     // the file keeps what it says
  kWhenMissing,               // a missing key (or the row's unset value) is written as the default
  kWhenMissingOrOutOfRange,   // ... and so is the value an out-of-range one became
};

enum class UnknownChoice {
  kKeep,      // the struct keeps the value it had before the read
  kFallback,  // the row's fallback value
};

struct SettingChoice {
  std::string text;
  int value = 0;
};

// A value as the settings struct holds it: integers and choices as int.
using SettingValue = std::variant<int, bool, std::string>;

struct SettingKey {
  std::string section;
  std::string name;
  SettingType type = SettingType::kInteger;
  std::string default_value;  // as the file would hold it
  long long low = LLONG_MIN;
  long long high = LLONG_MAX;
  OutOfRange out_of_range = OutOfRange::kDefault;
  WriteBack write_back = WriteBack::kNever;
  // A value in the file that counts as missing (e.g. "-1"); with one set, so does a value the
  // row cannot read.
  std::optional<std::string> unset_value;
  std::vector<SettingChoice> choices;
  bool choices_ignore_case = false;
  UnknownChoice unknown_choice = UnknownChoice::kKeep;
  int fallback_choice = 0;
  bool secret = false;  // never shown in a warning or on the console
  std::string label;    // console label; empty: the key's name

  static SettingKey Integer(std::string section, std::string name, int default_value);
  static SettingKey Boolean(std::string section, std::string name, bool default_value);
  static SettingKey Text(std::string section, std::string name, std::string default_value);
  static SettingKey Choice(std::string section, std::string name, std::string default_value,
                           std::vector<SettingChoice> choices);
  SettingKey&& Bounds(long long low_bound, long long high_bound, OutOfRange rule) && {
    low = low_bound;
    high = high_bound;
    out_of_range = rule;
    return std::move(*this);
  }
  SettingKey&& Written(WriteBack rule) && {
    write_back = rule;
    return std::move(*this);
  }
};

// The outcome of reading one key, before it reaches the struct.
struct SettingRead {
  SettingValue value;
  bool keep_current = false;  // an unknown choice under UnknownChoice::kKeep
};

using SettingWarning = std::function<void(const std::string&)>;

// Reads one key by its row and writes back to `write_to` what the row says (a row that writes
// back with no file to write to is a programming fault: std::logic_error). `warn` may be empty.
SettingRead ReadSetting(const platform::IniFile& ini, const SettingKey& key,
                        const SettingWarning& warn, platform::IniFile* write_to);
// The text the file holds for `value`.
std::string SettingText(const SettingKey& key, const SettingValue& value);
// Checks a value typed by an operator; returns the value or an error text.
std::variant<SettingValue, std::string> ParseSettingInput(const SettingKey& key,
                                                          const std::string& text);

template <class Settings>
struct SettingRow {
  SettingKey key;
  std::function<SettingValue(const Settings&)> get;
  std::function<void(Settings&, const SettingValue&)> set;
};

// A row bound to a member of the settings struct: int, bool, std::string or an enumeration
// (stored through its number, for choice rows).
template <class Settings, class Member>
SettingRow<Settings> Row(SettingKey key, Member Settings::*member) {
  SettingRow<Settings> row{std::move(key), {}, {}};
  row.get = [member](const Settings& s) -> SettingValue {
    if constexpr (std::is_enum_v<Member>)
      return static_cast<int>(s.*member);
    else
      return s.*member;
  };
  row.set = [member](Settings& s, const SettingValue& v) {
    if constexpr (std::is_enum_v<Member>)
      s.*member = static_cast<Member>(std::get<int>(v));
    else
      s.*member = std::get<Member>(v);
  };
  return row;
}

// A row bound to a member of a part of the settings struct (`settings.*part.*member`).
template <class Settings, class Part, class Member>
SettingRow<Settings> Row(SettingKey key, Part Settings::*part, Member Part::*member) {
  SettingRow<Part> inner = Row(std::move(key), member);
  return SettingRow<Settings>{
      std::move(inner.key),
      [part, get = std::move(inner.get)](const Settings& s) { return get(s.*part); },
      [part, set = std::move(inner.set)](Settings& s, const SettingValue& v) { set(s.*part, v); }};
}

template <class Settings>
using SettingsTable = std::vector<SettingRow<Settings>>;

template <class Settings>
void ReadSettings(const platform::IniFile& ini, platform::IniFile* write_to,
                  const SettingsTable<Settings>& table, Settings& out, const SettingWarning& warn) {
  for (const auto& row : table) {
    SettingRead read = ReadSetting(ini, row.key, warn, write_to);
    if (!read.keep_current) row.set(out, read.value);
  }
}

// Reads every row into `out`; a row's unknown choice may leave the member as it was.
template <class Settings>
void ReadSettings(platform::IniFile& ini, const SettingsTable<Settings>& table, Settings& out,
                  const SettingWarning& warn = {}) {
  ReadSettings(ini, &ini, table, out, warn);
}

// For tables that write nothing back.
template <class Settings>
void ReadSettings(const platform::IniFile& ini, const SettingsTable<Settings>& table,
                  Settings& out, const SettingWarning& warn = {}) {
  ReadSettings(ini, nullptr, table, out, warn);
}

// Writes every row's value from `settings`; false when the file could not be written.
template <class Settings>
bool WriteSettings(platform::IniFile& ini, const SettingsTable<Settings>& table,
                   const Settings& settings) {
  bool ok = true;
  for (const auto& row : table)
    ok = ini.WriteString(row.key.section, row.key.name, SettingText(row.key, row.get(settings))) && ok;
  return ok;
}

// A console group over some rows. `current` gives the settings in memory; an apply checks every
// value against its row, writes the rows through WriteSettings and hands the new settings to
// `take`. Both callbacks run on the console's threads.
template <class Settings>
platform::ConsoleSettingsGroup SettingsGroup(std::string name, platform::IniFile& ini,
                                             SettingsTable<Settings> table,
                                             std::function<Settings()> current,
                                             std::function<void(const Settings&)> take) {
  platform::ConsoleSettingsGroup group;
  group.name = std::move(name);
  for (const auto& row : table) {
    platform::ConsoleSetting setting{row.key.name, row.key.label.empty() ? row.key.name : row.key.label,
                                     {}};
    for (const auto& choice : row.key.choices)
      if (!choice.text.empty()) setting.choices.push_back(choice.text);
    if (row.key.type == SettingType::kBoolean) setting.choices = {"1", "0"};
    group.settings.push_back(std::move(setting));
  }
  group.read = [table, current] {
    std::map<std::string, std::string> values;
    const Settings now = current();
    for (const auto& row : table)
      values[row.key.name] = row.key.secret ? "" : SettingText(row.key, row.get(now));
    return values;
  };
  group.apply = [&ini, table, current, take](
                    const std::map<std::string, std::string>& values) -> std::string {
    Settings next = current();
    for (const auto& [name, text] : values) {
      const SettingRow<Settings>* found = nullptr;
      for (const auto& row : table)
        if (platform::SameName(row.key.name, name)) found = &row;
      if (!found) return "unknown setting " + name;
      if (found->key.secret && text.empty()) continue;  // shown empty, left as it is
      auto parsed = ParseSettingInput(found->key, text);
      if (auto* error = std::get_if<std::string>(&parsed)) return *error;
      found->set(next, std::get<SettingValue>(parsed));
    }
    if (!WriteSettings(ini, table, next)) return "the settings file could not be written";
    take(next);
    return {};
  };
  return group;
}

}  // namespace quorvel::common
