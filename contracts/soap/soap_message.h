#pragma once
// SOAP 1.1 messages of the declared web services: an XML serializer over the record and array
// descriptors, and the message a proxy writes its call into and reads its answer from. The call
// attributes choose the message's form: "Action" (the SOAPAction header), "Location" (the
// channel's address when it has none), "SOAPInputNameOverride"/"SOAPOutputNameOverride" (the
// request and response elements), "TargetNamespace", and "Style" with "Use" ("document" with
// "literal" sets xsoDocument for the call, anything else clears it: an RPC/encoded request names
// its encoding style). The options choose the value form:
// records in declaration or alphabetical order, values typed with "xsi:type" or not. Dates go
// out to the whole second without a time zone. No transport lives here: a channel sends
// RequestText() with SoapActionHeader() and hands the answer to SetResponseText().
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contracts/runtime/complex.h"
#include "contracts/runtime/remote_call.h"

namespace quorvel::contracts {

enum TXMLSerializationOption : std::uint32_t {
  xsoSendUntyped = 1u << 0,
  xsoStrictStructureFieldOrder = 1u << 1,
  xsoDocument = 1u << 2,
  xsoSplitServiceWsdls = 1u << 3,
};
using TXMLSerializationOptions = std::uint32_t;
// What a new serializer starts with: declaration order, untyped.
inline constexpr TXMLSerializationOptions kDefaultXmlOptions =
    xsoSendUntyped | xsoStrictStructureFieldOrder | xsoDocument | xsoSplitServiceWsdls;

// A Fault in an answer, whatever HTTP status came with it.
class SoapFault : public std::runtime_error {
 public:
  SoapFault(std::string code, const std::string& text)
      : std::runtime_error("SOAP Fault: " + text), faultcode(std::move(code)) {}
  std::string faultcode;
};

// A channel with a target address, which "Location" fills while the channel has none.
class SoapChannel : public IROTransportChannel {
 public:
  std::string TargetUrl;
};

class TROSOAPMessage final : public IROMessage {
 public:
  explicit TROSOAPMessage(TXMLSerializationOptions options = kDefaultXmlOptions);
  ~TROSOAPMessage() override;
  TROSOAPMessage(const TROSOAPMessage&) = delete;
  TROSOAPMessage& operator=(const TROSOAPMessage&) = delete;

  TXMLSerializationOptions Options() const { return options_; }
  void SetOptions(TXMLSerializationOptions options) { options_ = options; }

  void SetAttributes(IROTransportChannel* channel, std::span<const std::string> names,
                     std::span<const std::string> values) override;
  void InitializeRequestMessage(IROTransportChannel* channel, std::string_view library,
                                std::string_view interface_name, std::string_view operation) override;
  void Write(std::string_view name, const ParamDecl& type, const ParamValue& value,
             TParamAttributes attributes) override;
  void Finalize() override;
  // Raises std::runtime_error when the answer is no SOAP answer.
  void Read(std::string_view name, const ParamDecl& type, ParamValue& value, TParamAttributes attributes) override;
  void UnsetAttributes(IROTransportChannel* channel) override;
  void FreeStream() override;

  // After Finalize.
  const std::string& RequestText() const { return request_text_; }
  // The "SOAPAction" header's value: the action between double quotes.
  std::string SoapActionHeader() const;
  // Raises SoapFault when the answer holds a Fault: a channel's Dispatch fails with it.
  void SetResponseText(std::string text);

 private:
  struct Document;
  TXMLSerializationOptions options_;
  std::vector<std::pair<std::string, std::string>> attributes_;
  SoapChannel* located_ = nullptr;  // the channel whose address "Location" filled
  std::optional<TXMLSerializationOptions> options_before_call_;  // given back by UnsetAttributes
  std::string operation_;
  std::unique_ptr<Document> request_;
  std::string request_text_;
  std::string response_text_;
  std::unique_ptr<Document> response_;
};

// The envelope of a document/literal call with one record or array parameter, written with
// `options` (the bus-fleet sender's whole request).
std::string WriteSoapRequest(std::string_view target_namespace, std::string_view operation,
                             std::string_view parameter, ComplexBase& value,
                             TXMLSerializationOptions options = kDefaultXmlOptions);
// Raises SoapFault when `answer` holds a Fault; an answer that is no XML passes.
void CheckSoapAnswer(std::string_view answer);

}  // namespace quorvel::contracts
