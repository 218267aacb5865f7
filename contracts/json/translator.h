#pragma once
// Translation of contract records and arrays to JSON members and back, by class name.
// Records are written in their published field order; classes are found through the registry.
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "contracts/json/json_text.h"
#include "contracts/runtime/complex.h"
#include "contracts/runtime/registration.h"
#include "contracts/runtime/registry.h"

namespace quorvel::contracts {

class ArrayBase;

// Adds the JSON form of `object` to `target`: under `name` when `target` is an object (a JSON
// null target becomes an object), appended when it is a list. `date_text` writes DateTime fields
// whose upper-cased name contains "DATA" as "yyyy-mm-dd hh:nn:ss", in nested objects too.
void ObjetoToJSon(std::string_view name, const ComplexBase& object, nlohmann::ordered_json& target,
                  bool date_text);
void ObjetoToJSon(std::string_view name, const ComplexBase& object, nlohmann::json& target, bool date_text);
// Appends one element per item to `list`, in index order.
void CriarListaJSon(std::string_view name, const ArrayBase& array, nlohmann::ordered_json& list, bool date_text);

// A new object of the class registered under `cls`'s name, filled from `value`; none when
// `value` is none, an empty object when it is a JSON null. A list that cannot be read raises like
// a record does (no half-filled list is returned). Raises EInvalidCast when the name is not registered or resolves to a class
// that is not `cls` or derived from it, EJsonTypeError for a value of the wrong JSON type,
// ERangeError for a number or ordinal outside its field's range.
std::unique_ptr<ComplexBase> JsonToObjetoRO(const nlohmann::ordered_json* value, const ClassInfo& cls,
                                            const ClassRegistry& registry = ProgramRegistry());
std::unique_ptr<ComplexBase> JsonToObjetoRO(const nlohmann::json* value, const ClassInfo& cls,
                                            const ClassRegistry& registry = ProgramRegistry());
// Sizes `array` to the list's length and fills its items.
void CriarListaRO(const nlohmann::ordered_json& list, ArrayBase& array,
                  const ClassRegistry& registry = ProgramRegistry());
void CriarListaRO(const nlohmann::json& list, ArrayBase& array, const ClassRegistry& registry = ProgramRegistry());

// The number of published fields of the object's class (0 for an array).
int RecuperarPropriedadesObjeto(const ComplexBase& object);

template <class T, class Json>
std::unique_ptr<T> JsonToObjeto(const Json& value, const ClassRegistry& registry = ProgramRegistry()) {
  return std::unique_ptr<T>(static_cast<T*>(JsonToObjetoRO(&value, T::Info(), registry).release()));
}

// The member `member` of the JSON object `body`, read as JsonToObjetoRO reads it, straight from
// the text without building a tree; none when the body has no such member. Invalid JSON raises
// EJsonTypeError.
std::unique_ptr<ComplexBase> JsonTextMemberToObjetoRO(std::string_view body, std::string_view member,
                                                      const ClassInfo& cls,
                                                      const ClassRegistry& registry = ProgramRegistry());

// The JSON value of `object` written straight into `writer` (same rules, no tree).
void WriteObjectJson(JsonTextWriter& writer, const ComplexBase& object, bool date_text);
// {"<name>":<object>}: a whole body holding one record or array.
std::string ObjectBodyText(std::string_view name, const ComplexBase& object, bool date_text);

}  // namespace quorvel::contracts
