#include "contracts/json/json_text.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <unordered_set>
#include <vector>

#include "contracts/runtime/number_text.h"

namespace quorvel::contracts {

void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '"';
  std::size_t plain = 0;  // start of the run of bytes copied unchanged
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const char* escape = nullptr;
    switch (c) {
      case '"': escape = "\\\""; break;
      case '\\': escape = "\\\\"; break;
      case '/': escape = "\\/"; break;
      case '\b': escape = "\\b"; break;
      case '\t': escape = "\\t"; break;
      case '\n': escape = "\\n"; break;
      case '\f': escape = "\\f"; break;
      case '\r': escape = "\\r"; break;
      default:
        if (c >= 0x20) continue;
    }
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    if (escape) {
      out += escape;
    } else {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  out.append(text.data() + plain, text.size() - plain);
  out += '"';
}

void AppendJsonNumber(std::string& out, double value) {
  if (!AppendGeneralNumber(out, value)) out += "null";
}

void AppendJsonInteger(std::string& out, std::int64_t value) {
  char buf[24];
  auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, result.ptr);
}

namespace {

template <class Json>
void Write(JsonTextWriter& w, const Json& value) {
  using nlohmann::detail::value_t;
  switch (value.type()) {
    case value_t::object:
      w.BeginObject();
      for (auto it = value.begin(); it != value.end(); ++it) {
        w.Key(it.key());
        Write(w, it.value());
      }
      w.EndObject();
      break;
    case value_t::array:
      w.BeginArray();
      for (const auto& item : value) Write(w, item);
      w.EndArray();
      break;
    case value_t::string: w.String(value.template get_ref<const std::string&>()); break;
    case value_t::boolean: w.Boolean(value.template get<bool>()); break;
    case value_t::number_integer: w.Integer(value.template get<std::int64_t>()); break;
    case value_t::number_unsigned: {
      const auto v = value.template get<std::uint64_t>();
      if (v <= static_cast<std::uint64_t>(INT64_MAX)) {
        w.Integer(static_cast<std::int64_t>(v));
      } else {
        w.Number(static_cast<double>(v));
      }
      break;
    }
    case value_t::number_float: w.Number(value.template get<double>()); break;
    case value_t::null:
    case value_t::binary:
    case value_t::discarded: w.Null(); break;
  }
}

template <class Json>
std::string Text(const Json& value) {
  std::string out;
  JsonTextWriter w(out);
  Write(w, value);
  return out;
}

}  // namespace

std::string JsonText(const nlohmann::ordered_json& value) { return Text(value); }
std::string JsonText(const nlohmann::json& value) { return Text(value); }

namespace {

// The member names of one open object. Objects are small, so a plain list is searched until it
// grows past a few dozen names; a large one (from a hostile body, say) moves to a hash set.
class MemberNames {
 public:
  void Clear() {
    list_.clear();
    set_.clear();
  }
  // False when the name was seen before in this object.
  bool Insert(const std::string& name) {
    if (set_.empty()) {
      if (std::find(list_.begin(), list_.end(), name) != list_.end()) return false;
      if (list_.size() < kListLimit) {
        list_.push_back(name);
        return true;
      }
      set_.insert(list_.begin(), list_.end());
      list_.clear();
    }
    return set_.insert(name).second;
  }

 private:
  static constexpr std::size_t kListLimit = 32;
  std::vector<std::string> list_;
  std::unordered_set<std::string> set_;
};

}  // namespace

nlohmann::ordered_json ParseJsonText(std::string_view text) {
  using Event = nlohmann::ordered_json::parse_event_t;
  // Member names seen so far in the object open at each depth.
  std::vector<MemberNames> names;
  auto first_wins = [&names](int depth, Event event, nlohmann::ordered_json& parsed) {
    const auto level = static_cast<std::size_t>(depth);
    if (event == Event::object_start) {
      if (names.size() < level + 2) names.resize(level + 2);
      names[level + 1].Clear();
    } else if (event == Event::key) {
      if (names.size() < level + 1) names.resize(level + 1);
      return names[level].Insert(parsed.get_ref<const std::string&>());
    }
    return true;
  };
  return nlohmann::ordered_json::parse(text, first_wins, false);
}

}  // namespace quorvel::contracts
