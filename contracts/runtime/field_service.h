#pragma once
// The outside field-service web service as the device database server declares it: the settings
// its addresses and namespace come from, and what its two invoker units register at start-up.
#include <string>

#include "contracts/runtime/descriptors.h"
#include "contracts/runtime/remote_call.h"
#include "contracts/runtime/service_attributes.h"

namespace quorvel::contracts {

struct FieldServiceSettings {
  std::string host = "localhost";               // of the service location and its WSDL address
  std::string second_wsdl_host = "localhost";   // of the WSDL address the second SOAP contract names
  std::string target_namespace = "http://tempuri.org/";  // a URI ending in "/"
};

// "http://<host>:10230/WsVorne.asmx", its WSDL address with "?WSDL", and the namespace.
SoapEndpoint FieldServiceEndpoint(const FieldServiceSettings& settings);
// The same with the second WSDL address, "http://<second host>/wsvorne.asmx?wsdl".
SoapEndpoint SecondFieldServiceEndpoint(const FieldServiceSettings& settings);

// At start-up, before any thread starts: the records and arrays of the field-service contract
// report the configured namespace, and the service attributes of "WsVorne" are registered twice,
// the second time with the second WSDL address, which therefore stands as the common "Wsdl".
void ApplyFieldServiceSettings(const FieldServiceSettings& settings, ServiceAttributeRegistry& registry,
                               ContractVariant variant = ActiveVariant());

}  // namespace quorvel::contracts
