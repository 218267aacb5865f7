#include "contracts/runtime/registry.h"

#include <algorithm>

namespace quorvel::contracts {

std::string FoldName(std::string_view name) {
  std::string folded(name);
  for (char& c : folded)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return folded;
}

void ClassRegistry::RegisterROClass(const ClassInfo& cls) {
  if (std::find(classes_.begin(), classes_.end(), &cls) != classes_.end()) return;
  classes_.push_back(&cls);
  by_folded_name_.try_emplace(FoldName(cls.name), &cls);
}

void ClassRegistry::UnregisterROClass(const ClassInfo& cls) {
  auto it = std::find(classes_.begin(), classes_.end(), &cls);
  if (it == classes_.end()) return;
  classes_.erase(it);
  Reindex();
}

void ClassRegistry::Reindex() {
  by_folded_name_.clear();
  for (const ClassInfo* cls : classes_) by_folded_name_.try_emplace(FoldName(cls->name), cls);
}

const ClassInfo* ClassRegistry::FindROClass(std::string_view name) const {
  auto it = by_folded_name_.find(FoldName(name));
  return it == by_folded_name_.end() ? nullptr : it->second;
}

void ClassRegistry::RegisterUnit(const UnitInfo& unit, ContractVariant variant) {
  const int v = static_cast<int>(variant);
  for (const ClassInfo* cls : unit.registration[v]) RegisterROClass(*cls);
  for (const ExceptionDecl& e : unit.exceptions) exceptions_.push_back(&e);
  for (const ProxyDecl& p : unit.proxies) proxies_.push_back(&p);
  for (const EventSinkDecl& s : unit.event_sinks) event_sinks_.push_back(&s);
  units_.push_back(&unit);
}

void ClassRegistry::UnregisterUnit(const UnitInfo& unit, ContractVariant variant) {
  const int v = static_cast<int>(variant);
  auto drop = [](auto& list, const auto* item) {
    list.erase(std::remove(list.begin(), list.end(), item), list.end());
  };
  for (const ClassInfo* cls : unit.registration[v]) drop(classes_, cls);
  for (const ExceptionDecl& e : unit.exceptions) drop(exceptions_, &e);
  for (const ProxyDecl& p : unit.proxies) drop(proxies_, &p);
  for (const EventSinkDecl& s : unit.event_sinks) drop(event_sinks_, &s);
  drop(units_, &unit);
  Reindex();
}

}  // namespace quorvel::contracts
