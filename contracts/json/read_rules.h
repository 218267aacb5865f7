/*
 * Turns one JSON value into the typed value of a slot, an untyped pointer whose real type the kind
 * tells. ReadScalarField is the strict entry and ReadScalarItem the lenient one, which also takes
 * numbers given as text; both check the value first and store last, so a refused value leaves the
 * slot as it was. Records and arrays are passed over here, because the callers walk them and use
 * Resolve to find the class to create. The functions keep no state between calls.
 */
#pragma once
// The reading rules shared by the tree reader and the text reader: what each JSON value becomes
// in a field or an array item of each kind, and the errors.
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "contracts/runtime/errors.h"
#include "contracts/runtime/field_access.h"
#include "contracts/runtime/number_text.h"
#include "contracts/runtime/registry.h"
#include "contracts/runtime/variant.h"
#include "platform/clock/date_time.h"

namespace quorvel::contracts::json_rules {


inline const char* TypeName(const auto& value) { return value.type_name(); }

// The callers count on this never returning: ScalarText and ScalarVariant end with it instead of a
// return, and ReadScalarItem would otherwise store a number that was never set.
[[noreturn]] inline void WrongType(std::string_view what, std::string_view expected, const auto& value) {
  throw EJsonTypeError(fmt::format("{}: expected {}, found {}", what, expected, TypeName(value)));
}

// The class that the registry answers for `cls`'s name, which must be `cls` or derived from it.
inline const ClassInfo& Resolve(const ClassInfo& cls, const ClassRegistry& registry) {
  // The lookup goes by name, so the registry can answer with a derived class registered under the
  // same name.
  const ClassInfo* found = registry.FindROClass(cls.name);
  if (!found) throw EInvalidCast(fmt::format("Class {} is not registered", cls.name));
  // Callers cast the created object to the type they asked for, so a class of the same name
  // outside that line must stop here.
  if (!found->IsA(cls))
    throw EInvalidCast(fmt::format("Invalid class typecast: {} of {} is not {} of {}", found->name, found->unit,
                                   cls.name, cls.unit));
  return *found;
}

// Succeeds only when the whole text is one decimal number that fits: "+12" gives 12, while "12.5",
// "12 " and an overflow fail. The output may be written even on failure (12 for "12.5"), so it
// counts only after a true result.
inline bool ParseInt64(std::string_view text, std::int64_t& out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), out);
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// Unlike ParseInt64 it takes no leading plus sign: "1.5" and "1e3" pass, "+1.5" and "1.5x" do not.
inline bool ParseDouble(std::string_view text, double& out) {
  if (text.empty()) return false;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), out);
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// A JSON number as a whole number: integers exactly; floats by `round` (truncation for fields,
// nearest with halves to even for array items). Out of [lo, hi] raises ERangeError.
template <class Json>
std::int64_t WholeNumber(const Json& value, std::int64_t lo, std::int64_t hi, bool round_half_even,
                         std::string_view what) {
  // Unsigned is tested first because is_number_integer is also true for unsigned values, and 2^63
  // or more would not survive the int64 read below. Only hi is compared, which holds as long as lo
  // is not above zero.
  if (value.is_number_unsigned()) {
    const auto v = value.template get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(hi)) throw ERangeError(fmt::format("{}: {} is out of range", what, v));
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.template get<std::int64_t>();
    if (v < lo || v > hi) throw ERangeError(fmt::format("{}: {} is out of range", what, v));
    return v;
  }
  const double d = value.template get<double>();
  // Rounding comes before the range test: for a Byte, 255.5 truncates to 255 and passes, but
  // rounds to 256 and raises. Halves go to even, so 2.5 gives 2 and 3.5 gives 4, under the default
  // rounding mode that nearbyint follows.
  const double whole = round_half_even ? std::nearbyint(d) : std::trunc(d);
  // Doubles at or above 2^63 do not fit an int64 whatever the bounds.
  if (!(whole >= static_cast<double>(lo) && whole <= static_cast<double>(hi)) || whole >= 9223372036854775808.0)
    throw ERangeError(fmt::format("{}: {} is out of range", what, GeneralNumberText(d)));
  // The cast is defined only because the test above has thrown out NaN and values beyond int64;
  // the largest int64 bound itself becomes 2^63 as a double, hence the separate comparison.
  return static_cast<std::int64_t>(whole);
}

