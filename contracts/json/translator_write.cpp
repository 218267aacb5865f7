// Writing records and arrays as JSON, to a tree or straight to text.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "contracts/json/translator.h"
#include "contracts/runtime/arrays.h"
#include "contracts/runtime/field_access.h"
#include "contracts/runtime/variant.h"
#include "platform/clock/date_time.h"

namespace quorvel::contracts {
namespace {

// Builds a nlohmann tree with the same calls as JsonTextWriter.
template <class Json>
class TreeWriter {
 public:
  // Values are added to `target` under `name` (object) or appended (list).
  TreeWriter(Json& target, std::string_view name) : key_(name) {
    if (target.is_null()) target = Json::object();
    // The stack points into the caller's tree. A pointer stays good because a parent gets its next
    // value only after the child on top of it has been popped, so a list cannot reallocate under
    // an open child.
    stack_.push_back(&target);
  }
  void BeginObject() { stack_.push_back(Add(Json::object())); }
  void EndObject() { stack_.pop_back(); }
  void BeginArray() { stack_.push_back(Add(Json::array())); }
  void EndArray() { stack_.pop_back(); }
  // Kept for the value that follows; items appended to a list ignore it.
  void Key(std::string_view name) { key_ = name; }
  void String(std::string_view text) { Add(Json(std::string(text))); }
  void Integer(std::int64_t value) { Add(Json(value)); }
  void Number(double value) { Add(Json(value)); }
  void Boolean(bool value) { Add(Json(value)); }
  void Null() { Add(Json()); }

 private:
  Json* Add(Json value) {
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(value));
      return &top.back();
    }
    // Indexing creates the member or finds an existing one, whose value is then replaced.
    Json& slot = top[key_];
    slot = std::move(value);
    return &slot;
  }

  std::vector<Json*> stack_;
  std::string key_;
};

// Lets WriteRecord write the fields of a record that was never created. The statics live to the
// end of the program, so the pointer stays valid after the return.
const void* DefaultSlot(FieldKind kind) {
  static const std::string empty_text;
  static const Variant unassigned;
  static const platform::TDateTime zero_date;
  static const std::int64_t zero = 0;
  switch (kind) {
    case FieldKind::String:
    case FieldKind::WideString: return &empty_text;
    case FieldKind::Variant: return &unassigned;
    case FieldKind::DateTime: return &zero_date;
    default: return &zero;
  }
}

std::string DateText(platform::TDateTime value) {
  // The widths below are minimums with zero padding: month 3 is written as 03, and year 32767
  // keeps its five digits.
  const platform::DateParts p = value.ToParts();
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", p.year, p.month, p.day, p.hour, p.minute,
                     p.second);
}

template <class W>
void WriteRecord(W& w, const ClassInfo& cls, const ComplexBase* record, bool date_text);
template <class W>
void WriteArray(W& w, const ClassInfo& cls, const ArrayBase* array, bool date_text);

// One scalar value; `as_member` selects the field rules (date text) over the item rules.
template <class W>
void WriteScalar(W& w, FieldKind kind, const void* slot, bool date_text) {
  // The kind alone tells what slot points at, so the two must match. Booleans, ordinals and
  // variants go out as JSON strings, the form ReadScalarField requires for them.
  switch (kind) {
    case FieldKind::Integer: w.Integer(*static_cast<const std::int32_t*>(slot)); break;
    case FieldKind::Int64: w.Integer(*static_cast<const std::int64_t*>(slot)); break;
    case FieldKind::Byte: w.Integer(*static_cast<const std::uint8_t*>(slot)); break;
    case FieldKind::Double:
    case FieldKind::Currency: w.Number(*static_cast<const double*>(slot)); break;
    case FieldKind::DateTime: {
      const auto value = *static_cast<const platform::TDateTime*>(slot);
      // Date text does not read back through ReadScalarField, which takes a day count only.
      if (date_text) {
        w.String(DateText(value));
      } else {
        w.Number(value.Value());
      }
      break;
    }
    case FieldKind::String:
    case FieldKind::WideString: w.String(*static_cast<const std::string*>(slot)); break;
    case FieldKind::Boolean: w.String(*static_cast<const std::uint8_t*>(slot) ? "True" : "False"); break;
    case FieldKind::Enum: {
      char buf[12];
      // The decimal ordinal, such as "3", is what EnumOrdinal tries first when reading. Twelve
      // characters hold any 32-bit value, since -2147483648 takes eleven; size counts the
      // untruncated length, so a shorter buffer could make the view run past it.
      const auto n = fmt::format_to_n(buf, sizeof buf, "{}", LoadOrdinal(slot)).size;
      w.String(std::string_view(buf, n));
      break;
    }
    case FieldKind::Variant: w.String(static_cast<const Variant*>(slot)->Text()); break;
    case FieldKind::Record:
    case FieldKind::Array: break;
  }
}

