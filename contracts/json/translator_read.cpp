// Reading records and arrays back from a JSON tree.
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "contracts/json/translator.h"
#include "contracts/runtime/arrays.h"
#include "contracts/runtime/errors.h"
#include "contracts/runtime/field_access.h"
#include "contracts/runtime/number_text.h"
#include "contracts/runtime/variant.h"
#include "platform/clock/date_time.h"

namespace quorvel::contracts {
namespace {

const char* TypeName(const auto& value) { return value.type_name(); }

[[noreturn]] void WrongType(std::string_view what, std::string_view expected, const auto& value) {
  throw EJsonTypeError(fmt::format("{}: expected {}, found {}", what, expected, TypeName(value)));
}

// The class that the registry answers for `cls`'s name, which must be `cls` or derived from it.
const ClassInfo& Resolve(const ClassInfo& cls, const ClassRegistry& registry) {
  const ClassInfo* found = registry.FindROClass(cls.name);
  if (!found) throw EInvalidCast(fmt::format("Class {} is not registered", cls.name));
  if (!found->IsA(cls))
    throw EInvalidCast(fmt::format("Invalid class typecast: {} of {} is not {} of {}", found->name, found->unit,
                                   cls.name, cls.unit));
  return *found;
}

bool ParseInt64(std::string_view text, std::int64_t& out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), out);
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

bool ParseDouble(std::string_view text, double& out) {
  if (text.empty()) return false;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), out);
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// A JSON number as a whole number: integers exactly; floats by `round` (truncation for fields,
// nearest with halves to even for array items). Out of [lo, hi] raises ERangeError.
template <class Json>
std::int64_t WholeNumber(const Json& value, std::int64_t lo, std::int64_t hi, bool round_half_even,
                         std::string_view what) {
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
  const double whole = round_half_even ? std::nearbyint(d) : std::trunc(d);
  // Doubles at or above 2^63 do not fit an int64 whatever the bounds.
  if (!(whole >= static_cast<double>(lo) && whole <= static_cast<double>(hi)) || whole >= 9223372036854775808.0)
    throw ERangeError(fmt::format("{}: {} is out of range", what, GeneralNumberText(d)));
  return static_cast<std::int64_t>(whole);
}

struct Range {
  std::int64_t lo, hi;
};
Range IntegerRange(FieldKind kind) {
  switch (kind) {
    case FieldKind::Int64: return {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()};
    case FieldKind::Byte: return {0, 255};
    default: return {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()};
  }
}

void StoreWhole(FieldKind kind, void* slot, std::int64_t v) {
  switch (kind) {
    case FieldKind::Int64: *static_cast<std::int64_t*>(slot) = v; break;
    case FieldKind::Byte: *static_cast<std::uint8_t*>(slot) = static_cast<std::uint8_t>(v); break;
    default: *static_cast<std::int32_t*>(slot) = static_cast<std::int32_t>(v); break;
  }
}

// The enumeration rule: a decimal ordinal (checked against the range); else a Boolean text
// ("True"/"False" in any case, or a non-integer number, non-zero meaning true); else 0.
std::int32_t EnumOrdinal(std::string_view text, std::int32_t count, std::string_view what) {
  std::int64_t ordinal;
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
    value = number != 0 ? 1 : 0;
  }
  if (value >= count) throw ERangeError(fmt::format("{}: ordinal {} is out of range", what, value));
  return value;
}

std::int32_t EnumCount(FieldKind kind, const EnumInfo* enumeration) {
  return kind == FieldKind::Boolean ? 2 : enumeration->count;
}

void StoreOrdinalOf(FieldKind kind, void* slot, std::int32_t ordinal) {
  if (kind == FieldKind::Boolean) {
    *static_cast<std::uint8_t*>(slot) = ordinal ? 1 : 0;
  } else {
    StoreOrdinal(slot, ordinal);
  }
}

template <class Json>
class Reader {
 public:
  explicit Reader(const ClassRegistry& registry) : registry_(registry) {}

  // Fills a fresh record of class `cls` from a JSON object; a JSON null leaves it empty.
  void ReadRecord(const Json& value, ComplexBase& record) {
    const ClassInfo& cls = record.GetClassInfo();
    if (value.is_null()) return;
    if (!value.is_object()) WrongType(cls.name, "an object", value);
    const auto end = value.end();
    for (const FieldInfo& f : cls.Published()) {
      const auto it = value.find(f.name);
      if (it == end) {
        if (f.kind == FieldKind::Variant) FieldRef<Variant>(record, f) = Variant(std::string());
        continue;
      }
      ReadField(*it, record, f);
    }
  }

