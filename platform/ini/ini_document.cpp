/*
 * Splits ini text into classified lines, looks names up by scanning them, and joins the lines
 * again. Each line keeps its raw text beside the parsed name and value: lookups use the parsed
 * fields, Render writes only the raw text, so an edit has to change both together. Nothing is
 * indexed; a lookup first finds the line range of a section and then searches inside it. Those
 * ranges are line positions, so they hold only until lines are inserted or erased. Keys above the
 * first heading lie in no range and are kept but never found.
 */
#include "platform/ini/ini_document.h"

#include <algorithm>
#include <cctype>

namespace quorvel::platform {
namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

std::string_view Trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Line breaks in a name or value would add lines of their own to the file.
std::string OneLine(std::string_view text) {
  std::string out(text);
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return out;
}

}  // namespace

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char can hold for UTF-8
           // bytes, hence the cast. Under the default "C" locale only ASCII letters fold.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

IniDocument IniDocument::Parse(std::string_view text) {
  IniDocument doc;
  // The mark is taken off before parsing, or the first line would not start with "[" and its
  // heading would be missed; Render puts it back.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    doc.bom_ = true;
    text.remove_prefix(3);
  }
  // The first break alone decides the line end for the whole document, so a file with mixed ends
  // is written back with one kind.
  const std::size_t first_break = text.find('\n');
  if (first_break != std::string_view::npos && first_break > 0 && text[first_break - 1] == '\r')
    doc.newline_ = "\r\n";
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a break runs to the end of the text. Text that ends in a break gives no
    // extra empty line: "a=1\n" is one line.
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(start, end - start);
    // Every carriage return before the break goes with it: "x=1\r\r\n" reads "1", and still
    // does once the line is written back with the file's own line end.
    while (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    start = end + 1;

    Line line;
    line.raw = std::string(raw);
    const std::string_view trimmed = Trim(raw);
    // Text after the first "]" is ignored for the name: "[A] x" is section "A". A line such as
    // "[a=1" has no "]" and is tried as a key instead.
    if (trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.find(']') != std::string_view::npos) {
      line.kind = Kind::kSection;
      line.name = std::string(Trim(trimmed.substr(1, trimmed.find(']') - 1)));
    } else if (!trimmed.empty() && trimmed.front() != ';' && trimmed.front() != '#' &&
               trimmed.find('=') != std::string_view::npos) {
      // Only the first "=" separates, so "a=b=c" is key "a" with value "b=c".
      const std::size_t eq = trimmed.find('=');
      line.kind = Kind::kKey;
      line.name = std::string(Trim(trimmed.substr(0, eq)));
      line.value = std::string(Trim(trimmed.substr(eq + 1)));
    }
    doc.lines_.push_back(std::move(line));
  }
  return doc;
}

std::string IniDocument::Render() const {
  std::string text = bom_ ? "\xEF\xBB\xBF" : "";
  for (const Line& line : lines_) {
    text += line.raw;
    // Every line gets a line end, so a file whose last line had none gains one.
    text += newline_;
  }
  return text;
}

// A section runs from its heading to the next heading of whatever name, or to the end of the
// document. Comments just above the next heading therefore belong to the section before it.
IniDocument::Range IniDocument::FindSection(std::string_view section) const {
  Range range;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].kind != Kind::kSection) continue;
    if (range.found) {
      range.end = i;
      return range;
    }
    if (SameName(lines_[i].name, section)) {
      range.found = true;
      range.begin = i;
    }
  }
  range.end = lines_.size();
  return range;
}

std::size_t IniDocument::FindKey(const Range& range, std::string_view key) const {
  if (!range.found) return kNone;
  for (std::size_t i = range.begin + 1; i < range.end; ++i)
    if (lines_[i].kind == Kind::kKey && SameName(lines_[i].name, key)) return i;
  return kNone;
}

std::optional<std::string> IniDocument::Find(std::string_view section, std::string_view key) const {
  const std::size_t i = FindKey(FindSection(section), key);
  if (i == kNone) return std::nullopt;
  return lines_[i].value;
}

bool IniDocument::HasSection(std::string_view section) const { return FindSection(section).found; }

std::vector<std::string> IniDocument::Keys(std::string_view section) const {
  std::vector<std::string> keys;
  const Range range = FindSection(section);
  if (!range.found) return keys;
  for (std::size_t i = range.begin + 1; i < range.end; ++i) {
    if (lines_[i].kind != Kind::kKey) continue;
    // A repeated key is listed once, in the spelling of its first entry, which is also the one
    // FindKey returns.
    const bool seen = std::any_of(keys.begin(), keys.end(),
                                  [&](const std::string& k) { return SameName(k, lines_[i].name); });
    if (!seen) keys.push_back(lines_[i].name);
  }
  return keys;
}

std::vector<std::string> IniDocument::Sections() const {
  std::vector<std::string> sections;
  for (const Line& line : lines_) {
    if (line.kind != Kind::kSection) continue;
    const bool seen = std::any_of(sections.begin(), sections.end(),
                                  [&](const std::string& s) { return SameName(s, line.name); });
    if (!seen) sections.push_back(line.name);
  }
  return sections;
}

bool IniDocument::Set(std::string_view section, std::string_view key, std::string_view value) {
  // Cleaned the same way as Parse would read it back, so the comparisons below work on the stored
  // form.
  const std::string name(Trim(OneLine(key)));
  const std::string text(Trim(OneLine(value)));
  Range range = FindSection(section);
  if (!range.found) {
    // A blank line sets the new section apart, unless the document is empty or already ends in
    // one.
    if (!lines_.empty() && !Trim(lines_.back().raw).empty()) lines_.push_back({});
    lines_.push_back({Kind::kSection, "[" + OneLine(section) + "]", OneLine(section), {}});
    // The earlier range says the section is absent; the lookup is repeated to cover the new
    // heading.
    range = FindSection(section);
  }
  const std::size_t existing = FindKey(range, name);
  if (existing != kNone) {
    Line& line = lines_[existing];
    // Reporting no change here lets the caller skip rewriting the file.
    if (line.value == text) return false;
    line.value = text;
    // The key keeps the spelling already in the file, but blanks around it go: setting "X" to 10
    // turns "x = 1" into "x=10".
    line.raw = line.name + "=" + text;
    return true;
  }
  // After the section's last key, or right after its heading.
  std::size_t at = range.begin + 1;
  // Blank lines and comments that close the section stay below the new key, so the gap before the
  // next heading is kept.
  for (std::size_t i = range.begin + 1; i < range.end; ++i)
    if (lines_[i].kind == Kind::kKey) at = i + 1;
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at),
                Line{Kind::kKey, name + "=" + text, name, text});
  return true;
}

bool IniDocument::EraseSection(std::string_view section) {
  bool changed = false;
  // Goes on until no section of that name is left; otherwise the next duplicate would become the
  // one that counts. Each pass removes at least the heading, so the loop ends.
  for (Range range = FindSection(section); range.found; range = FindSection(section)) {
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(range.begin),
                 lines_.begin() + static_cast<std::ptrdiff_t>(range.end));
    changed = true;
  }
  return changed;
}

bool IniDocument::DeleteKey(std::string_view section, std::string_view key) {
  const std::size_t i = FindKey(FindSection(section), key);
  if (i == kNone) return false;
  lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(i));
  return true;
}

}  // namespace quorvel::platform