// A day count as a date-time: the days of the years 1 to 32767, as far as the date conversions
// reach; anything else (or not a number) raises ERangeError. Before the epoch the fraction counts
// forwards from the day, so the first day takes fractions down to -1 below it.
inline platform::TDateTime DateTimeValue(double days, std::string_view what) {
  constexpr double kFirstDay = -693593.0;  // 0001-01-01
  constexpr double kEnd = 11274307.0;        // the day after 32767-12-31
  // Written as a negated condition so that NaN raises too. -693593.75 passes, as 18:00 on the
  // first day; -693594 does not.
  if (!(days > kFirstDay - 1 && days < kEnd)) throw ERangeError(fmt::format("{}: {} is out of range", what, days));
  return platform::TDateTime(days);
}

struct Range {
  std::int64_t lo, hi;
};
inline Range IntegerRange(FieldKind kind) {
  switch (kind) {
    case FieldKind::Int64: return {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()};
    case FieldKind::Byte: return {0, 255};
    default: return {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()};
  }
}

// The value must already lie within IntegerRange of the same kind: the casts do not check, and 256
// stored as a Byte would become 0.
inline void StoreWhole(FieldKind kind, void* slot, std::int64_t v) {
  switch (kind) {
    case FieldKind::Int64: *static_cast<std::int64_t*>(slot) = v; break;
    case FieldKind::Byte: *static_cast<std::uint8_t*>(slot) = static_cast<std::uint8_t>(v); break;
    default: *static_cast<std::int32_t*>(slot) = static_cast<std::int32_t>(v); break;
  }
}

