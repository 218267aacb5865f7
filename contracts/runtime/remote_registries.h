#pragma once
// Look-ups in the proxy and exception registrations a program's contract units made at start-up.
#include <string_view>

#include "contracts/runtime/descriptors.h"
#include "contracts/runtime/registry.h"

namespace quorvel::contracts {

// The proxy class registered for an interface identifier (its text, braces included; hexadecimal
// digits in any letter case), or none. The first registration of an identifier stands.
const ProxyDecl* FindProxyClass(const ClassRegistry& registry, std::string_view interface_guid);

// The exception class registered under `name` (letter case ignored); a name that is not
// registered yields the unregistered-server exception.
const ExceptionDecl& FindExceptionClass(const ClassRegistry& registry, std::string_view name);
extern const ExceptionDecl kUnregisteredServerException;

}  // namespace quorvel::contracts
