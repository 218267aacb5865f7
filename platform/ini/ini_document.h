#pragma once
// The text of an ini file as lines, edited in place so that comments, blank lines and the order
// of untouched lines stay as they were. Section and key names compare without regard to case;
// the first of two equal sections or keys is the one that counts.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::platform {

class IniDocument {
 public:
  static IniDocument Parse(std::string_view text);
  std::string Render() const;

  std::optional<std::string> Find(std::string_view section, std::string_view key) const;
  bool HasSection(std::string_view section) const;
  std::vector<std::string> Keys(std::string_view section) const;
  std::vector<std::string> Sections() const;

  // Each returns true when the text changed.
  bool Set(std::string_view section, std::string_view key, std::string_view value);
  bool EraseSection(std::string_view section);
  bool DeleteKey(std::string_view section, std::string_view key);

 private:
  enum class Kind { kSection, kKey, kOther };
  struct Line {
    Kind kind = Kind::kOther;
    std::string raw;
    std::string name;   // section name, or key name
    std::string value;  // key value
  };
  // [begin, end) line indexes of the first section of that name; end is npos when absent.
  struct Range {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool found = false;
  };
  Range FindSection(std::string_view section) const;
  std::size_t FindKey(const Range& range, std::string_view key) const;

  std::vector<Line> lines_;
  std::string newline_ = "\n";
  bool bom_ = false;
};

bool SameName(std::string_view a, std::string_view b);

}  // namespace quorvel::platform
