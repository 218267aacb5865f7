// A web service's answer: the bytes are the HTTP body. Reading never crashes; it ends in a
// record, none, a Fault or a plain error, and a record read is whole (its nested objects read).
#include <cstdint>
#include <stdexcept>
#include <string>

#include "contracts/generated/NewLibrary_Intf.h"
#include "contracts/soap/soap_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel::contracts;
  const std::string answer(reinterpret_cast<const char*>(data), size);
  try {
    CheckSoapAnswer(answer);
  } catch (const SoapFault&) {
  }
  for (const TXMLSerializationOptions options : {kDefaultXmlOptions, TXMLSerializationOptions{0}}) {
    TROSOAPMessage message(options);
    message.InitializeRequestMessage(nullptr, "NewLibrary", "WsVorne", "Login");
    const ParamDecl result{"LoginResult", ParamType::Record, ParamDirection::Out, "TRespLogin",
                           &NewLibrary_Intf::TRespLogin::Info()};
    ParamValue value;
    try {
      message.SetResponseText(answer);
      message.Read("LoginResult", result, value, 0);
    } catch (const std::runtime_error&) {
      continue;
    }
    if (auto* record = std::get_if<std::unique_ptr<ComplexBase>>(&value)) {
      auto& login = static_cast<NewLibrary_Intf::TRespLogin&>(**record);
      (void)login.GetStatus();
      for (int i = 0; i < login.GetOS().Count(); ++i)
        if (!login.GetOS().GetItems(i)) __builtin_trap();
    }
  }
  return 0;
}
