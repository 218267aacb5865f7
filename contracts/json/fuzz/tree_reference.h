#pragma once
// What ParseJsonText must build, the slow way: nlohmann's own parse with a callback that drops a
// member whose name its object already has; and a comparison of trees that, unlike ==, tells
// integers, unsigned integers and floats apart. For the tests and the fuzz harness.
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::contracts::reference {

inline nlohmann::ordered_json FirstWinsParse(std::string_view text) {
  using Event = nlohmann::ordered_json::parse_event_t;
  std::vector<std::unordered_set<std::string>> names;  // per depth, of the object open there
  auto first_wins = [&names](int depth, Event event, nlohmann::ordered_json& parsed) {
    const auto level = static_cast<std::size_t>(depth);
    if (event == Event::object_start) {
      if (names.size() < level + 2) names.resize(level + 2);
      names[level + 1].clear();
    } else if (event == Event::key) {
      if (names.size() < level + 1) names.resize(level + 1);
      return names[level].insert(parsed.get_ref<const std::string&>()).second;
    }
    return true;
  };
  return nlohmann::ordered_json::parse(text, first_wins, false);
}

inline bool SameTree(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
      if (i.key() != j.key() || !SameTree(i.value(), j.value())) return false;
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!SameTree(a[i], b[i])) return false;
    return true;
  }
  if (a.is_discarded()) return true;
  return a == b;
}

}  // namespace quorvel::contracts::reference
