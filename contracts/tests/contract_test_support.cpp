/*
 * Builds class registries on first use and keeps them for the rest of the process, and turns
 * declarations into plain text that tests can compare. Both registry functions take an empty unit
 * list as the sign that a registry still has to be filled, so later calls return the same object.
 */
#include "contracts/tests/contract_test_support.h"

#include <map>
#include <utility>

namespace quorvel::contracts::testsupport {

ClassRegistry& AllUnitsRegistry(ContractVariant variant) {
  static ClassRegistry registries[2];
  // The variant's numeric value is the index, so it must be 0 or 1.
  ClassRegistry& registry = registries[static_cast<int>(variant)];
  if (registry.Units().empty())
    for (const UnitInfo* unit : AllUnits()) registry.RegisterUnit(*unit, variant);
  return registry;
}

const ClassRegistry& RegistryPreferring(const UnitInfo& first, ContractVariant variant) {
  // Keyed by the unit's address and the variant. Map nodes don't move, so references handed out
  // earlier survive new entries.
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
  // alphabetical[i] is a position in published, not a name.
  for (std::size_t i = 0; i < orders.published.size(); ++i)
    out += (out.empty() ? "" : " ") + std::string(orders.published[orders.alphabetical[i]].name);
  return out;
}

std::string Signature(const OperationDecl& op) {
  std::string text = std::string(op.name) + "(";
  for (std::size_t i = 0; i < op.params.size(); ++i) {
    const ParamDecl& p = op.params[i];
    if (i > 0) text += ", ";
    if (p.direction == ParamDirection::Out) text += "out ";
    text += std::string(p.name) + ": " + p.type_name;
  }
  text += ")";
  if (op.has_result) text += std::string(": ") + op.result.type_name;
  return text;
}

const ProxyDecl* FindProxy(const UnitInfo& unit, std::string_view name) {
  // Compares text; the result points into the unit's own proxy table.
  for (const ProxyDecl& p : unit.proxies)
    if (name == p.interface_name) return &p;
  return nullptr;
}

}  // namespace quorvel::contracts::testsupport
