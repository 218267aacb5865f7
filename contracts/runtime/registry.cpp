/*
 * Keeps registrations as pointers in ordered vectors, with a name index derived from the class
 * vector. Adding a class extends the index, while removal rebuilds it from the classes that
 * remain. The declarations are not copied, so they must outlive their registration.
 */
#include "contracts/runtime/registry.h"

#include <algorithm>

namespace quorvel::contracts {

namespace {
// Changes only ASCII a to z, whatever the locale; other bytes compare exactly.
char Fold(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
}  // namespace

std::string FoldName(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) c = Fold(c);
  return folded;
}

// Must fold just as FoldedEqual does: names that compare equal have to hash equally, or a lookup
// in another spelling would miss.
std::size_t ClassRegistry::FoldedHash::operator()(std::string_view name) const {
  std::size_t hash = 14695981039346656037ull;  // FNV-1a
  for (const char c : name) hash = (hash ^ static_cast<unsigned char>(Fold(c))) * 1099511628211ull;
  return hash;
}

bool ClassRegistry::FoldedEqual::operator()(std::string_view a, std::string_view b) const {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

void ClassRegistry::RegisterROClass(const ClassInfo& cls) {
  // Duplicates are judged by address, not name. Two descriptors sharing a name both enter the
  // list, but try_emplace leaves the index on the first.
  if (std::find(classes_.begin(), classes_.end(), &cls) != classes_.end()) return;
  classes_.push_back(&cls);
  by_folded_name_.try_emplace(FoldName(cls.name), &cls);
}

void ClassRegistry::UnregisterROClass(const ClassInfo& cls) {
  auto it = std::find(classes_.begin(), classes_.end(), &cls);
  if (it == classes_.end()) return;
  classes_.erase(it);
  // Erasing just the name would not do: if a second class shares it, that class must now be found.
  Reindex();
}

void ClassRegistry::Reindex() {
  by_folded_name_.clear();
  for (const ClassInfo* cls : classes_) by_folded_name_.try_emplace(FoldName(cls->name), cls);
}

const ClassInfo* ClassRegistry::FindROClass(std::string_view name) const {
  auto it = by_folded_name_.find(name);
  return it == by_folded_name_.end() ? nullptr : it->second;
}

// Only classes are checked for duplicates. Registering a unit again appends its other declarations
// again, and one UnregisterUnit removes all those copies.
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
  // Classes are dropped from the list directly, so the index is rebuilt once at the end rather
  // than per class. The variant must be the one used to register, since it selects the class list.
  for (const ClassInfo* cls : unit.registration[v]) drop(classes_, cls);
  for (const ExceptionDecl& e : unit.exceptions) drop(exceptions_, &e);
  for (const ProxyDecl& p : unit.proxies) drop(proxies_, &p);
  for (const EventSinkDecl& s : unit.event_sinks) drop(event_sinks_, &s);
  drop(units_, &unit);
  Reindex();
}

}  // namespace quorvel::contracts
