#pragma once
// The service-attribute registry of the remote-call platform: name/value attributes per service
// name, the empty service name holding those common to every service. A web service's invoker
// unit fills it at start-up; nothing removes the entries before the process ends.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/runtime/descriptors.h"
#include "contracts/runtime/remote_call.h"

namespace quorvel::contracts {

class ServiceAttributeRegistry {
 public:
  struct Entry {
    std::string service;  // empty: common to every service
    std::string name;
    std::string value;
  };

  // Registering a name the service already holds replaces its value (the entry keeps its place).
  void RegisterServiceAttribute(std::string_view service, std::string_view name, std::string value);
  std::optional<std::string> Find(std::string_view service, std::string_view name) const;
  const std::vector<Entry>& Entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// The registry of the running program.
ServiceAttributeRegistry& ProgramServiceAttributes();

// The entries a document/literal web service registers, in order: common "Wsdl" and
// "TargetNamespace", then for the service "Type" = "SOAP", "Location", and "remap_" + operation
// = its SOAP action for each operation in declared order.
void RegisterSoapServiceAttributes(ServiceAttributeRegistry& registry, const ProxyDecl& service,
                                   const SoapEndpoint& endpoint, ContractVariant variant);

}  // namespace quorvel::contracts
