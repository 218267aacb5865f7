/*
 * Copies, compares and fills contract objects by walking their class descriptors instead of using
 * code per class. Assign checks the classes and then calls the virtual AssignContent; records go
 * through their fields level by level, and nested objects re-enter Assign, so the copy is deep.
 * Comparison and test filling recurse in the same way. Fields are reached by offset, so a
 * descriptor's kind must match the member's real type.
 */
#include "contracts/runtime/complex.h"

#include <fmt/format.h>

#include <string>

#include "contracts/runtime/arrays.h"
#include "contracts/runtime/errors.h"
#include "contracts/runtime/field_access.h"
#include "contracts/runtime/variant.h"
#include "platform/clock/date_time.h"

namespace quorvel::contracts {
namespace {

void CopyField(ComplexBase& to, const ComplexBase& from, const FieldInfo& f) {
  if (f.kind != FieldKind::Record && f.kind != FieldKind::Array) {
    ScalarCopy(f.kind, reinterpret_cast<char*>(&to) + f.offset,
               reinterpret_cast<const char*>(&from) + f.offset);
    return;
  }
  auto& target = FieldRef<NestedBase>(to, f);
  // Peek leaves a missing source field missing, so copying does not alter the source.
  const ComplexBase* source = FieldRef<NestedBase>(from, f).Peek();
  if (source) {
    target.GetOrCreate(*f.nested).Assign(*source);
  } else if (target.Created()) {
    // The target's object is overwritten with empty content rather than removed, so pointers to it
    // stay valid.
    target.Peek()->Assign(*f.nested->create());
  }
}

// Every class level from the root, each with the fields it declares (re-declared ones too).
void CopyLevels(ComplexBase& to, const ComplexBase& from, const ClassInfo& level) {
  if (level.base) CopyLevels(to, from, *level.base);
  for (const FieldInfo& f : level.Orders().declared) CopyField(to, from, f);
}

bool SameNested(const ComplexBase* a, const ComplexBase* b, const ClassInfo& cls) {
  // Two missing objects are equal without creating anything, which also ends the recursion for
  // classes that nest themselves.
  if (!a && !b) return true;
  std::unique_ptr<ComplexBase> empty;
  if (!a || !b) empty = cls.create();
  return SameContent(a ? *a : *empty, b ? *b : *empty);
}

bool SameLevels(const ComplexBase& a, const ComplexBase& b, const ClassInfo& level) {
  if (level.base && !SameLevels(a, b, *level.base)) return false;
  for (const FieldInfo& f : level.Orders().declared) {
    if (f.kind == FieldKind::Record || f.kind == FieldKind::Array) {
      if (!SameNested(FieldRef<NestedBase>(a, f).Peek(), FieldRef<NestedBase>(b, f).Peek(), *f.nested))
        return false;
    } else if (!ScalarEquals(f.kind, reinterpret_cast<const char*>(&a) + f.offset,
                             reinterpret_cast<const char*>(&b) + f.offset)) {
      return false;
    }
  }
  return true;
}

void FillScalar(FieldKind kind, const EnumInfo* enumeration, void* slot, unsigned seed) {
  switch (kind) {
    // The result lies between -1000000 and 999999: seed 1 gives 7919 - 1000000 = -992081.
    case FieldKind::Integer: *static_cast<std::int32_t*>(slot) = static_cast<std::int32_t>(seed * 7919u % 2000000u) - 1000000; break;
    // Values this far above 2^53 expose code that passes an Int64 through a double, which cannot
    // hold each integer there.
    case FieldKind::Int64: *static_cast<std::int64_t*>(slot) = 1234567890123456789LL - seed; break;
    case FieldKind::Double:
    // Multiples of a quarter are exact in binary, so they can be compared with ==; seed 3 gives
    // 1.75.
    case FieldKind::Currency: *static_cast<double*>(slot) = seed * 0.5 + 0.25; break;
    case FieldKind::Byte: *static_cast<std::uint8_t*>(slot) = static_cast<std::uint8_t>(seed % 256); break;
    case FieldKind::DateTime: *static_cast<platform::TDateTime*>(slot) = platform::TDateTime(40301.5 + seed); break;
    // The text mixes quotes, a backslash, a tab, a control character and non-ASCII letters to
    // exercise escaping and encoding.
    case FieldKind::String:
    case FieldKind::WideString:
      *static_cast<std::string*>(slot) = fmt::format("t{} \"ação\"/\\\t\x01", seed);
      break;
    case FieldKind::Boolean: *static_cast<std::uint8_t*>(slot) = seed % 2 == 1 ? 1 : 0; break;
    case FieldKind::Variant: *static_cast<Variant*>(slot) = Variant(fmt::format("v{}", seed)); break;
    // The remainder keeps the ordinal in range: seed 7 with 3 values gives 1. The enumeration must
    // have at least one value.
    case FieldKind::Enum: StoreOrdinal(slot, static_cast<std::int32_t>(seed % static_cast<unsigned>(enumeration->count))); break;
    case FieldKind::Record:
    case FieldKind::Array: break;
  }
}

}  // namespace

void ComplexBase::Assign(const ComplexBase& source) {
  const ClassInfo& mine = GetClassInfo();
  const ClassInfo& theirs = source.GetClassInfo();
  if (!theirs.IsA(mine)) throw EConvertError(fmt::format("Cannot assign a {} to a {}", theirs.name, mine.name));
  // Needed for arrays above all: their AssignContent clears the target first, which would empty
  // the source too.
  if (&source == this) return;
  AssignContent(source);
}

// The walk follows this object's class, so fields that a derived source adds are not copied.
void ComplexBase::AssignContent(const ComplexBase& source) { CopyLevels(*this, source, GetClassInfo()); }

std::unique_ptr<ComplexBase> ComplexBase::Clone() const {
  // The descriptor comes from a virtual call, so the copy has the object's actual class even when
  // called through a base reference.
  auto copy = GetClassInfo().create();
  copy->Assign(*this);
  return copy;
}

bool SameContent(const ComplexBase& a, const ComplexBase& b) {
  const ClassInfo& cls = a.GetClassInfo();
  // Stricter than Assign: both objects must have the very same class, not a derived one.
  if (&cls != &b.GetClassInfo()) return false;
  if (cls.IsRecord()) return SameLevels(a, b, cls);
  const auto& x = static_cast<const ArrayBase&>(a);
  const auto& y = static_cast<const ArrayBase&>(b);
  if (x.Count() != y.Count()) return false;
  for (int i = 0; i < x.Count(); ++i) {
    if (cls.item_kind == FieldKind::Record) {
      if (!SameNested(static_cast<const ComplexBase*>(x.GetItemRef(i)),
                      static_cast<const ComplexBase*>(y.GetItemRef(i)), *cls.item_class))
        return false;
    } else if (!ScalarEquals(cls.item_kind, x.GetItemRef(i), y.GetItemRef(i))) {
      return false;
    }
  }
  return true;
}

// Each nesting step uses one level of depth. At depth 3, a record's array field is filled at 2,
// its items at 1 and their nested records at 0, where only scalar fields are set. An array reached
// at depth 0 is left empty.
void FillForTest(ComplexBase& object, unsigned seed, int items, int depth) {
  const ClassInfo& cls = object.GetClassInfo();
  if (cls.IsArray()) {
    auto& array = static_cast<ArrayBase&>(object);
    array.Resize(depth > 0 ? items : 0);
    for (int i = 0; i < array.Count(); ++i) {
      // Neighbouring items get consecutive seeds: seed 2 gives 63 for item 0 and 64 for item 1.
      const unsigned s = seed * 31u + static_cast<unsigned>(i) + 1u;
      if (cls.item_kind == FieldKind::Record)
        FillForTest(*static_cast<ComplexBase*>(array.GetItemRef(i)), s, items, depth - 1);
      else
        FillScalar(cls.item_kind, cls.item_enum, array.GetItemRef(i), s);
    }
    return;
  }
  unsigned n = seed;
  for (const FieldInfo& f : cls.Published()) {
    // Counts nested fields even when depth skips them, so a scalar's value does not depend on
    // depth.
    ++n;
    if (f.kind == FieldKind::Record || f.kind == FieldKind::Array) {
      if (depth > 0) FillForTest(FieldRef<NestedBase>(object, f).GetOrCreate(*f.nested), n * 17u, items, depth - 1);
    } else {
      FillScalar(f.kind, f.enumeration, reinterpret_cast<char*>(&object) + f.offset, n);
    }
  }
}

bool ScalarEquals(FieldKind kind, const void* a, const void* b) {
  switch (kind) {
    case FieldKind::Integer: return *static_cast<const std::int32_t*>(a) == *static_cast<const std::int32_t*>(b);
    case FieldKind::Int64: return *static_cast<const std::int64_t*>(a) == *static_cast<const std::int64_t*>(b);
    case FieldKind::Double:
    // Exact comparison without tolerance; a NaN is unequal even to its own copy.
    case FieldKind::Currency: return *static_cast<const double*>(a) == *static_cast<const double*>(b);
    case FieldKind::Byte:
    case FieldKind::Boolean: return *static_cast<const std::uint8_t*>(a) == *static_cast<const std::uint8_t*>(b);
    case FieldKind::DateTime:
      return *static_cast<const platform::TDateTime*>(a) == *static_cast<const platform::TDateTime*>(b);
    case FieldKind::String:
    case FieldKind::WideString: return *static_cast<const std::string*>(a) == *static_cast<const std::string*>(b);
    case FieldKind::Variant: return *static_cast<const Variant*>(a) == *static_cast<const Variant*>(b);
    case FieldKind::Enum: return LoadOrdinal(a) == LoadOrdinal(b);
    // Nested kinds are compared through SameNested by the callers and would count as different
    // here.
    case FieldKind::Record:
    case FieldKind::Array: break;
  }
  return false;
}

// Fixed-size numbers are copied as raw bytes, but texts need their own assignment, since a byte
// copy would leave two strings sharing one buffer. Both slots must already hold constructed
// values.
void ScalarCopy(FieldKind kind, void* to, const void* from) {
  switch (kind) {
    case FieldKind::Integer:
    case FieldKind::Enum: std::memcpy(to, from, 4); break;
    case FieldKind::Int64:
    case FieldKind::Double:
    case FieldKind::Currency: std::memcpy(to, from, 8); break;
    case FieldKind::DateTime:
      *static_cast<platform::TDateTime*>(to) = *static_cast<const platform::TDateTime*>(from);
      break;
    case FieldKind::Byte:
    case FieldKind::Boolean: std::memcpy(to, from, 1); break;
    case FieldKind::String:
    case FieldKind::WideString: *static_cast<std::string*>(to) = *static_cast<const std::string*>(from); break;
    case FieldKind::Variant: *static_cast<Variant*>(to) = *static_cast<const Variant*>(from); break;
    case FieldKind::Record:
    case FieldKind::Array: break;
  }
}

}  // namespace quorvel::contracts
