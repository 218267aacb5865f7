/*
 * Reads typed settings from an INI file by the rules each key carries: its type, default, choices,
 * bounds and when to write back. File text, defaults and operator input all pass through
 * Interpret, so they are understood alike. ReadSetting repairs what it finds and always yields a
 * value, whereas ParseSettingInput refuses bad input with a message. SettingText turns a value
 * back into the text stored in the file.
 */
#include "common/config/settings_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "common/config/common_functions.h"

namespace quorvel::common {
namespace {

std::string Where(const SettingKey& key) { return fmt::format("[{}] {}", key.section, key.name); }

// Text is measured by its size in bytes, so an accented letter in UTF-8 counts as two. A boolean
// holds no int and would throw here, so callers leave that type out.
long long Measure(const SettingKey& key, const SettingValue& value) {
  if (key.type == SettingType::kText) return static_cast<long long>(std::get<std::string>(value).size());
  return std::get<int>(value);
}

bool Bounded(const SettingKey& key) { return key.low != LLONG_MIN || key.high != LLONG_MAX; }

// The result points into the key's own list and is valid only while that key lives unchanged. When
// several choices match, the first wins.
const SettingChoice* FindChoice(const SettingKey& key, std::string_view text) {
  for (const SettingChoice& choice : key.choices)
    if (key.choices_ignore_case ? StringsIguais(choice.text, text) : choice.text == text)
      return &choice;
  return nullptr;
}

// The value a text stands for; nullopt when it stands for none (no number, unknown choice).
std::optional<SettingValue> Interpret(const SettingKey& key, const std::string& text) {
  switch (key.type) {
    case SettingType::kInteger:
      if (auto n = platform::ParseIniInteger(text)) return SettingValue{*n};
      return std::nullopt;
    case SettingType::kBoolean:
      // Any number other than 0 is true, so "2" reads as true.
      if (auto n = platform::ParseIniInteger(text)) return SettingValue{*n != 0};
      return std::nullopt;
    case SettingType::kText:
      return SettingValue{text};
    case SettingType::kChoice:
      if (const SettingChoice* choice = FindChoice(key, text)) return SettingValue{choice->value};
      return std::nullopt;
  }
  return std::nullopt;
}

SettingValue DefaultValue(const SettingKey& key) {
  // A default that does not itself read as its type falls back to false or 0. Text always reads,
  // so it never gets past this line.
  if (auto value = Interpret(key, key.default_value)) return *value;
  switch (key.type) {
    case SettingType::kBoolean: return false;
    case SettingType::kText: return key.default_value;
    default: return 0;
  }
}

SettingKey Make(std::string section, std::string name, SettingType type, std::string value) {
  SettingKey key;
  key.section = std::move(section);
  key.name = std::move(name);
  key.type = type;
  key.default_value = std::move(value);
  return key;
}

}  // namespace

SettingKey SettingKey::Integer(std::string section, std::string name, int default_value) {
  return Make(std::move(section), std::move(name), SettingType::kInteger,
              std::to_string(default_value));
}

SettingKey SettingKey::Boolean(std::string section, std::string name, bool default_value) {
  // Kept as text like every default, so that it can be written to the file and interpreted in the
  // same way as a stored value.
  return Make(std::move(section), std::move(name), SettingType::kBoolean, default_value ? "1" : "0");
}

SettingKey SettingKey::Text(std::string section, std::string name, std::string default_value) {
  return Make(std::move(section), std::move(name), SettingType::kText, std::move(default_value));
}

SettingKey SettingKey::Choice(std::string section, std::string name, std::string default_value,
                              std::vector<SettingChoice> choices) {
  SettingKey key =
      Make(std::move(section), std::move(name), SettingType::kChoice, std::move(default_value));
  key.choices = std::move(choices);
  return key;
}

std::string SettingText(const SettingKey& key, const SettingValue& value) {
  switch (key.type) {
    case SettingType::kInteger: return std::to_string(std::get<int>(value));
    case SettingType::kBoolean: return std::get<bool>(value) ? "1" : "0";
    case SettingType::kText: return std::get<std::string>(value);
    case SettingType::kChoice:
      // A choice with an empty text is passed over, and a value without a named choice is stored
      // as the default text.
      for (const SettingChoice& choice : key.choices)
        if (choice.value == std::get<int>(value) && !choice.text.empty()) return choice.text;
      return key.default_value;
  }
  return {};
}

SettingRead ReadSetting(const platform::IniFile& ini, const SettingKey& key,
                        const SettingWarning& warn, platform::IniFile* write_to) {
  // A mistake in the calling program, not in the file, so it throws before anything is read. The
  // writes below rely on this check and do not test the pointer again.
  if (key.write_back != WriteBack::kNever && !write_to)
    throw std::logic_error(Where(key) + " is written back but the file was given read-only");
  std::string text = ini.ReadString(key.section, key.name, "");
  // ReadString gives "" both for an absent key and for a blank one, so presence is asked
  // separately.
  bool missing = !ini.ValueExists(key.section, key.name);
  if (!missing && key.unset_value) {
    const auto value = Interpret(key, text);
    // Values are compared, not texts. For an integer key whose unset_value is "0", a stored "0"
    // counts as missing, and so does a text that is no number.
    missing = !value || *value == Interpret(key, *key.unset_value);
  }
  if (missing) {
    if (key.write_back != WriteBack::kNever)
      write_to->WriteString(key.section, key.name, key.default_value);
    text = key.default_value;
  }

  // Starting from the default means that an unreadable number or boolean simply keeps it, without
  // a warning.
  SettingRead read{DefaultValue(key)};
  if (auto value = Interpret(key, text)) {
    read.value = *value;
  } else if (key.type == SettingType::kChoice) {
    // The value still holds the default here; the flag tells the caller to stay with what it
    // already has.
    if (key.unknown_choice == UnknownChoice::kKeep)
      read.keep_current = true;
    else
      read.value = key.fallback_choice;
    return read;
  }
  if (!Bounded(key) || key.type == SettingType::kBoolean || key.type == SettingType::kChoice)
    return read;

  const long long measure = Measure(key, read.value);
  // Both bounds are inclusive.
  if (measure >= key.low && measure <= key.high) return read;
  // With a range of 5..60, a stored 90 becomes 60 when clamping, and no warning is given.
  // Otherwise it becomes the default. Text cannot be clamped to a length, so it takes the default
  // in either case.
  if (key.out_of_range == OutOfRange::kClamp && key.type == SettingType::kInteger) {
    read.value = static_cast<int>(std::clamp(measure, key.low, key.high));
  } else {
    read.value = DefaultValue(key);
    // The callback may be empty, and the value is corrected all the same.
    if (warn) {
      if (key.type != SettingType::kText)
        warn(fmt::format("{} = {} fora da faixa {}..{}: usando {}", Where(key), measure, key.low,
                         key.high, key.default_value));
      else if (key.low == key.high)
        warn(fmt::format("{} deve ter {} caracteres: usando o padrão", Where(key), key.low));
      else
        warn(fmt::format("{} deve ter de {} a {} caracteres: usando o padrão", Where(key), key.low,
                         key.high));
    }
  }
  // Reached only after an out-of-range value was replaced, so the file receives the corrected one.
  // Under the other write-back modes the bad value stays in the file.
  if (key.write_back == WriteBack::kWhenMissingOrOutOfRange)
    write_to->WriteString(key.section, key.name, SettingText(key, read.value));
  return read;
}

std::variant<SettingValue, std::string> ParseSettingInput(const SettingKey& key,
                                                          const std::string& text) {
  const auto value = Interpret(key, text);
  // Only numbers and choices can fail here, since any text is a valid text value.
  if (!value) {
    if (key.type == SettingType::kChoice) return fmt::format("{}: valor desconhecido", key.name);
    return fmt::format("{}: não é um número", key.name);
  }
  if (Bounded(key) && (key.type == SettingType::kInteger || key.type == SettingType::kText)) {
    const long long measure = Measure(key, *value);
    if (measure < key.low || measure > key.high)
      return fmt::format("{}: fora da faixa {}..{}", key.name, key.low, key.high);
  }
  // Returned as a SettingValue even when it holds text; the plain string alternative of the result
  // is reserved for error messages, and callers tell the two apart by that.
  return *value;
}

}  // namespace quorvel::common
