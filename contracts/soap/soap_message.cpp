/*
 * Builds SOAP requests from parameter values and reads results back out of SOAP answers, keeping
 * each side in its own pugixml document. Attributes must be set before InitializeRequestMessage,
 * which takes the namespace, element name and mode from them; Write then appends parameters below
 * the request element and Finalize renders the text. SetResponseText parses the answer and raises
 * its Fault, and the first Read locates the response element, so the attributes must still be set
 * then. XmlSerializer works below one element: WriteComplex and ReadComplex call it field by
 * field, and it calls them back for nested records and arrays.
 */
#include "contracts/soap/soap_message.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <pugixml.hpp>
#include <sstream>
#include <variant>

#include "contracts/runtime/arrays.h"
#include "contracts/runtime/class_attributes.h"
#include "contracts/runtime/descriptors.h"
#include "contracts/runtime/serializer.h"
#include "contracts/runtime/service_attributes.h"

namespace quorvel::contracts {

namespace {

constexpr const char* kEnvelopeNs = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr const char* kEncodingNs = "http://schemas.xmlsoap.org/soap/encoding/";

// "soap:Body" gives "Body", and a name without a colon comes back whole. The view points into the
// caller's string.
std::string_view LocalName(const char* name) {
  const std::string_view text(name);
  const auto colon = text.find(':');
  return colon == std::string_view::npos ? text : text.substr(colon + 1);
}

// The element child named `name` (prefix ignored); the `index`-th element child for an item.
pugi::xml_node Child(pugi::xml_node parent, std::string_view name, int index) {
  // With an index of 0 or more the name is not compared: among the children a, text, b, index 1
  // gives b, since text nodes are not counted. A null parent or no match gives a null node, so
  // callers can chain look-ups and test the last one.
  int seen = 0;
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    if (index >= 0 ? seen++ == index : LocalName(c.name()) == name) return c;
  }
  return {};
}

int ElementCount(pugi::xml_node node) {
  int n = 0;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) n += c.type() == pugi::node_element;
  return n;
}

std::string Namespace(const ClassInfo& cls) {
  for (int i = 0; i < GetAttributeCount(cls); ++i)
    if (GetAttributeName(cls, i) == "ImportedFromNamespace") return GetAttributeValue(cls, i);
  return {};
}

std::string DateText(platform::TDateTime value) {
  const platform::DateParts p = value.ToParts();
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", p.year, p.month, p.day, p.hour, p.minute, p.second);
}

