/*
 * Walks a record or array by its class description and passes each field or item to a Serializer,
 * in either direction. WriteComplex and ReadComplex pick the field order, FieldSlot turns a field
 * description into an address in the object, and WriteValue and ReadValue choose the Serializer
 * call for the kind. Nested objects recurse through the serializer, whose WriteStruct or
 * ReadStruct is expected to call WriteComplex or ReadComplex on the inner object. Slots are
 * untyped pointers, so the ClassInfo tables must agree with the real member types.
 */
#include "contracts/runtime/serializer.h"

#include <memory>
#include <vector>

#include "contracts/runtime/arrays.h"
#include "contracts/runtime/field_access.h"

namespace quorvel::contracts {
namespace {

// `slot` must point at the exact C++ type that belongs to `kind`, because the casts are unchecked:
// a Byte slot is one uint8_t, both text kinds are std::string, and Currency is a plain double.
// `cls` is used only for a record or array slot that is null.
void WriteValue(Serializer& s, std::string_view name, FieldKind kind, const EnumInfo* enumeration,
                const ClassInfo* cls, void* slot, int index) {
  switch (kind) {
    case FieldKind::Integer: s.WriteInteger(name, *static_cast<const std::int32_t*>(slot), index); break;
    case FieldKind::Byte: s.WriteInteger(name, *static_cast<const std::uint8_t*>(slot), index); break;
    case FieldKind::Int64: s.WriteInt64(name, *static_cast<const std::int64_t*>(slot), index); break;
    case FieldKind::Boolean: s.WriteEnumerated(name, nullptr, *static_cast<const std::uint8_t*>(slot), index); break;
    case FieldKind::Enum: s.WriteEnumerated(name, enumeration, LoadOrdinal(slot), index); break;
    case FieldKind::String: s.WriteUTF8String(name, *static_cast<const std::string*>(slot), index); break;
    case FieldKind::WideString: s.WriteWideString(name, *static_cast<const std::string*>(slot), index); break;
    case FieldKind::DateTime: s.WriteDateTime(name, *static_cast<const platform::TDateTime*>(slot), index); break;
    case FieldKind::Double:
    case FieldKind::Currency: s.WriteDouble(name, *static_cast<const double*>(slot), index); break;
    case FieldKind::Variant: s.WriteVariant(name, *static_cast<const Variant*>(slot), index); break;
    case FieldKind::Record:
    case FieldKind::Array: {
      // `slot` is the object; an array item that is none is written as an empty record.
      std::unique_ptr<ComplexBase> empty;
      auto* object = static_cast<ComplexBase*>(slot);
      // `empty` keeps the created object alive until the write below returns and then frees it;
      // the array itself still holds none at this index.
      if (!object) object = (empty = cls->create()).get();
      if (kind == FieldKind::Record) {
        s.WriteStruct(name, *object, index);
      } else {
        s.WriteArray(name, static_cast<ArrayBase&>(*object), index);
      }
      break;
    }
  }
}

void ReadValue(Serializer& s, std::string_view name, FieldKind kind, const EnumInfo* enumeration, void* slot,
               int index) {
  switch (kind) {
    case FieldKind::Integer: s.ReadInteger(name, *static_cast<std::int32_t*>(slot), index); break;
    case FieldKind::Byte: {
      // The byte travels in a 32-bit variable and the slot is written only when the read succeeds;
      // handing the slot itself to ReadInteger would overwrite the three bytes after it.
      std::int32_t v = *static_cast<std::uint8_t*>(slot);
      if (s.ReadInteger(name, v, index)) *static_cast<std::uint8_t*>(slot) = static_cast<std::uint8_t>(v);
      break;
    }
    case FieldKind::Int64: s.ReadInt64(name, *static_cast<std::int64_t*>(slot), index); break;
    case FieldKind::Boolean: {
      std::int32_t v = *static_cast<std::uint8_t*>(slot);
      if (s.ReadEnumerated(name, nullptr, v, index)) *static_cast<std::uint8_t*>(slot) = v ? 1 : 0;
      break;
    }
    case FieldKind::Enum: {
      std::int32_t v = LoadOrdinal(slot);
      if (s.ReadEnumerated(name, enumeration, v, index)) StoreOrdinal(slot, v);
      break;
    }
    case FieldKind::String: s.ReadUTF8String(name, *static_cast<std::string*>(slot), index); break;
    case FieldKind::WideString: s.ReadWideString(name, *static_cast<std::string*>(slot), index); break;
    case FieldKind::DateTime: s.ReadDateTime(name, *static_cast<platform::TDateTime*>(slot), index); break;
    case FieldKind::Double:
    case FieldKind::Currency: s.ReadDouble(name, *static_cast<double*>(slot), index); break;
    case FieldKind::Variant: s.ReadVariant(name, *static_cast<Variant*>(slot), index); break;
    case FieldKind::Record: s.ReadStruct(name, *static_cast<ComplexBase*>(slot), index); break;
    case FieldKind::Array: s.ReadArray(name, *static_cast<ArrayBase*>(slot), index); break;
  }
}

// For a nested field the slot is the object itself, created on demand by GetOrCreate, so it is not
// null there; for other kinds it is the address `offset` bytes into the record. `offset` must
// therefore be measured from the ComplexBase subobject.
void* FieldSlot(ComplexBase& record, const FieldInfo& f) {
  if (f.kind == FieldKind::Record || f.kind == FieldKind::Array)
    return &FieldRef<NestedBase>(record, f).GetOrCreate(*f.nested);
  return reinterpret_cast<char*>(&record) + f.offset;
}

bool IsNested(const FieldInfo& f) { return f.kind == FieldKind::Record || f.kind == FieldKind::Array; }

// A nested field is read into the object its getter gives; when the serializer finds no element
// for it, the field is left holding none (its getter creates an empty one on the next use).
void ReadField(Serializer& s, ComplexBase& record, const FieldInfo& f) {
  void* slot = FieldSlot(record, f);
  if (!IsNested(f)) {
    ReadValue(s, f.name, f.kind, f.enumeration, slot, -1);
    return;
  }
  const bool found = f.kind == FieldKind::Record ? s.ReadStruct(f.name, *static_cast<ComplexBase*>(slot), -1)
                                                 : s.ReadArray(f.name, *static_cast<ArrayBase*>(slot), -1);
  if (!found) FieldRef<NestedBase>(record, f).Reset(nullptr);
}

bool Strict(const ClassInfo& cls, const Serializer& s) { return cls.strict || s.RecordStrictOrder(); }

// Strict order: each class level from the root, announced, with the fields it declares.
std::vector<const ClassInfo*> Levels(const ClassInfo& cls) {
  std::vector<const ClassInfo*> levels;
  // Inserting at the front turns the walk from derived to base into root-first order: for C
  // derived from B derived from A the result is A, B, C.
  for (const ClassInfo* c = &cls; c; c = c->base) levels.insert(levels.begin(), c);
  return levels;
}

}  // namespace

void WriteComplex(ComplexBase& object, Serializer& s) {
  const ClassInfo& cls = object.GetClassInfo();
  if (cls.IsArray()) {
    auto& array = static_cast<ArrayBase&>(object);
    for (int i = 0; i < array.Count(); ++i)
      WriteValue(s, s.GetArrayElementName(cls, i), cls.item_kind, cls.item_enum, cls.item_class,
                 array.GetItemRef(i), i);
    return;
  }
  // A record or array field is fetched through its getter: a missing one is created empty, kept
  // and written.
  if (Strict(cls, s)) {
    for (const ClassInfo* level : Levels(cls)) {
      s.ChangeClass(*level);
      for (const FieldInfo& f : level->Orders().declared)
        WriteValue(s, f.name, f.kind, f.enumeration, f.nested, FieldSlot(object, f), -1);
    }
    return;
  }
  const FieldOrders& orders = cls.Orders();
  for (std::size_t i = 0; i < orders.published.size(); ++i) {
    // `alphabetical` holds positions in `published`, not fields: with published {Name, Age} and
    // alphabetical {1, 0}, Age is written first and then Name. It needs an entry for each
    // published field.
    const FieldInfo& f = orders.published[orders.alphabetical[i]];
    WriteValue(s, f.name, f.kind, f.enumeration, f.nested, FieldSlot(object, f), -1);
  }
}

void ReadComplex(ComplexBase& object, Serializer& s) {
  const ClassInfo& cls = object.GetClassInfo();
  if (cls.IsArray()) {
    auto& array = static_cast<ArrayBase&>(object);
    for (int i = 0; i < array.Count(); ++i) {
      void* ref = array.GetItemRef(i);
      // Filling a record needs an object, so an empty item gets a new one first, and `ref` is
      // fetched again because SetObject changed what the array holds. ReadValue reports no result,
      // so an item whose element is absent stays as this empty object.
      if (cls.item_kind == FieldKind::Record && !ref) {
        static_cast<RecordArrayBase&>(array).SetObject(i, cls.item_class->create());
        ref = array.GetItemRef(i);
      }
      ReadValue(s, s.GetArrayElementName(cls, i), cls.item_kind, cls.item_enum, ref, i);
    }
    return;
  }
  if (Strict(cls, s)) {
    // The levels are visited in the order WriteComplex uses, but reading makes no ChangeClass
    // call.
    for (const ClassInfo* level : Levels(cls))
      for (const FieldInfo& f : level->Orders().declared) ReadField(s, object, f);
    return;
  }
  const FieldOrders& orders = cls.Orders();
  for (std::size_t i = 0; i < orders.published.size(); ++i) ReadField(s, object, orders.published[orders.alphabetical[i]]);
}

}  // namespace quorvel::contracts
