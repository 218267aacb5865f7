#pragma once
// The name/value attributes a record or array class reports to the serializer, by index.
#include <cstdint>
#include <string>
#include <string_view>

#include "contracts/runtime/descriptors.h"

namespace quorvel::contracts {

std::int32_t GetAttributeCount(const ClassInfo& cls);
// Empty text for an index outside the class's attributes.
std::string GetAttributeName(const ClassInfo& cls, int index);
// The value the schema gives, unless the program set another for the class's unit.
std::string GetAttributeValue(const ClassInfo& cls, int index);

// For every class of `unit` that reports attribute `name`, its value becomes `value` (a setting
// of the program). Called at start-up, before any thread starts.
void SetUnitAttributeValue(std::string_view unit, std::string_view name, std::string value);

}  // namespace quorvel::contracts