// All six numbers must be present and in range, else `value` is left alone: "2024-05-01" fails and
// "2024-05-01T09:03:07" passes. Whatever follows the seconds is not examined.
bool ParseDate(const char* text, platform::TDateTime& value) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (std::sscanf(text, "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &s) != 6) return false;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59) return false;
  value = platform::TDateTime::FromParts({y, mo, d, h, mi, s, 0});
  return true;
}

// TROXMLSerializer: writes below, or reads from, one element.
class XmlSerializer final : public Serializer {
 public:
  XmlSerializer(pugi::xml_node node, TXMLSerializationOptions options, std::string default_ns)
      : node_(node), options_(options), default_ns_(std::move(default_ns)) {}

  bool RecordStrictOrder() const override { return (options_ & xsoStrictStructureFieldOrder) != 0; }
  std::string GetArrayElementName(const ClassInfo& array_class, int) override {
    if (array_class.item_class) return array_class.item_class->name;
    return array_class.item_kind == FieldKind::WideString || array_class.item_kind == FieldKind::String ? "string"
                                                                                                       : "item";
  }

  void WriteInteger(std::string_view n, std::int32_t v, int) override { Simple(n, std::to_string(v), "xsd:int"); }
  void WriteInt64(std::string_view n, std::int64_t v, int) override { Simple(n, std::to_string(v), "xsd:long"); }
  void WriteEnumerated(std::string_view n, const EnumInfo* e, std::int32_t ordinal, int) override {
    if (!e) return Simple(n, ordinal ? "true" : "false", "xsd:boolean");
    // The service description names the values without the enumeration's prefix.
    std::string value = ordinal >= 0 && ordinal < e->count ? e->values[ordinal] : "";
    const std::string prefix = std::string(e->name) + "_";
    if (value.rfind(prefix, 0) == 0) value = value.substr(prefix.size());
    Simple(n, value, nullptr);
  }
  void WriteUTF8String(std::string_view n, const std::string& v, int) override { Simple(n, v, "xsd:string"); }
  void WriteWideString(std::string_view n, const std::string& v, int) override { Simple(n, v, "xsd:string"); }
  void WriteDateTime(std::string_view n, platform::TDateTime v, int) override { Simple(n, DateText(v), "xsd:dateTime"); }
  void WriteDouble(std::string_view n, double v, int) override { Simple(n, fmt::format("{}", v), "xsd:double"); }
  void WriteVariant(std::string_view n, const Variant& v, int) override { Simple(n, v.Text(), nullptr); }
  void WriteStruct(std::string_view n, ComplexBase& value, int) override {
    XmlSerializer inner(Nested(n, value.GetClassInfo()), options_, default_ns_);
    WriteComplex(value, inner);
  }
  void WriteArray(std::string_view n, ArrayBase& value, int) override {
    const ClassInfo& cls = value.GetClassInfo();
    pugi::xml_node element = Nested(n, cls);
    if (Typed()) {
      // In typed mode the array states its item type and count; three items of class TItem give
      // the arrayType "TItem[3]".
      element.append_attribute("xsi:type") = "SOAP-ENC:Array";
      const std::string item = cls.item_class ? cls.item_class->name : "xsd:string";
      element.append_attribute("SOAP-ENC:arrayType") = fmt::format("{}[{}]", item, value.Count()).c_str();
    }
    XmlSerializer inner(element, options_, default_ns_);
    WriteComplex(value, inner);
  }

  bool ReadInteger(std::string_view n, std::int32_t& v, int i) override { return Number(n, i, v); }
  bool ReadInt64(std::string_view n, std::int64_t& v, int i) override { return Number(n, i, v); }
  bool ReadEnumerated(std::string_view n, const EnumInfo* e, std::int32_t& ordinal, int i) override {
    const pugi::xml_node c = Child(node_, n, i);
    if (!c) return false;
    const std::string text = c.text().get();
    if (!e) {
      // Text other than "true" and "1" reads as false, and the element still counts as found.
      ordinal = text == "true" || text == "1";
      return true;
    }
    // The answer may carry the value with or without the prefix: both Open and TState_Open match
    // TState_Open. Text that matches nothing returns false and leaves the ordinal as it was.
    const std::string prefix = std::string(e->name) + "_";
    for (int k = 0; k < e->count; ++k)
      if (text == e->values[k] || prefix + text == e->values[k]) {
        ordinal = k;
        return true;
      }
    return false;
  }
  bool ReadUTF8String(std::string_view n, std::string& v, int i) override { return Text(n, i, v); }
  bool ReadWideString(std::string_view n, std::string& v, int i) override { return Text(n, i, v); }
  bool ReadDateTime(std::string_view n, platform::TDateTime& v, int i) override {
    const pugi::xml_node c = Child(node_, n, i);
    return c && ParseDate(c.text().get(), v);
  }
  bool ReadDouble(std::string_view n, double& v, int i) override {
    const pugi::xml_node c = Child(node_, n, i);
    if (!c) return false;
    char* end = nullptr;
    const double parsed = std::strtod(c.text().get(), &end);
    // Text that does not start with a number (`end` did not move), infinities, NaN and values that
    // overflow a double are refused, so `v` keeps its earlier value.
    if (end == c.text().get() || !std::isfinite(parsed)) return false;
    v = parsed;
    return true;
  }
  bool ReadVariant(std::string_view, Variant&, int) override { return false; }
  bool ReadStruct(std::string_view n, ComplexBase& value, int i) override {
    const pugi::xml_node c = Child(node_, n, i);
    if (!c) return false;
    XmlSerializer inner(c, options_, default_ns_);
    ReadComplex(value, inner);
    return true;
  }
  bool ReadArray(std::string_view n, ArrayBase& value, int i) override {
    const pugi::xml_node c = Child(node_, n, i);
    if (!c) return false;
    // ReadComplex reads as many items as the array already has, so the size must be set from the
    // element count first. Elements of every name are counted, as items are matched by position.
    value.Resize(ElementCount(c));
    XmlSerializer inner(c, options_, default_ns_);
    ReadComplex(value, inner);
    return true;
  }

 private:
  bool Typed() const { return (options_ & xsoSendUntyped) == 0; }
  void Simple(std::string_view name, const std::string& text, const char* type) {
    pugi::xml_node element = node_.append_child(std::string(name).c_str());
    if (Typed() && type) element.append_attribute("xsi:type") = type;
    element.text().set(text.c_str());
  }
  // A record's or array's element, qualified when its class names another namespace.
  pugi::xml_node Nested(std::string_view name, const ClassInfo& cls) {
    pugi::xml_node element = node_.append_child(std::string(name).c_str());
    const std::string ns = Namespace(cls);
    if (!ns.empty() && ns != default_ns_) element.append_attribute("xmlns") = ns.c_str();
    return element;
  }
  bool Text(std::string_view n, int i, std::string& v) {
    const pugi::xml_node c = Child(node_, n, i);
    if (!c) return false;
    v = c.text().get();
    return true;
  }
  template <class T>
  bool Number(std::string_view n, int i, T& v) {
    const pugi::xml_node c = Child(node_, n, i);
    if (!c) return false;
    long long parsed = 0;
    char tail = 0;
    // The %c catches anything after the number: "12" converts one item and passes, while "12x"
    // converts two and empty text none, and both are refused.
    if (std::sscanf(c.text().get(), "%lld%c", &parsed, &tail) != 1) return false;
    if (parsed < static_cast<long long>(std::numeric_limits<T>::min()) ||
        parsed > static_cast<long long>(std::numeric_limits<T>::max()))
      return false;
    v = static_cast<T>(parsed);
    return true;
  }

  pugi::xml_node node_;
  TXMLSerializationOptions options_;
  std::string default_ns_;
};

// The body element of a new envelope.
pugi::xml_node NewEnvelope(pugi::xml_document& doc) {
  auto decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "utf-8";
  // The prefixes are declared here because attributes written later, such as xsi:type with xsd:int
  // or SOAP-ENC:arrayType, use them as plain text; pugixml does not check that they are bound.
  auto envelope = doc.append_child("soap:Envelope");
  envelope.append_attribute("xmlns:soap") = kEnvelopeNs;
  envelope.append_attribute("xmlns:xsi") = "http://www.w3.org/2001/XMLSchema-instance";
  envelope.append_attribute("xmlns:xsd") = "http://www.w3.org/2001/XMLSchema";
  envelope.append_attribute("xmlns:SOAP-ENC") = kEncodingNs;
  return envelope.append_child("soap:Body");
}

std::string Text(const pugi::xml_document& doc) {
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw);
  return out.str();
}

