/*
 * Renders database values as log text: std::visit picks the overload for the alternative the
 * variant holds, and dates go through DateTimeToText.
 */
#include "platform/firebird/value.h"

#include <cstdio>
#include <sstream>

namespace quorvel::platform::firebird {

std::string DateTimeToText(TDateTime t) {
  const DateParts p = t.ToParts();
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", p.year, p.month, p.day,
                p.hour, p.minute, p.second, p.millisecond);
  return buf;
}

std::string ValueToText(const Value& v) {
  struct Visitor {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(bool b) const { return b ? "True" : "False"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const {
      // Up to fifteen significant digits, so 0.1 prints as 0.1 and 2.0 as 2; std::to_string would
      // give six decimals for both.
      std::ostringstream s;
      s.precision(15);
      s << d;
      return s.str();
    }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(TDateTime t) const { return DateTimeToText(t); }
  };
  return std::visit(Visitor{}, v);
}

}  // namespace quorvel::platform::firebird
