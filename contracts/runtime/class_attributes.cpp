/*
 * Answers attribute queries from the class descriptor, letting a process-wide list of overrides,
 * keyed by unit and attribute name, replace the value. The list has no lock, so overrides must be
 * in place before other threads read it.
 */
#include "contracts/runtime/class_attributes.h"

#include <vector>

namespace quorvel::contracts {
namespace {

struct UnitAttribute {
  std::string unit, name, value;
};

// Filled at start-up only, read afterwards.
std::vector<UnitAttribute>& UnitAttributes() {
  static std::vector<UnitAttribute> values;
  return values;
}

bool InRange(const ClassInfo& cls, int index) { return index >= 0 && index < cls.attribute_count; }

}  // namespace

std::int32_t GetAttributeCount(const ClassInfo& cls) { return cls.attribute_count; }

std::string GetAttributeName(const ClassInfo& cls, int index) {
  return InRange(cls, index) ? cls.attributes[index].name : "";
}

std::string GetAttributeValue(const ClassInfo& cls, int index) {
  if (!InRange(cls, index)) return "";
  const std::string_view name = cls.attributes[index].name;
  // Unit and name are compared by content, not by pointer.
  for (const UnitAttribute& a : UnitAttributes())
    if (a.unit == cls.unit && a.name == name) return a.value;
  return cls.attributes[index].value;
}

void SetUnitAttributeValue(std::string_view unit, std::string_view name, std::string value) {
  // Replacing in place keeps one entry per unit and name, so the lookup's first match is the
  // latest value.
  for (UnitAttribute& a : UnitAttributes()) {
    if (a.unit == unit && a.name == name) {
      a.value = std::move(value);
      return;
    }
  }
  UnitAttributes().push_back({std::string(unit), std::string(name), std::move(value)});
}

}  // namespace quorvel::contracts
