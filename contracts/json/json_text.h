#pragma once
// JSON text as the broker bodies carry it: compact, members in insertion order, strings in UTF-8
// with \" \\ \/ \b \t \n \f \r and \u00XX escapes, numbers in the general form with up to 15
// significant digits. nlohmann's dump differs in numbers and escapes, so bodies are written here.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace quorvel::contracts {

void AppendJsonString(std::string& out, std::string_view text);
// A finite number in the general form; NaN and infinity have no JSON form and are written null.
void AppendJsonNumber(std::string& out, double value);
void AppendJsonInteger(std::string& out, std::int64_t value);

// A body's tree, members in text order. A member given twice keeps its first value, as the
// text reader (JsonTextMemberToObjetoRO) does; nlohmann's own parse keeps the last. Invalid text
// gives a discarded value (is_discarded()).
nlohmann::ordered_json ParseJsonText(std::string_view text);

std::string JsonText(const nlohmann::ordered_json& value);
std::string JsonText(const nlohmann::json& value);

// Writes JSON text directly, without a tree. Commas are placed by the writer.
class JsonTextWriter {
 public:
  explicit JsonTextWriter(std::string& out) : out_(out) {}
  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  void Key(std::string_view name) {
    Separate();
    AppendJsonString(out_, name);
    out_ += ':';
    after_key_ = true;
  }
  void String(std::string_view text) {
    Separate();
    AppendJsonString(out_, text);
  }
  void Integer(std::int64_t value) {
    Separate();
    AppendJsonInteger(out_, value);
  }
  void Number(double value) {
    Separate();
    AppendJsonNumber(out_, value);
  }
  void Boolean(bool value) {
    Separate();
    out_ += value ? "true" : "false";
  }
  void Null() {
    Separate();
    out_ += "null";
  }

 private:
  void Separate() {
    if (after_key_) {
      after_key_ = false;
    } else if (need_comma_) {
      out_ += ',';
    }
    need_comma_ = true;
  }
  void Open(char c) {
    Separate();
    out_ += c;
    need_comma_ = false;
  }
  void Close(char c) {
    out_ += c;
    need_comma_ = true;
  }

  std::string& out_;
  bool need_comma_ = false;
  bool after_key_ = false;
};

}  // namespace quorvel::contracts
