#pragma once
// Shared by the contract tests: a registry holding every unit, and a scoped contract variant.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "contracts/json/translator.h"
#include "contracts/runtime/registration.h"
#include "contracts/runtime/registry.h"

namespace quorvel::contracts::testsupport {

// Every unit of the schema, registered in name order.
ClassRegistry& AllUnitsRegistry(ContractVariant variant = ContractVariant::Current);

// Every unit, `first` registered before the others, so that each class of `first` is found by its
// own name.
const ClassRegistry& RegistryPreferring(const UnitInfo& first, ContractVariant variant);

class ScopedVariant {
 public:
  explicit ScopedVariant(ContractVariant v) : previous_(ActiveVariant()) { SetActiveVariant(v); }
  ~ScopedVariant() { SetActiveVariant(previous_); }
  ScopedVariant(const ScopedVariant&) = delete;
  ScopedVariant& operator=(const ScopedVariant&) = delete;

 private:
  ContractVariant previous_;
};

// The published field names of a record, in order.
std::string FieldNames(const ClassInfo& cls);
std::string AlphabeticalNames(const ClassInfo& cls);

// An operation as the schema writes it: "Name(P: Type, out Q: Type): Result".
std::string Signature(const OperationDecl& op);
// The interface `name` of a unit's proxies, or none.
const ProxyDecl* FindProxy(const UnitInfo& unit, std::string_view name);

}  // namespace quorvel::contracts::testsupport