  void ReadList(const Json& value, ArrayBase& array) {
    const ClassInfo& cls = array.GetClassInfo();
    if (!value.is_array()) WrongType(cls.name, "a list", value);
    const int old_count = array.Count();
    array.Resize(static_cast<int>(value.size()));
    if (cls.item_kind == FieldKind::Record) {
      const ClassInfo& item_cls = Resolve(*cls.item_class, registry_);
      int i = 0;
      for (const auto& element : value) {
        auto* item = static_cast<ComplexBase*>(array.GetItemRef(i));
        if (!element.is_null()) {
          if (i < old_count || !item || &item->GetClassInfo() != &item_cls) {
            // An item that held data (or is of another class) is replaced by copying a fresh one.
            auto fresh = item_cls.create();
            ReadRecord(element, *fresh);
            if (item) {
              item->Assign(*fresh);
            } else {
              static_cast<RecordArrayBase&>(array).SetObject(i, std::move(fresh));
            }
          } else {
            ReadRecord(element, *item);
          }
        }
        ++i;
      }
      return;
    }
    int i = 0;
    for (const auto& element : value) ReadItem(element, array.GetItemRef(i++), cls);
  }

 private:
  void ReadField(const Json& m, ComplexBase& record, const FieldInfo& f) {
    void* slot = reinterpret_cast<char*>(&record) + f.offset;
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
        *static_cast<platform::TDateTime*>(slot) = platform::TDateTime(m.template get<double>());
        break;
      case FieldKind::Boolean:
      case FieldKind::Enum:
        if (!m.is_string()) WrongType(f.name, "a string", m);
        StoreOrdinalOf(f.kind, slot,
                       EnumOrdinal(m.template get_ref<const std::string&>(), EnumCount(f.kind, f.enumeration), f.name));
        break;
      case FieldKind::Record: {
        if (m.is_null()) break;  // the nested record stays empty
        if (!m.is_object()) WrongType(f.name, "an object", m);
        ComplexBase& nested = FieldRef<NestedBase>(record, f).GetOrCreate(*f.nested);
        if (&Resolve(nested.GetClassInfo(), registry_) != &nested.GetClassInfo())
          throw EInvalidCast(fmt::format("Invalid class typecast: {}", nested.ClassName()));
        ReadRecord(m, nested);
        break;
      }
      case FieldKind::Array: {
        if (m.is_null()) break;
        if (!m.is_array()) WrongType(f.name, "a list", m);
        if (m.empty()) break;  // an empty list leaves the field as it was
        auto& nested = static_cast<ArrayBase&>(FieldRef<NestedBase>(record, f).GetOrCreate(*f.nested));
        ReadList(m, nested);
        break;
      }
    }
  }

  void ReadItem(const Json& e, void* slot, const ClassInfo& cls) {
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
        if (kind == FieldKind::DateTime) {
          *static_cast<platform::TDateTime*>(slot) = platform::TDateTime(d);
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

  static std::string ScalarText(const Json& e, const ClassInfo& cls) {
    if (e.is_string()) return e.template get_ref<const std::string&>();
    if (e.is_null()) return {};
    if (e.is_boolean()) return e.template get<bool>() ? "True" : "False";
    if (e.is_number_integer()) return std::to_string(e.template get<std::int64_t>());
    if (e.is_number_unsigned()) return std::to_string(e.template get<std::uint64_t>());
    if (e.is_number_float()) return GeneralNumberText(e.template get<double>());
    WrongType(cls.name, "a scalar", e);
  }

  static Variant ScalarVariant(const Json& e, const ClassInfo& cls) {
    if (e.is_string()) return Variant(e.template get_ref<const std::string&>());
    if (e.is_null()) return Variant::MakeNull();
    if (e.is_boolean()) return Variant(e.template get<bool>());
    if (e.is_number_integer()) return Variant(e.template get<std::int64_t>());
    if (e.is_number_unsigned()) return Variant(static_cast<double>(e.template get<std::uint64_t>()));
    if (e.is_number_float()) return Variant(e.template get<double>());
    WrongType(cls.name, "a scalar", e);
  }

  const ClassRegistry& registry_;
};

template <class Json>
std::unique_ptr<ComplexBase> ReadObject(const Json* value, const ClassInfo& cls, const ClassRegistry& registry) {
  if (!value) return nullptr;
  const ClassInfo& found = Resolve(cls, registry);
  auto object = found.create();
  Reader<Json> reader(registry);
  if (found.IsArray()) {
    if (!value->is_null()) reader.ReadList(*value, static_cast<ArrayBase&>(*object));
  } else {
    reader.ReadRecord(*value, *object);
  }
  return object;
}

}  // namespace

std::unique_ptr<ComplexBase> JsonToObjetoRO(const nlohmann::ordered_json* value, const ClassInfo& cls,
                                            const ClassRegistry& registry) {
  return ReadObject(value, cls, registry);
}

std::unique_ptr<ComplexBase> JsonToObjetoRO(const nlohmann::json* value, const ClassInfo& cls,
                                            const ClassRegistry& registry) {
  return ReadObject(value, cls, registry);
}

void CriarListaRO(const nlohmann::ordered_json& list, ArrayBase& array, const ClassRegistry& registry) {
  Reader<nlohmann::ordered_json>(registry).ReadList(list, array);
}

void CriarListaRO(const nlohmann::json& list, ArrayBase& array, const ClassRegistry& registry) {
  Reader<nlohmann::json>(registry).ReadList(list, array);
}

}  // namespace quorvel::contracts
