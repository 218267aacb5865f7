// Reading records and arrays back from a JSON tree.
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "contracts/json/read_rules.h"
#include "contracts/json/translator.h"
#include "contracts/runtime/arrays.h"
#include "contracts/runtime/errors.h"
#include "contracts/runtime/field_access.h"
#include "contracts/runtime/number_text.h"
#include "contracts/runtime/variant.h"
#include "platform/clock/date_time.h"

namespace quorvel::contracts {
namespace {
using namespace json_rules;

// ReadRecord and ReadList call each other down the tree, each filling an object that already
// exists. It is a template so that both tree types, sorted and insertion-ordered, follow the same
// steps.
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
    auto next = value.begin();  // members usually come in field order
    for (const FieldInfo& f : cls.Published()) {
      auto it = next;
      if (it == end || it.key() != f.name) it = value.find(f.name);
      // Only a hit moves the guess. With fields A, B, C and members A, C, the miss on B leaves it
      // at C, so C is then found without a search.
      if (it != end) next = std::next(it);
      if (it == end) {
        // A missing Variant member reads as empty text, while other missing fields keep what the
        // record already holds.
        if (f.kind == FieldKind::Variant) FieldRef<Variant>(record, f) = Variant(std::string());
        continue;
      }
      ReadField(*it, record, f);
    }
  }

  void ReadList(const Json& value, ArrayBase& array) {
    const ClassInfo& cls = array.GetClassInfo();
    if (!value.is_array()) WrongType(cls.name, "a list", value);
    // Taken before the resize, since afterwards old and new items cannot be told apart.
    const int old_count = array.Count();
    array.Resize(static_cast<int>(value.size()));
    if (cls.item_kind == FieldKind::Record) {
      const ClassInfo& item_cls = Resolve(*cls.item_class, registry_);
      int i = 0;
      for (const auto& element : value) {
        auto* item = static_cast<ComplexBase*>(array.GetItemRef(i));
        // A null element reads nothing, and the item stays as Resize left it.
        if (!element.is_null()) {
          if (i < old_count || !item || &item->GetClassInfo() != &item_cls) {
            // An item that held data (or is of another class) is replaced by copying a fresh one.
            auto fresh = item_cls.create();
            // Reading into a separate object keeps old values from showing through where members
            // are missing, and a read error leaves the old item whole.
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
    // An error part way leaves the array resized with the earlier items already read; through
    // ReadObject the whole object is then discarded, through CriarListaRO the caller keeps it.
    for (const auto& element : value) ReadScalarItem(element, array.GetItemRef(i++), cls);
  }

 private:
  void ReadField(const Json& m, ComplexBase& record, const FieldInfo& f) {
    if (f.kind != FieldKind::Record && f.kind != FieldKind::Array) {
      ReadScalarField(m, reinterpret_cast<char*>(&record) + f.offset, f);
      return;
    }
    if (f.kind == FieldKind::Record) {
      {
        if (m.is_null()) return;  // the nested record stays empty
        if (!m.is_object()) WrongType(f.name, "an object", m);
        ComplexBase& nested = FieldRef<NestedBase>(record, f).GetOrCreate(*f.nested);
        // The nested object exists by now and is not replaced, so a registry that answers with
        // another class, even a derived one, is refused; new list items are created from the
        // answer instead.
        if (&Resolve(nested.GetClassInfo(), registry_) != &nested.GetClassInfo())
          throw EInvalidCast(fmt::format("Invalid class typecast: {}", nested.ClassName()));
        ReadRecord(m, nested);
      }
      return;
    }
    if (m.is_null()) return;
    if (!m.is_array()) WrongType(f.name, "a list", m);
    if (m.empty()) return;  // an empty list leaves the field as it was
    auto& nested = static_cast<ArrayBase&>(FieldRef<NestedBase>(record, f).GetOrCreate(*f.nested));
    ReadList(m, nested);
  }

  const ClassRegistry& registry_;
};

template <class Json>
std::unique_ptr<ComplexBase> ReadObject(const Json* value, const ClassInfo& cls, const ClassRegistry& registry) {
  if (!value) return nullptr;
  // Resolved before the value is looked at, so a class that is not registered raises even for a
  // JSON null.
  const ClassInfo& found = Resolve(cls, registry);
  auto object = found.create();
  Reader<Json> reader(registry);
  if (found.IsArray()) {
    // ReadList refuses a null, so it is filtered here; ReadRecord does this itself.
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

// The caller's array is used as it is and its class is not looked up; only the classes met while
// reading its items go through the registry.
void CriarListaRO(const nlohmann::ordered_json& list, ArrayBase& array, const ClassRegistry& registry) {
  Reader<nlohmann::ordered_json>(registry).ReadList(list, array);
}

void CriarListaRO(const nlohmann::json& list, ArrayBase& array, const ClassRegistry& registry) {
  Reader<nlohmann::json>(registry).ReadList(list, array);
}

}  // namespace quorvel::contracts
