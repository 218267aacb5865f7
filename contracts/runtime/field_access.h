#pragma once
// Reaching a field of a record through its descriptor. Every record class derives singly from
// RecordBase, so each class level starts at the object's address and a field's offset within
// its own level is also its offset within the object.
#include <cstdint>
#include <cstring>

#include "contracts/runtime/complex.h"

namespace quorvel::contracts {

template <class T>
T& FieldRef(ComplexBase& object, const FieldInfo& field) {
  return *reinterpret_cast<T*>(reinterpret_cast<char*>(&object) + field.offset);
}
template <class T>
const T& FieldRef(const ComplexBase& object, const FieldInfo& field) {
  return *reinterpret_cast<const T*>(reinterpret_cast<const char*>(&object) + field.offset);
}

// Enumerations are `enum class : std::int32_t`; they are read and written as their ordinal.
inline std::int32_t LoadOrdinal(const void* slot) {
  std::int32_t v;
  std::memcpy(&v, slot, sizeof v);
  return v;
}
inline void StoreOrdinal(void* slot, std::int32_t v) { std::memcpy(slot, &v, sizeof v); }

// Scalar slots by kind (fields and array items share the representation).
bool ScalarEquals(FieldKind kind, const void* a, const void* b);
void ScalarCopy(FieldKind kind, void* to, const void* from);

}  // namespace quorvel::contracts
