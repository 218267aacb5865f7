#pragma once
// Descriptor tables of the generated contract classes: what the generic code (copy, JSON,
// registry) knows of each class. The generator fills them; nothing here is written at run time.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace quorvel::contracts {

class ComplexBase;

enum class FieldKind : std::uint8_t {
  Integer, Int64, Double, Currency, Byte, DateTime, String, WideString, Boolean, Variant,
  Enum, Record, Array,
};

enum class ClassKind : std::uint8_t { Record, Array };

// Older declarations built into some programs (see contracts/schema/README.md).
enum class ContractVariant : std::uint8_t { Current = 0, Legacy = 1 };

template <class T>
struct Slice {
  const T* items = nullptr;
  std::size_t count = 0;
  const T* begin() const { return items; }
  const T* end() const { return items + count; }
  std::size_t size() const { return count; }
  const T& operator[](std::size_t i) const { return items[i]; }
};

struct EnumInfo {
  const char* name;
  const char* const* values;  // "<Enum>_<Value>", in ordinal order
  std::int32_t count;
};

struct ClassInfo;

struct FieldInfo {
  const char* name;           // the field name, which is also the JSON key
  FieldKind kind;
  bool date_named;            // the upper-cased name contains "DATA"
  std::uint32_t offset;       // of the member from the start of the object
  const ClassInfo* nested;    // Record, Array
  const EnumInfo* enumeration;  // Enum
};

struct FieldList {
  const FieldInfo* items = nullptr;
  std::uint16_t count = 0;
  const FieldInfo* begin() const { return items; }
  const FieldInfo* end() const { return items + count; }
  std::size_t size() const { return count; }
  const FieldInfo& operator[](std::size_t i) const { return items[i]; }
};

struct FieldOrders {
  FieldList declared;                  // this class level only, in declaration order
  FieldList published;                 // ancestors first, a re-declared field once
  const std::uint16_t* alphabetical;   // indexes into published, by upper-cased name
};

struct ClassAttribute {
  const char* name;
  const char* value;
};

struct ClassInfo {
  const char* name;
  const char* unit;
  std::int32_t id;
  ClassKind kind;
  const ClassInfo* base;  // record base class, none for a root record or an array
  std::unique_ptr<ComplexBase> (*create)();
  FieldOrders orders[2];  // per ContractVariant
  FieldKind item_kind;    // arrays
  const ClassInfo* item_class;
  const EnumInfo* item_enum;
  bool strict;  // always serialised in declaration order
  const ClassAttribute* attributes;
  std::uint8_t attribute_count;

  bool IsRecord() const { return kind == ClassKind::Record; }
  bool IsArray() const { return kind == ClassKind::Array; }
  // Orders of the variant the program runs with.
  const FieldOrders& Orders() const;
  const FieldOrders& Orders(ContractVariant v) const { return orders[static_cast<int>(v)]; }
  const FieldList& Published() const { return Orders().published; }
  // True when this class is `other` or derives from it.
  bool IsA(const ClassInfo& other) const {
    for (const ClassInfo* c = this; c; c = c->base)
      if (c == &other) return true;
    return false;
  }
};

template <class T>
std::unique_ptr<ComplexBase> MakeObject() {
  return std::unique_ptr<ComplexBase>(new T());
}

struct ExceptionDecl {
  const char* name;
  const char* base;
};
// What travels as a parameter or result of a remote operation.
enum class ParamType : std::uint8_t { Integer, String, WideString, Double, DateTime, Boolean, Stream, Record, Array };
enum class ParamDirection : std::uint8_t { In, Out };

struct ParamDecl {
  const char* name;  // the name in the message, exactly as declared ("Result" for a result)
  ParamType type;
  ParamDirection direction;
  const char* type_name;   // "Integer", ..., or the record or array class name
  const ClassInfo* cls;    // the class when the schema declares it (not the platform's own)
};

// One operation of a service interface, or one event of an event sink.
struct OperationDecl {
  const char* name;
  Slice<ParamDecl> params;  // declared order
  bool has_result;
  ParamDecl result;  // read under result.name: "Result", or the element the operation names
};

// The attributes a proxy sets on its message before each call: none; the SOAP document/literal
// set of a web service (action, location, element names, namespace, ...); or the target
// namespace and WSDL address only.
enum class CallAttributes : std::uint8_t { None, SoapDocument, SoapNamespace };

struct ProxyDecl {
  const char* interface_name;  // also the interface name in requests
  const char* proxy_class;
  const char* guid;
  const char* proxy_base;
  Slice<OperationDecl> operations[2];  // per ContractVariant, declared order
  CallAttributes call_attributes;
  const char* creator_class;  // the class whose Create(message, channel) gives the interface; "" for none

  const Slice<OperationDecl>& Operations(ContractVariant v) const { return operations[static_cast<int>(v)]; }
  const OperationDecl* FindOperation(std::string_view name, ContractVariant v) const {
    for (const OperationDecl& op : Operations(v))
      if (name == op.name) return &op;
    return nullptr;
  }
};
struct EventSinkDecl {
  const char* interface_name;  // also the sink name in event messages
  const char* guid;
  const char* writer_class;
  const char* invoker_class;
  Slice<OperationDecl> events[2];  // per ContractVariant, declared order

  const Slice<OperationDecl>& Events(ContractVariant v) const { return events[static_cast<int>(v)]; }
};

struct UnitInfo {
  const char* name;
  const char* library;
  Slice<const ClassInfo*> records[2];  // registration order per variant
  Slice<const ClassInfo*> arrays[2];
  Slice<const ClassInfo*> registration[2];  // records and arrays as registered, per variant
  Slice<const ClassInfo*> classes;     // every class, in declaration order
  Slice<const EnumInfo*> enums;
  Slice<ExceptionDecl> exceptions;
  Slice<ProxyDecl> proxies;
  Slice<EventSinkDecl> event_sinks;
};

struct ProgramDecl {
  const char* name;
  ContractVariant variant;
  Slice<const UnitInfo*> units;  // start-up order
};

// The variant the process runs with; set once at start-up before any thread starts.
ContractVariant ActiveVariant();
void SetActiveVariant(ContractVariant v);

}  // namespace quorvel::contracts
