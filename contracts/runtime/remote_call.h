#pragma once
// Calling an operation of a declared service interface through a message and a transport
// channel. The operation tables come from the contract schema (ProxyDecl); one generic proxy
// walks them, so every declared operation is callable without code of its own. The system
// configures no transport for these interfaces: tests drive the proxy over a loopback channel.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "contracts/runtime/complex.h"
#include "contracts/runtime/descriptors.h"
#include "platform/clock/date_time.h"

namespace quorvel::contracts {

// The attribute set that accompanies every write and read.
enum TParamAttribute : std::uint8_t { paIsDateTime = 1, paIsArrayElement = 2 };
using TParamAttributes = std::uint8_t;

// A block of bytes (the platform's binary memory stream).
using ByteStream = std::vector<std::uint8_t>;

// A parameter or result value. In-parameter records and arrays stay the caller's and travel as
// `const ComplexBase*`; records and arrays read back belong to the caller as unique_ptr.
using ParamValue = std::variant<std::monostate, std::int32_t, std::string, double, platform::TDateTime, bool,
                                ByteStream, const ComplexBase*, std::unique_ptr<ComplexBase>>;

class IROTransportChannel;

class IROMessage {
 public:
  virtual ~IROMessage() = default;
  // Attributes for this call (names and values of the same length).
  virtual void SetAttributes(IROTransportChannel* channel, std::span<const std::string> names,
                             std::span<const std::string> values) = 0;
  virtual void InitializeRequestMessage(IROTransportChannel* channel, std::string_view library,
                                        std::string_view interface_name, std::string_view operation) = 0;
  virtual void Write(std::string_view name, const ParamDecl& type, const ParamValue& value,
                     TParamAttributes attributes) = 0;
  virtual void Finalize() = 0;
  // Stores the value found under `name` into `value`.
  virtual void Read(std::string_view name, const ParamDecl& type, ParamValue& value, TParamAttributes attributes) = 0;
  virtual void UnsetAttributes(IROTransportChannel* channel) = 0;
  virtual void FreeStream() = 0;
};

class IROTransportChannel {
 public:
  virtual ~IROTransportChannel() = default;
  // Sends the request and leaves the answer in the same message.
  virtual void Dispatch(IROMessage& message) = 0;
};

// The attributes that travel with a value of this type: the date-time mark on DateTime only.
TParamAttributes AttributesOf(const ParamDecl& type);
// True when `value` holds what a parameter of `type` carries (an object of the declared class
// or of one derived from it, or none, for records and arrays).
bool ValueFits(const ParamDecl& type, const ParamValue& value);

// Where a web service lives; settings of the installation.
struct SoapEndpoint {
  std::string target_namespace;  // ends in "/"
  std::string location;          // the service's URL
  std::string wsdl;              // the WSDL address the proxy names
};

struct CallAttributeList {
  std::vector<std::string> names, values;
};
// The attributes a proxy of `decl` sets on its message before calling `operation`, in order
// (names sorted without regard to case); none for a proxy that sets none.
CallAttributeList CallAttributesFor(const ProxyDecl& decl, const OperationDecl& operation,
                                    const SoapEndpoint& endpoint, ContractVariant variant);

struct CallResult {
  ParamValue result;              // none for an operation without result
  std::vector<ParamValue> outs;   // out-parameters in declared order
};

// A client proxy of one declared interface. The message and the channel are the creator's and
// must outlive the proxy; one proxy carries one call at a time.
class ServiceProxy {
 public:
  ServiceProxy(const ProxyDecl& decl, std::string library, IROMessage& message, IROTransportChannel& channel,
               std::string interface_name = {}, ContractVariant variant = ActiveVariant());
  // The endpoint whose values the call attributes carry (web-service proxies only).
  void SetEndpoint(SoapEndpoint endpoint) { endpoint_ = std::move(endpoint); }

  const ProxyDecl& Decl() const { return decl_; }
  IROMessage& _GetMessage() const { return message_; }
  IROTransportChannel& GetTransportChannel() const { return channel_; }
  // The name given at creation when not empty, else the declared interface name.
  std::string_view GetInterfaceName() const;

  // Calls `operation` with its in-parameters in declared order. A proxy that sets call
  // attributes sets them first; an error there reaches the caller with nothing to release. Raises std::invalid_argument
  // for an operation the interface does not declare (for the proxy's build) and for values that
  // do not fit the declared parameters; whatever the message or channel raise reaches the caller
  // after the message's attributes were unset and its stream freed.
  CallResult Call(std::string_view operation, std::span<const ParamValue> in_values);
  CallResult Call(const OperationDecl& operation, std::span<const ParamValue> in_values);

 private:
  const ProxyDecl& decl_;
  std::string library_;
  IROMessage& message_;
  IROTransportChannel& channel_;
  std::string interface_name_;
  ContractVariant variant_;
  SoapEndpoint endpoint_;
};

// The call as one line for a trace: operation and in-values by name; values of parameters whose
// name marks a secret (starts with "Senha", or names a password or passcode) are shown as "***".
std::string DescribeCall(const OperationDecl& operation, std::span<const ParamValue> in_values);
bool IsSecretName(std::string_view name);

}  // namespace quorvel::contracts
