/*
 * Derives the SOAP addresses of the field service from its settings and applies them at start-up.
 * The service declaration is looked up first; then the namespace goes to the unit's attributes and
 * the two endpoints go to the registry, in that order.
 */
#include "contracts/runtime/field_service.h"

#include <stdexcept>

#include "contracts/runtime/class_attributes.h"
#include "contracts/runtime/registration.h"

namespace quorvel::contracts {

SoapEndpoint FieldServiceEndpoint(const FieldServiceSettings& settings) {
  SoapEndpoint endpoint;
  endpoint.target_namespace = settings.target_namespace;
  endpoint.location = "http://" + settings.host + ":10230/WsVorne.asmx";
  endpoint.wsdl = endpoint.location + "?WSDL";
  return endpoint;
}

// Only the WSDL address differs; the location still names the first host.
SoapEndpoint SecondFieldServiceEndpoint(const FieldServiceSettings& settings) {
  SoapEndpoint endpoint = FieldServiceEndpoint(settings);
  endpoint.wsdl = "http://" + settings.second_wsdl_host + "/wsvorne.asmx?wsdl";
  return endpoint;
}

void ApplyFieldServiceSettings(const FieldServiceSettings& settings, ServiceAttributeRegistry& registry,
                               ContractVariant variant) {
  const UnitInfo* unit = FindUnit("NewLibrary_Intf");
  const ProxyDecl* service = nullptr;
  if (unit)
    for (const ProxyDecl& p : unit->proxies)
      if (std::string_view(p.interface_name) == "WsVorne") service = &p;
  // Raised before anything is changed, so a missing unit or service leaves both the unit attribute
  // and the registry as they were.
  if (!service) throw std::logic_error("the field-service contract declares no WsVorne service");
  SetUnitAttributeValue(unit->name, "ImportedFromNamespace", settings.target_namespace);
  RegisterSoapServiceAttributes(registry, *service, FieldServiceEndpoint(settings), variant);
  RegisterSoapServiceAttributes(registry, *service, SecondFieldServiceEndpoint(settings), variant);
}

}  // namespace quorvel::contracts
