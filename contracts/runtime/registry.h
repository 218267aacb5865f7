#pragma once
// The class registry of a program: record and array classes in registration order, found by
// name without regard to letter case (the first registered wins), plus the other registrations
// of the contract units, kept as declarations.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "contracts/runtime/descriptors.h"

namespace quorvel::contracts {

class ClassRegistry {
 public:
  // Appends the class unless it is already registered.
  void RegisterROClass(const ClassInfo& cls);
  void UnregisterROClass(const ClassInfo& cls);
  // The first registered class whose name equals `name` without regard to case, or none.
  const ClassInfo* FindROClass(std::string_view name) const;
  const std::vector<const ClassInfo*>& Classes() const { return classes_; }

  // A unit's start-up: its records, then its arrays (in the variant's order), then its
  // exceptions, proxies and event sinks. Finalisation undoes them in the same order.
  void RegisterUnit(const UnitInfo& unit, ContractVariant variant);
  void UnregisterUnit(const UnitInfo& unit, ContractVariant variant);
  const std::vector<const UnitInfo*>& Units() const { return units_; }

  // Declarations registered with the units, in registration order.
  const std::vector<const ExceptionDecl*>& Exceptions() const { return exceptions_; }
  const std::vector<const ProxyDecl*>& Proxies() const { return proxies_; }
  const std::vector<const EventSinkDecl*>& EventSinks() const { return event_sinks_; }

 private:
  void Reindex();

  // Upper-case names, looked up by any spelling without making a folded copy.
  struct FoldedHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const;
  };
  struct FoldedEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
  };

  std::vector<const ClassInfo*> classes_;
  std::unordered_map<std::string, const ClassInfo*, FoldedHash, FoldedEqual> by_folded_name_;
  std::vector<const UnitInfo*> units_;
  std::vector<const ExceptionDecl*> exceptions_;
  std::vector<const ProxyDecl*> proxies_;
  std::vector<const EventSinkDecl*> event_sinks_;
};

// ASCII upper case, as the registry compares names.
std::string FoldName(std::string_view name);

}  // namespace quorvel::contracts
