#include "contracts/tests/contract_test_support.h"

#include <map>
#include <utility>

namespace quorvel::contracts::testsupport {

ClassRegistry& AllUnitsRegistry(ContractVariant variant) {
  static ClassRegistry registries[2];
  ClassRegistry& registry = registries[static_cast<int>(variant)];
  if (registry.Units().empty())
    for (const UnitInfo* unit : AllUnits()) registry.RegisterUnit(*unit, variant);
  return registry;
}

const ClassRegistry& RegistryPreferring(const UnitInfo& first, ContractVariant variant) {
  static std::map<std::pair<const UnitInfo*, ContractVariant>, ClassRegistry> registries;
  ClassRegistry& registry = registries[{&first, variant}];
  if (registry.Units().empty()) {
    registry.RegisterUnit(first, variant);
    for (const UnitInfo* unit : AllUnits())
      if (unit != &first) registry.RegisterUnit(*unit, variant);
  }
  return registry;
}

std::string FieldNames(const ClassInfo& cls) {
  std::string out;
  for (const FieldInfo& f : cls.Published()) out += (out.empty() ? "" : " ") + std::string(f.name);
  return out;
}

std::string AlphabeticalNames(const ClassInfo& cls) {
  std::string out;
  const FieldOrders& orders = cls.Orders();
  for (std::size_t i = 0; i < orders.published.size(); ++i)
    out += (out.empty() ? "" : " ") + std::string(orders.published[orders.alphabetical[i]].name);
  return out;
}

}  // namespace quorvel::contracts::testsupport
