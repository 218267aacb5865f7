// Ini reader: any text parses; what is read survives a save (render and parse again), also after
// an edit; the typed reads of IniFile take any value.
// Input: the file's text, then optionally a NUL and "section\nkey\nvalue" for an edit.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/ini/ini_document.h"
#include "platform/ini/ini_file.h"

namespace {

using quorvel::platform::IniDocument;
using quorvel::platform::IniFile;

// Every value as Find answers it, section by section, in a form two documents can compare.
std::string Content(const IniDocument& doc) {
  std::string out;
  for (const auto& section : doc.Sections()) {
    out += "[" + section + "]\n";
    for (const auto& key : doc.Keys(section)) out += key + "=" + doc.Find(section, key).value_or("?") + "\n";
  }
  return out;
}

void MustSurviveSave(const IniDocument& doc) {
  if (Content(IniDocument::Parse(doc.Render())) != Content(doc)) std::abort();
}

// Names the file can hold: what Set writes reads back as the same section and key.
bool Holdable(std::string_view section, std::string_view key) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  for (std::string_view name : {section, key})
    if (name.empty() || blank(name.front()) || blank(name.back()) ||
        name.find_first_of("\r\n") != std::string_view::npos)
      return false;
  return section.find(']') == std::string_view::npos &&
         key.find('=') == std::string_view::npos && key.find_first_of(";#[") != 0;
}

std::string_view NextLine(std::string_view& text) {
  const size_t end = text.find('\n');
  const std::string_view line = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view text = input.substr(0, nul);

  IniDocument doc = IniDocument::Parse(text);
  MustSurviveSave(doc);
  if (nul != std::string_view::npos) {
    std::string_view edit = input.substr(nul + 1);
    const std::string_view section = NextLine(edit), key = NextLine(edit);
    if (!Holdable(section, key)) return 0;
    doc.Set(section, key, edit);
    MustSurviveSave(doc);
    doc.DeleteKey(section, key);
    MustSurviveSave(doc);
    doc.EraseSection(section);
    MustSurviveSave(doc);
  }

  static const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("qv-ini-fuzz-" + std::to_string(getpid()) + ".ini");
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  const IniFile ini(file);
  for (const auto& section : ini.ReadSections())
    for (const auto& key : ini.ReadSection(section)) {
      ini.ReadInteger(section, key, 7);
      ini.ReadFloat(section, key, 0.5);
      ini.ReadBool(section, key, true);
    }
  return 0;
}