pugi::xml_node Body(const pugi::xml_document& doc) {
  for (pugi::xml_node envelope = doc.first_child(); envelope; envelope = envelope.next_sibling())
    if (envelope.type() == pugi::node_element && LocalName(envelope.name()) == "Envelope")
      return Child(envelope, "Body", -1);
  return {};
}

void ThrowOnFault(pugi::xml_node body) {
  const pugi::xml_node fault = Child(body, "Fault", -1);
  if (!fault) return;
  const pugi::xml_node code = Child(fault, "faultcode", -1);
  const pugi::xml_node text = Child(fault, "faultstring", -1);
  // A missing faultcode becomes an empty code and a missing faultstring becomes "Fault", so a
  // Fault element raises whatever it contains.
  throw SoapFault(code ? code.text().get() : "", text ? text.text().get() : "Fault");
}

// The pointer refers into `attributes` and lasts until that vector changes; null tells an absent
// attribute from an empty one.
const std::string* Attribute(const std::vector<std::pair<std::string, std::string>>& attributes,
                             std::string_view name) {
  for (const auto& [n, v] : attributes)
    if (n == name) return &v;
  return nullptr;
}

}  // namespace

// Holds one side of an exchange. `call` is a handle into `doc`, so it is valid only as long as
// this object lives.
struct TROSOAPMessage::Document {
  pugi::xml_document doc;
  pugi::xml_node call;  // the request element, or the response element once found
  std::string ns;
  bool xml = false;  // an answer that parsed
};

TROSOAPMessage::TROSOAPMessage(TXMLSerializationOptions options) : options_(options) {}
TROSOAPMessage::~TROSOAPMessage() = default;

void TROSOAPMessage::SetAttributes(IROTransportChannel* channel, std::span<const std::string> names,
                                   std::span<const std::string> values) {
  attributes_.clear();
  for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) attributes_.emplace_back(names[i], values[i]);
  auto* soap = dynamic_cast<SoapChannel*>(channel);
  // "Style" with "Use" choose the call's mode: document/literal, or RPC/encoded otherwise.
  const std::string* style = Attribute(attributes_, "Style");
  const std::string* use = Attribute(attributes_, "Use");
  if (style || use) {
    // The options are saved only once, so a second SetAttributes before UnsetAttributes does not
    // replace the saved originals with already changed ones.
    if (!options_before_call_) options_before_call_ = options_;
    const bool document_literal = style && use && *style == "document" && *use == "literal";
    options_ = document_literal ? (options_ | xsoDocument) : (options_ & ~TXMLSerializationOptions{xsoDocument});
  }
  const std::string* location = Attribute(attributes_, "Location");
  // An address already set on the channel wins. `located_` records that this message filled it in,
  // so that UnsetAttributes clears just that address.
  if (soap && location && soap->TargetUrl.empty()) {
    soap->TargetUrl = *location;
    located_ = soap;
  }
}

