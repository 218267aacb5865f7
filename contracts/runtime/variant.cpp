/*
 * Turns a Variant into text by dispatching on the alternative it holds; each alternative has an
 * exact overload, so a bool gives "True" or "False" instead of converting to a number.
 */
#include "contracts/runtime/variant.h"

#include "contracts/runtime/number_text.h"

namespace quorvel::contracts {

std::string Variant::Text() const {
  struct Visitor {
    std::string operator()(Unassigned) const { return {}; }
    std::string operator()(Null) const { return {}; }
    std::string operator()(bool v) const { return v ? "True" : "False"; }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return GeneralNumberText(v); }
    std::string operator()(const std::string& v) const { return v; }
  };
  return std::visit(Visitor{}, value_);
}

}  // namespace quorvel::contracts
