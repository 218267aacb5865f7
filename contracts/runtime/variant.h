#pragma once
// The Variant field type: unassigned, null, or a Boolean, integer, floating-point or text value.
#include <cstdint>
#include <string>
#include <variant>

namespace quorvel::contracts {

class Variant {
 public:
  struct Unassigned {
    friend bool operator==(Unassigned, Unassigned) = default;
  };
  struct Null {
    friend bool operator==(Null, Null) = default;
  };
  using Value = std::variant<Unassigned, Null, bool, std::int64_t, double, std::string>;

  Variant() = default;
  Variant(bool v) : value_(v) {}  // NOLINT: implicit on purpose, like the original type
  Variant(int v) : value_(static_cast<std::int64_t>(v)) {}
  Variant(std::int64_t v) : value_(v) {}
  Variant(double v) : value_(v) {}
  Variant(std::string v) : value_(std::move(v)) {}
  Variant(const char* v) : value_(std::string(v)) {}
  static Variant MakeNull() {
    Variant v;
    v.value_ = Null{};
    return v;
  }

  bool IsUnassigned() const { return std::holds_alternative<Unassigned>(value_); }
  bool IsNull() const { return std::holds_alternative<Null>(value_); }
  const Value& Get() const { return value_; }

  // The value as text, as the broker carries it: "" for null and unassigned, "True"/"False",
  // decimal integers, numbers with "." and up to 15 significant digits.
  std::string Text() const;

  friend bool operator==(const Variant&, const Variant&) = default;

 private:
  Value value_;
};

}  // namespace quorvel::contracts