void TROSOAPMessage::UnsetAttributes(IROTransportChannel* channel) {
  if (located_ && located_ == dynamic_cast<SoapChannel*>(channel)) located_->TargetUrl.clear();
  located_ = nullptr;
  attributes_.clear();
  // Options changed by the call's Style and Use go back to what they were, so one call's mode does
  // not carry over to the next.
  if (options_before_call_) options_ = *options_before_call_;
  options_before_call_.reset();
}

void TROSOAPMessage::InitializeRequestMessage(IROTransportChannel*, std::string_view, std::string_view,
                                              std::string_view operation) {
  operation_ = std::string(operation);
  response_.reset();
  response_text_.clear();
  request_text_.clear();
  request_ = std::make_unique<Document>();
  // The namespace comes from the call's attributes, else from the common entry in the program's
  // registry, else it is empty. An attribute that is present but empty counts as given and stops
  // the search.
  const std::string* ns = Attribute(attributes_, "TargetNamespace");
  request_->ns = ns ? *ns : ProgramServiceAttributes().Find("", "TargetNamespace").value_or("");
  const std::string* input = Attribute(attributes_, "SOAPInputNameOverride");
  request_->call = NewEnvelope(request_->doc).append_child((input ? *input : operation_).c_str());
  if (!request_->ns.empty()) request_->call.append_attribute("xmlns") = request_->ns.c_str();
  if ((options_ & xsoDocument) == 0) request_->call.append_attribute("soap:encodingStyle") = kEncodingNs;
}

// The alternative held by `value` decides how it is written; `type` only tells an array from a
// record, and the cast relies on it being right. A value of none and a null object both become an
// empty element named after the parameter.
void TROSOAPMessage::Write(std::string_view name, const ParamDecl& type, const ParamValue& value,
                           TParamAttributes) {
  if (!request_) throw std::logic_error("TROSOAPMessage: Write before InitializeRequestMessage");
  XmlSerializer s(request_->call, options_, request_->ns);
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::int32_t>) s.WriteInteger(name, v, -1);
        else if constexpr (std::is_same_v<V, std::string>) s.WriteWideString(name, v, -1);
        else if constexpr (std::is_same_v<V, double>) s.WriteDouble(name, v, -1);
        else if constexpr (std::is_same_v<V, platform::TDateTime>) s.WriteDateTime(name, v, -1);
        else if constexpr (std::is_same_v<V, bool>) s.WriteEnumerated(name, nullptr, v, -1);
        else if constexpr (std::is_same_v<V, ByteStream>)
          throw std::invalid_argument(fmt::format("TROSOAPMessage: {} is a block of bytes", name));
        else if constexpr (std::is_same_v<V, const ComplexBase*> || std::is_same_v<V, std::unique_ptr<ComplexBase>>) {
          if (!v) return void(request_->call.append_child(std::string(name).c_str()));
          // A write creates the missing nested objects of the caller's record, which keeps them.
          auto& object = const_cast<ComplexBase&>(*v);
          if (type.type == ParamType::Array) s.WriteArray(name, static_cast<ArrayBase&>(object), -1);
          else s.WriteStruct(name, object, -1);
        } else {
          request_->call.append_child(std::string(name).c_str());
        }
      },
      value);
}

void TROSOAPMessage::Finalize() {
  // Parameters written after this do not reach the text until Finalize runs again.
  if (request_) request_text_ = Text(request_->doc);
}

std::string TROSOAPMessage::SoapActionHeader() const {
  const std::string* action = Attribute(attributes_, "Action");
  // Namespace and operation are joined without a separator: "urn:demo/" and Login give
  // urn:demo/Login inside quotes. The namespace goes away once FreeStream drops the request, so
  // the header must be taken before that.
  return "\"" + (action ? *action : (request_ ? request_->ns : std::string()) + operation_) + "\"";
}