// The enumeration rule: a decimal ordinal (checked against the range); else a Boolean text
// ("True"/"False" in any case, or a non-integer number, non-zero meaning true); else 0.
inline std::int32_t EnumOrdinal(std::string_view text, std::int32_t count, std::string_view what) {
  std::int64_t ordinal;
  // "7" is taken as an ordinal and must be below count; "-1" raises rather than falling through to
  // 0.
  if (ParseInt64(text, ordinal)) {
    if (ordinal < 0 || ordinal >= count) throw ERangeError(fmt::format("{}: ordinal {} is out of range", what, ordinal));
    return static_cast<std::int32_t>(ordinal);
  }
  auto equals = [&](std::string_view word) {
    if (text.size() != word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
      if ((text[i] | 0x20) != (word[i] | 0x20)) return false;
    return true;
  };
  double number;
  std::int32_t value = 0;
  if (equals("true")) {
    value = 1;
  } else if (equals("false")) {
    value = 0;
  } else if (ParseDouble(text, number)) {
    // "0.5" gives 1 and "0.0" gives 0; text that is neither a known word nor a number keeps the 0
    // set above.
    value = number != 0 ? 1 : 0;
  }
  // Words and fractions need this check as well: "true" for an enumeration of a single value gives
  // 1 and raises.
  if (value >= count) throw ERangeError(fmt::format("{}: ordinal {} is out of range", what, value));
  return value;
}

// A Boolean has no enumeration to consult, so the pointer is not touched; for other kinds it must
// not be null.
inline std::int32_t EnumCount(FieldKind kind, const EnumInfo* enumeration) {
  return kind == FieldKind::Boolean ? 2 : enumeration->count;
}

inline void StoreOrdinalOf(FieldKind kind, void* slot, std::int32_t ordinal) {
  if (kind == FieldKind::Boolean) {
    *static_cast<std::uint8_t*>(slot) = ordinal ? 1 : 0;
  } else {
    StoreOrdinal(slot, ordinal);
  }
}


// A null raises for every scalar kind, and "5" is refused for an Integer. The slot must hold a
// live object, since strings and variants are assigned to it.
template <class Json>
void ReadScalarField(const Json& m, void* slot, const FieldInfo& f) {
  switch (f.kind) {
    case FieldKind::String:
    case FieldKind::WideString:
      if (!m.is_string()) WrongType(f.name, "a string", m);
      *static_cast<std::string*>(slot) = m.template get_ref<const std::string&>();
      break;
    case FieldKind::Variant:
      if (!m.is_string()) WrongType(f.name, "a string", m);
      *static_cast<Variant*>(slot) = Variant(m.template get_ref<const std::string&>());
      break;
    case FieldKind::Integer:
    case FieldKind::Int64:
    case FieldKind::Byte: {
      if (!m.is_number()) WrongType(f.name, "a number", m);
      const Range r = IntegerRange(f.kind);
      // Fields truncate: 7.9 is stored as 7 and -7.9 as -7.
      StoreWhole(f.kind, slot, WholeNumber(m, r.lo, r.hi, false, f.name));
      break;
    }
    case FieldKind::Double:
    case FieldKind::Currency:
      if (!m.is_number()) WrongType(f.name, "a number", m);
      *static_cast<double*>(slot) = m.template get<double>();
      break;
    case FieldKind::DateTime:
      if (!m.is_number()) WrongType(f.name, "a number", m);
      *static_cast<platform::TDateTime*>(slot) = DateTimeValue(m.template get<double>(), f.name);
      break;
    case FieldKind::Boolean:
    case FieldKind::Enum:
      if (!m.is_string()) WrongType(f.name, "a string", m);
      StoreOrdinalOf(f.kind, slot,
                     EnumOrdinal(m.template get_ref<const std::string&>(), EnumCount(f.kind, f.enumeration), f.name));
      break;
    case FieldKind::Record:
    case FieldKind::Array: break;
  }
}

template <class Json>
std::string ScalarText(const Json& e, const ClassInfo& cls);
template <class Json>
Variant ScalarVariant(const Json& e, const ClassInfo& cls);

// Errors carry the array class's name, because an item has no name of its own. A null is refused
// for numbers, dates, Booleans and enumerations, but text items read it as empty and Variant items
// as Null.
template <class Json>
void ReadScalarItem(const Json& e, void* slot, const ClassInfo& cls) {
  const FieldKind kind = cls.item_kind;
  switch (kind) {
    case FieldKind::Integer:
    case FieldKind::Int64:
    case FieldKind::Byte: {
      const Range r = IntegerRange(kind);
      std::int64_t v;
      if (e.is_number()) {
        v = WholeNumber(e, r.lo, r.hi, true, cls.name);
      } else if (e.is_string() && ParseInt64(e.template get_ref<const std::string&>(), v)) {
        // WholeNumber has not seen this value, so text needs its own range test: "300" for a Byte
        // raises.
        if (v < r.lo || v > r.hi) throw ERangeError(fmt::format("{}: {} is out of range", cls.name, v));
      } else {
        WrongType(cls.name, "an integer", e);
      }
      StoreWhole(kind, slot, v);
      break;
    }
    case FieldKind::Double:
    case FieldKind::Currency:
    case FieldKind::DateTime: {
      double d;
      if (e.is_number()) {
        d = e.template get<double>();
      } else if (!(e.is_string() && ParseDouble(e.template get_ref<const std::string&>(), d))) {
        WrongType(cls.name, "a number", e);
      }
      // Dates given as text pass the same range test as numbers; they are day counts such as
      // "45000.5", not calendar text.
      if (kind == FieldKind::DateTime) {
        *static_cast<platform::TDateTime*>(slot) = DateTimeValue(d, cls.name);
      } else {
        *static_cast<double*>(slot) = d;
      }
      break;
    }
    case FieldKind::String:
    case FieldKind::WideString: *static_cast<std::string*>(slot) = ScalarText(e, cls); break;
    case FieldKind::Boolean:
    case FieldKind::Enum:
      if (!e.is_string()) WrongType(cls.name, "a string", e);
      StoreOrdinalOf(kind, slot,
                     EnumOrdinal(e.template get_ref<const std::string&>(), EnumCount(kind, cls.item_enum), cls.name));
      break;
    case FieldKind::Variant: *static_cast<Variant*>(slot) = ScalarVariant(e, cls); break;
    case FieldKind::Record:
    case FieldKind::Array: break;
  }
}

template <class Json>
std::string ScalarText(const Json& e, const ClassInfo& cls) {
  if (e.is_string()) return e.template get_ref<const std::string&>();
  if (e.is_null()) return {};
  if (e.is_boolean()) return e.template get<bool>() ? "True" : "False";
  if (e.is_number_integer()) return std::to_string(e.template get<std::int64_t>());
  if (e.is_number_unsigned()) return std::to_string(e.template get<std::uint64_t>());
  if (e.is_number_float()) return GeneralNumberText(e.template get<double>());
  WrongType(cls.name, "a scalar", e);
}

template <class Json>
Variant ScalarVariant(const Json& e, const ClassInfo& cls) {
  if (e.is_string()) return Variant(e.template get_ref<const std::string&>());
  if (e.is_null()) return Variant::MakeNull();
  if (e.is_boolean()) return Variant(e.template get<bool>());
  if (e.is_number_integer()) return Variant(e.template get<std::int64_t>());
  if (e.is_number_unsigned()) return Variant(static_cast<double>(e.template get<std::uint64_t>()));
  if (e.is_number_float()) return Variant(e.template get<double>());
  WrongType(cls.name, "a scalar", e);
}

}  // namespace quorvel::contracts::json_rules
