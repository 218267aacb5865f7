/*
 * Answers both look-ups with a linear scan over case-folded text, so the earliest matching
 * registration wins. A missing proxy gives a null pointer, while a missing exception name gives a
 * reference to one shared fallback declaration.
 */
#include "contracts/runtime/remote_registries.h"

namespace quorvel::contracts {

const ExceptionDecl kUnregisteredServerException{"UnregisteredServerException", "EROException"};

const ProxyDecl* FindProxyClass(const ClassRegistry& registry, std::string_view interface_guid) {
  const std::string wanted = FoldName(interface_guid);
  for (const ProxyDecl* proxy : registry.Proxies())
    if (FoldName(proxy->guid) == wanted) return proxy;
  return nullptr;
}

const ExceptionDecl& FindExceptionClass(const ClassRegistry& registry, std::string_view name) {
  const std::string wanted = FoldName(name);
  for (const ExceptionDecl* e : registry.Exceptions())
    if (FoldName(e->name) == wanted) return *e;
  return kUnregisteredServerException;
}

}  // namespace quorvel::contracts
