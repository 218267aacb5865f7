/*
 * Keeps service attributes as a flat list searched from the front by exact, case-sensitive service
 * and name, and fills it for a SOAP service. Registration overwrites a match in place, so each
 * pair occurs once and Find can stop at the first hit.
 */
#include "contracts/runtime/service_attributes.h"

namespace quorvel::contracts {

void ServiceAttributeRegistry::RegisterServiceAttribute(std::string_view service, std::string_view name,
                                                        std::string value) {
  for (Entry& e : entries_) {
    if (e.service == service && e.name == name) {
      e.value = std::move(value);
      return;
    }
  }
  entries_.push_back({std::string(service), std::string(name), std::move(value)});
}

std::optional<std::string> ServiceAttributeRegistry::Find(std::string_view service, std::string_view name) const {
  for (const Entry& e : entries_)
    if (e.service == service && e.name == name) return e.value;
  return std::nullopt;
}

ServiceAttributeRegistry& ProgramServiceAttributes() {
  // Constructed on the first call, so units that register during start-up find it ready.
  static ServiceAttributeRegistry registry;
  return registry;
}

void RegisterSoapServiceAttributes(ServiceAttributeRegistry& registry, const ProxyDecl& service,
                                   const SoapEndpoint& endpoint, ContractVariant variant) {
  registry.RegisterServiceAttribute("", "Wsdl", endpoint.wsdl);
  registry.RegisterServiceAttribute("", "TargetNamespace", endpoint.target_namespace);
  registry.RegisterServiceAttribute(service.interface_name, "Type", "SOAP");
  registry.RegisterServiceAttribute(service.interface_name, "Location", endpoint.location);
  // For an operation Login and the namespace "urn:demo/" this stores remap_Login = urn:demo/Login;
  // the parts are joined as they are, so the namespace must bring its own separator.
  for (const OperationDecl& op : service.Operations(variant))
    registry.RegisterServiceAttribute(service.interface_name, std::string("remap_") + op.name,
                                      endpoint.target_namespace + op.name);
}

}  // namespace quorvel::contracts
