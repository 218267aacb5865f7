#pragma once
// A document/literal SOAP 1.1 call of one operation with one record or array parameter: the
// envelope comes from the contracts' SOAP writer, is posted over HTTP with libcurl with its
// SOAPAction, and the answer is checked for a SOAP Fault (also inside a 2xx answer) or an HTTP
// error (the operations called here return nothing).
#include <string>

#include "contracts/runtime/complex.h"

namespace quorvel::history {

struct SoapCall {
  std::string target_namespace;  // a setting; ends in "/"
  std::string operation;       // element of the body, e.g. "recebeHistoricos"
  std::string parameter;       // element of the parameter, e.g. "ListaVeiculosDobrel"
  std::string action;          // SOAPAction header
};

// The whole envelope as text.
std::string SoapEnvelope(const SoapCall& call, contracts::ComplexBase& value);

// Posts `envelope` to `url`; throws std::runtime_error on a transport error, an HTTP status
// other than 2xx, or a Fault in the answer.
void SoapPost(const std::string& url, const SoapCall& call, const std::string& envelope,
              long timeout_ms);

}  // namespace quorvel::history
