/*
 * Carries out a declared operation as a remote call: it sets the SOAP attributes on the message,
 * writes the in-values, dispatches through the channel and reads back the result and out-values.
 * The operation's declaration drives each step, so values are matched by position and checked by
 * type. The same file renders a call as text, with secret parameters masked. The proxy keeps
 * references to its declaration, message and channel, which must outlive it.
 */
#include "contracts/runtime/remote_call.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "contracts/runtime/registry.h"

#include <fmt/format.h>

namespace quorvel::contracts {

TParamAttributes AttributesOf(const ParamDecl& type) {
  return type.type == ParamType::DateTime ? paIsDateTime : 0;
}

// Types must match exactly, with no conversion: an int32 does not fit a Double parameter.
bool ValueFits(const ParamDecl& type, const ParamValue& value) {
  switch (type.type) {
    case ParamType::Integer: return std::holds_alternative<std::int32_t>(value);
    case ParamType::String:
    case ParamType::WideString: return std::holds_alternative<std::string>(value);
    case ParamType::Double: return std::holds_alternative<double>(value);
    case ParamType::DateTime: return std::holds_alternative<platform::TDateTime>(value);
    case ParamType::Boolean: return std::holds_alternative<bool>(value);
    case ParamType::Stream: return std::holds_alternative<ByteStream>(value);
    case ParamType::Record:
    case ParamType::Array: {
      // An object may arrive borrowed, as a plain pointer, or owned, in a unique_ptr. An empty
      // value also fits and stands for nil.
      const ComplexBase* object = nullptr;
      if (const auto* held = std::get_if<const ComplexBase*>(&value)) object = *held;
      else if (const auto* owned = std::get_if<std::unique_ptr<ComplexBase>>(&value)) object = owned->get();
      else return std::holds_alternative<std::monostate>(value);
      // A null object fits any record or array parameter, and a parameter without a declared class
      // accepts any object.
      if (!object || !type.cls) return true;
      return object->GetClassInfo().IsA(*type.cls);
    }
  }
  return false;
}

ServiceProxy::ServiceProxy(const ProxyDecl& decl, std::string library, IROMessage& message,
                           IROTransportChannel& channel, std::string interface_name, ContractVariant variant)
    : decl_(decl),
      library_(std::move(library)),
      message_(message),
      channel_(channel),
      interface_name_(std::move(interface_name)),
      variant_(variant) {}

// A name given to the constructor takes precedence over the declared one. The view points into the
// proxy or its declaration, so it must not outlive them.
std::string_view ServiceProxy::GetInterfaceName() const {
  return interface_name_.empty() ? std::string_view(decl_.interface_name) : std::string_view(interface_name_);
}

CallResult ServiceProxy::Call(std::string_view operation, std::span<const ParamValue> in_values) {
  const OperationDecl* op = decl_.FindOperation(operation, variant_);
  if (!op)
    throw std::invalid_argument(fmt::format("{} declares no operation {}", decl_.interface_name, operation));
  return Call(*op, in_values);
}

// Names and values are parallel lists: entry i of one belongs to entry i of the other, which is
// why both are filled only through `add`.
CallAttributeList CallAttributesFor(const ProxyDecl& decl, const OperationDecl& operation,
                                    const SoapEndpoint& endpoint, ContractVariant variant) {
  CallAttributeList list;
  auto add = [&](std::string name, std::string value) {
    list.names.push_back(std::move(name));
    list.values.push_back(std::move(value));
  };
  switch (decl.call_attributes) {
    case CallAttributes::None: break;
    case CallAttributes::SoapNamespace:
      add("TargetNamespace", endpoint.target_namespace);
      add("Wsdl", endpoint.wsdl);
      break;
    case CallAttributes::SoapDocument: {
      // The two parts are joined without a separator, so the namespace must bring its own final
      // "/".
      add("Action", endpoint.target_namespace + operation.name);
      add("Location", endpoint.location);
      std::vector<std::string> remaps;
      // Every operation of the variant gets a remap entry, not just the one being called. Sorting
      // without regard to case keeps the whole list alphabetical, from "Action" to "Wsdl".
      for (const OperationDecl& op : decl.Operations(variant)) remaps.push_back(op.name);
      std::sort(remaps.begin(), remaps.end(), [](const std::string& a, const std::string& b) {
        return FoldName(a) < FoldName(b);
      });
      for (const std::string& name : remaps) add("remap_" + name, endpoint.target_namespace + name);
      add("SOAPInputNameOverride", operation.name);
      add("SOAPOutputNameOverride", std::string(operation.name) + "Response");
      add("Style", "document");
      add("TargetNamespace", endpoint.target_namespace);
      add("Type", "SOAP");
      add("Use", "literal");
      add("Wsdl", endpoint.wsdl);
      break;
    }
  }
  return list;
}

// All in-values are checked before Dispatch, so a wrong type or count never reaches the channel,
// although earlier values may already have been written to the message.
CallResult ServiceProxy::Call(const OperationDecl& op, std::span<const ParamValue> in_values) {
  CallResult out;
  const CallAttributeList attributes = CallAttributesFor(decl_, op, endpoint_, variant_);
  if (!attributes.names.empty()) message_.SetAttributes(&channel_, attributes.names, attributes.values);
  // False only for an operation with no parameters, no result and no attributes. Otherwise the
  // attributes are unset afterwards, even if none were set for this call.
  const bool any_value = op.params.size() > 0 || op.has_result || !attributes.names.empty();
  auto release = [&] {
    if (any_value) message_.UnsetAttributes(&channel_);
    message_.FreeStream();
  };
  try {
    message_.InitializeRequestMessage(&channel_, library_, GetInterfaceName(), op.name);
    // Counts in-parameters only. With a (In), b (Out) and c (In), in_values[0] goes to a and
    // in_values[1] to c.
    std::size_t next = 0;
    for (const ParamDecl& p : op.params) {
      if (p.direction != ParamDirection::In) continue;
      if (next >= in_values.size() || !ValueFits(p, in_values[next]))
        throw std::invalid_argument(fmt::format("{}: no fitting value for {}", op.name, p.name));
      message_.Write(p.name, p, in_values[next++], AttributesOf(p));
    }
    // Too few values already failed inside the loop, so this catches surplus ones.
    if (next != in_values.size())
      throw std::invalid_argument(fmt::format("{}: {} values for {} in-parameters", op.name, in_values.size(), next));
    message_.Finalize();
    channel_.Dispatch(message_);
    // The result is read first, then the out-parameters in declared order. `outs` has no entries
    // for in-parameters, so its first element is the first Out parameter.
    if (op.has_result) message_.Read(op.result.name, op.result, out.result, AttributesOf(op.result));
    for (const ParamDecl& p : op.params) {
      if (p.direction != ParamDirection::Out) continue;
      out.outs.emplace_back();
      message_.Read(p.name, p, out.outs.back(), AttributesOf(p));
    }
  } catch (...) {
    // The stream is freed on failure too, leaving the message ready for another call; values read
    // so far are destroyed with `out`.
    release();
    throw;
  }
  release();
  return out;
}

// "senha" counts only at the start of the name, the other words anywhere in it, so "UserPassword"
// matches. Case is ignored.
bool IsSecretName(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.rfind("senha", 0) == 0 || lower.find("password") != std::string::npos ||
         lower.find("passwd") != std::string::npos || lower.find("passcode") != std::string::npos;
}

namespace {

// Streams are shown by size and objects by class name, so their contents stay out of the text.
std::string DescribeValue(const ParamValue& value) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "nil"; }
    std::string operator()(std::int32_t v) const { return std::to_string(v); }
    std::string operator()(const std::string& v) const { return "\"" + v + "\""; }
    std::string operator()(double v) const { return fmt::format("{}", v); }
    std::string operator()(platform::TDateTime v) const { return fmt::format("{}", v.Value()); }
    std::string operator()(bool v) const { return v ? "True" : "False"; }
    std::string operator()(const ByteStream& v) const { return fmt::format("<{} bytes>", v.size()); }
    std::string operator()(const ComplexBase* v) const { return v ? v->ClassName() : "nil"; }
    std::string operator()(const std::unique_ptr<ComplexBase>& v) const { return v ? v->ClassName() : "nil"; }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace

// Gives, for example, Login(User: "u1", Password: ***). It never raises over a wrong number of
// values: a missing one leaves nothing after the colon, and surplus ones are ignored.
std::string DescribeCall(const OperationDecl& operation, std::span<const ParamValue> in_values) {
  std::string text = std::string(operation.name) + "(";
  std::size_t next = 0;
  for (const ParamDecl& p : operation.params) {
    if (p.direction != ParamDirection::In) continue;
    if (next > 0) text += ", ";
    text += p.name;
    text += ": ";
    if (next < in_values.size())
      text += IsSecretName(p.name) ? std::string("***") : DescribeValue(in_values[next]);
    ++next;
  }
  return text + ")";
}

}  // namespace quorvel::contracts