// The class comes separately because record may be null: the declared fields are then written with
// their defaults, level by level, so the members appear with or without an object.
template <class W>
void WriteRecord(W& w, const ClassInfo& cls, const ComplexBase* record, bool date_text) {
  w.BeginObject();
  for (const FieldInfo& f : cls.Published()) {
    w.Key(f.name);
    if (f.kind == FieldKind::Record || f.kind == FieldKind::Array) {
      // A never-created nested field is written as the empty object it would be.
      const ComplexBase* nested = record ? FieldRef<NestedBase>(*record, f).Peek() : nullptr;
      // The class of an existing nested object wins over the declared one, so its own published
      // fields are the ones written.
      if (f.kind == FieldKind::Record) {
        WriteRecord(w, nested ? nested->GetClassInfo() : *f.nested, nested, date_text);
      } else {
        WriteArray(w, nested ? nested->GetClassInfo() : *f.nested, static_cast<const ArrayBase*>(nested),
                   date_text);
      }
      continue;
    }
    const void* slot = record ? reinterpret_cast<const char*>(record) + f.offset : DefaultSlot(f.kind);
    // Both must hold: the caller asks for date text and the field is date_named. Nested records
    // get the caller's flag unchanged, as each of their fields is tested by itself.
    WriteScalar(w, f.kind, slot, date_text && f.date_named);
  }
  w.EndObject();
}

// One array item: a record (or null) with the date rule of its list; scalars never use the date
// text.
template <class W>
void WriteArrayItem(W& w, const ClassInfo& cls, const void* ref, bool date_text) {
  if (cls.item_kind != FieldKind::Record) {
    WriteScalar(w, cls.item_kind, ref, false);
    return;
  }
  const auto* item = static_cast<const ComplexBase*>(ref);
  if (item) {
    WriteRecord(w, item->GetClassInfo(), item, date_text);
  } else {
    // Null keeps the place of an absent item, so later items keep their index.
    w.Null();
  }
}

template <class W>
void WriteArray(W& w, const ClassInfo& cls, const ArrayBase* array, bool date_text) {
  w.BeginArray();
  // An array that was never created is written as an empty list.
  const int count = array ? array->Count() : 0;
  for (int i = 0; i < count; ++i) WriteArrayItem(w, cls, array->GetItemRef(i), date_text);
  w.EndArray();
}

template <class W>
void WriteAny(W& w, const ComplexBase& object, bool date_text) {
  const ClassInfo& cls = object.GetClassInfo();
  if (cls.IsArray()) {
    WriteArray(w, cls, static_cast<const ArrayBase*>(&object), date_text);
  } else {
    WriteRecord(w, cls, &object, date_text);
  }
}

}  // namespace

void ObjetoToJSon(std::string_view name, const ComplexBase& object, nlohmann::ordered_json& target,
                  bool date_text) {
  TreeWriter<nlohmann::ordered_json> w(target, name);
  WriteAny(w, object, date_text);
}

void ObjetoToJSon(std::string_view name, const ComplexBase& object, nlohmann::json& target, bool date_text) {
  TreeWriter<nlohmann::json> w(target, name);
  WriteAny(w, object, date_text);
}

void CriarListaJSon(std::string_view name, const ArrayBase& array, nlohmann::ordered_json& list, bool date_text) {
  // Must come before the loop: TreeWriter would turn a null target into an object, and with no
  // items the list would stay null.
  if (list.is_null()) list = nlohmann::ordered_json::array();
  for (int i = 0; i < array.Count(); ++i) {
    // Each item gets a writer of its own on the same list; as Add appends to lists, the name is
    // not used then.
    TreeWriter<nlohmann::ordered_json> w(list, name);
    WriteArrayItem(w, array.GetClassInfo(), array.GetItemRef(i), date_text);
  }
}

int RecuperarPropriedadesObjeto(const ComplexBase& object) {
  const ClassInfo& cls = object.GetClassInfo();
  return cls.IsRecord() ? static_cast<int>(cls.Published().size()) : 0;
}

// The writer must stand where a value may come, since no name is written here.
void WriteObjectJson(JsonTextWriter& writer, const ComplexBase& object, bool date_text) {
  WriteAny(writer, object, date_text);
}

std::string ObjectBodyText(std::string_view name, const ComplexBase& object, bool date_text) {
  std::string out;
  JsonTextWriter w(out);
  w.BeginObject();
  w.Key(name);
  WriteAny(w, object, date_text);
  w.EndObject();
  return out;
}

}  // namespace quorvel::contracts
