#include "contracts/json/json_text.h"

#include <charconv>
#include <memory>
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

using Tree = nlohmann::ordered_json;

// Builds the tree from the parser's events, as nlohmann's own builder does, except that a member
// whose name its object already has is passed over with everything under it.
class FirstWinsBuilder {
 public:
  explicit FirstWinsBuilder(Tree& root) : root_(root) {}

  bool null() { return Value(nullptr); }
  bool boolean(bool value) { return Value(value); }
  bool number_integer(Tree::number_integer_t value) { return Value(value); }
  bool number_unsigned(Tree::number_unsigned_t value) { return Value(value); }
  bool number_float(Tree::number_float_t value, const Tree::string_t& /*text*/) { return Value(value); }
  bool string(Tree::string_t& value) { return Value(value); }
  bool binary(Tree::binary_t& value) { return Value(std::move(value)); }
  bool start_object(std::size_t /*size*/) { return Open(Tree::value_t::object); }
  bool start_array(std::size_t /*size*/) { return Open(Tree::value_t::array); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }

  bool key(Tree::string_t& name) {
    if (passed_over_ > 0) return true;
    Frame& frame = frames_.back();
    auto& members = frame.json->get_ref<Tree::object_t&>();
    if (!IsNew(frame, members, name)) {
      pass_over_next_ = true;
      return true;
    }
    members.emplace_back(name, nullptr);
    member_ = &members.back().second;
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const Exception& /*error*/) {
    failed_ = true;
    return false;
  }

  bool Failed() const { return failed_; }

 private:
  struct Frame {
    Tree* json;
    // The names of a large object (from a hostile body, say), where a search of the members
    // would grow with the square of their number.
    std::unique_ptr<std::unordered_set<std::string>> large;
  };
  static constexpr std::size_t kSearchLimit = 32;
  static constexpr std::size_t kRecordDepths = 4;
  static constexpr std::size_t kRecordSize = 32;
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  static bool IsNew(Frame& frame, const Tree::object_t& members, const std::string& name) {
    if (!frame.large) {
      for (const auto& member : members)
        if (member.first == name) return false;
      if (members.size() < kSearchLimit) return true;
      frame.large = std::make_unique<std::unordered_set<std::string>>();
      for (const auto& member : members) frame.large->insert(member.first);
    }
    return frame.large->insert(name).second;
  }

  // Where the next value goes; none when it is passed over.
  template <class V>
  Tree* Place(V&& value) {
    if (passed_over_ > 0) return nullptr;
    if (pass_over_next_) {
      pass_over_next_ = false;
      return nullptr;
    }
    if (frames_.empty()) {
      root_ = Tree(std::forward<V>(value));
      return &root_;
    }
    Tree& parent = *frames_.back().json;
    if (parent.is_array()) {
      auto& items = parent.get_ref<Tree::array_t&>();
      items.emplace_back(std::forward<V>(value));
      return &items.back();
    }
    *member_ = Tree(std::forward<V>(value));
    return member_;
  }

  template <class V>
  bool Value(V&& value) {
    Place(std::forward<V>(value));
    return true;
  }

  bool Open(Tree::value_t type) {
    if (Tree* placed = Place(type)) {
      // An object takes room for as many members as the last one closed at its depth (records of
      // a list are alike), the first of a body's records for a record's usual size: growing one
      // member at a time copies every name each time.
      const std::size_t depth = frames_.size();
      if (type == Tree::value_t::object) {
        std::size_t room = depth < kRecordDepths ? kRecordSize : 0;
        if (depth < last_sizes_.size() && last_sizes_[depth] != kNone) room = last_sizes_[depth];
        placed->get_ref<Tree::object_t&>().reserve(room);
      }
      frames_.push_back({placed, nullptr});
    } else {
      ++passed_over_;
    }
    return true;
  }

  bool Close() {
    if (passed_over_ > 0) {
      --passed_over_;
      return true;
    }
    const Tree& closed = *frames_.back().json;
    frames_.pop_back();
    if (closed.is_object()) {
      const std::size_t depth = frames_.size();
      if (last_sizes_.size() <= depth) last_sizes_.resize(depth + 1, kNone);
      last_sizes_[depth] = closed.size();
    }
    return true;
  }

  Tree& root_;
  std::vector<Frame> frames_;  // the open objects and lists kept in the tree
  std::vector<std::size_t> last_sizes_;  // members of the object closed last, by depth
  Tree* member_ = nullptr;     // the member whose name was read last
  bool pass_over_next_ = false;
  int passed_over_ = 0;  // depth within an object or list being passed over
  bool failed_ = false;
};

}  // namespace

Tree ParseJsonText(std::string_view text) {
  Tree root;
  FirstWinsBuilder builder(root);
  const bool parsed = Tree::sax_parse(text, &builder);
  if (!parsed || builder.Failed()) return Tree(Tree::value_t::discarded);
  return root;
}

}  // namespace quorvel::contracts