void TROSOAPMessage::SetResponseText(std::string text) {
  response_text_ = std::move(text);
  response_ = std::make_unique<Document>();
  // Text that does not parse is recorded in `xml` and raises no error here; the first Read raises
  // it.
  response_->xml = static_cast<bool>(response_->doc.load_buffer(response_text_.data(), response_text_.size()));
  if (!response_->xml) return;
  // A Fault fails the call whether or not anything is read from the answer.
  if (const pugi::xml_node body = Body(response_->doc)) ThrowOnFault(body);
}

void TROSOAPMessage::Read(std::string_view name, const ParamDecl& type, ParamValue& value, TParamAttributes) {
  if (!response_) throw std::runtime_error("TROSOAPMessage: nenhuma resposta recebida");
  // The response element is looked up once and kept for the following reads. Its name is the
  // operation plus "Response", so Login expects LoginResponse unless SOAPOutputNameOverride gives
  // another.
  if (!response_->call) {
    if (!response_->xml) throw std::runtime_error("TROSOAPMessage: a resposta não é XML");
    const pugi::xml_node body = Body(response_->doc);
    if (!body) throw std::runtime_error("TROSOAPMessage: a resposta não é um envelope SOAP");
    const std::string* output = Attribute(attributes_, "SOAPOutputNameOverride");
    response_->call = Child(body, output ? *output : operation_ + "Response", -1);
    if (!response_->call) throw std::runtime_error("TROSOAPMessage: resposta sem o elemento da operação");
  }
  XmlSerializer s(response_->call, options_, {});
  switch (type.type) {
    case ParamType::Integer: {
      // A simple value whose element is absent or unreadable yields its default, 0 here and false
      // or empty text in the cases below, so the result still holds the declared type rather than
      // none.
      std::int32_t v = 0;
      s.ReadInteger(name, v, -1);
      value = v;
      return;
    }
    case ParamType::Double: {
      double v = 0;
      s.ReadDouble(name, v, -1);
      value = v;
      return;
    }
    case ParamType::DateTime: {
      platform::TDateTime v;
      s.ReadDateTime(name, v, -1);
      value = v;
      return;
    }
    case ParamType::Boolean: {
      std::int32_t v = 0;
      s.ReadEnumerated(name, nullptr, v, -1);
      value = v != 0;
      return;
    }
    case ParamType::String:
    case ParamType::WideString: {
      std::string v;
      s.ReadWideString(name, v, -1);
      value = std::move(v);
      return;
    }
    case ParamType::Record:
    case ParamType::Array: {
      if (!type.cls) throw std::invalid_argument(fmt::format("TROSOAPMessage: {} has no class", type.type_name));
      // The reader fills an existing object, so one is created up front; when the element is
      // absent it is destroyed and the result is none.
      auto object = type.cls->create();
      const bool found = type.type == ParamType::Array ? s.ReadArray(name, static_cast<ArrayBase&>(*object), -1)
                                                       : s.ReadStruct(name, *object, -1);
      if (found) value = std::move(object);
      else value = std::monostate{};
      return;
    }
    case ParamType::Stream: throw std::invalid_argument(fmt::format("TROSOAPMessage: {} is a block of bytes", name));
  }
}

// Attributes, options and operation name are kept. After this, Write and Read raise errors until a
// new request or answer is set up.
void TROSOAPMessage::FreeStream() {
  request_.reset();
  response_.reset();
  request_text_.clear();
  response_text_.clear();
}

// Builds a request without a message object or the program's registry. xmlns is written even for
// an empty namespace and no encodingStyle is added, whatever the options say. Writing may create
// missing nested objects in `value`.
std::string WriteSoapRequest(std::string_view target_namespace, std::string_view operation,
                             std::string_view parameter, ComplexBase& value, TXMLSerializationOptions options) {
  pugi::xml_document doc;
  pugi::xml_node call = NewEnvelope(doc).append_child(std::string(operation).c_str());
  call.append_attribute("xmlns") = std::string(target_namespace).c_str();
  XmlSerializer s(call, options, std::string(target_namespace));
  if (value.GetClassInfo().IsArray()) s.WriteArray(parameter, static_cast<ArrayBase&>(value), -1);
  else s.WriteStruct(parameter, value, -1);
  return Text(doc);
}

// Returning does not mean the answer is usable: text that is not XML or has no envelope body also
// returns quietly, and only a Fault raises.
void CheckSoapAnswer(std::string_view answer) {
  pugi::xml_document doc;
  if (!doc.load_buffer(answer.data(), answer.size())) return;
  if (const pugi::xml_node body = Body(doc)) ThrowOnFault(body);
}

}  // namespace quorvel::contracts
