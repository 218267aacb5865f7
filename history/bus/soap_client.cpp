#include "history/bus/soap_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <pugixml.hpp>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "contracts/runtime/arrays.h"
#include "contracts/runtime/descriptors.h"
#include "contracts/runtime/serializer.h"

namespace quorvel::history {

namespace {

// Writes each field as an element below the current one, in declaration order.
class XmlWriter final : public contracts::Serializer {
 public:
  explicit XmlWriter(pugi::xml_node node) : node_(node) {}

  bool RecordStrictOrder() const override { return true; }
  std::string GetArrayElementName(const contracts::ClassInfo& array_class, int) override {
    if (array_class.item_class) return array_class.item_class->name;
    return "string";
  }

  void WriteInteger(std::string_view name, std::int32_t value, int) override {
    Text(name, std::to_string(value));
  }
  void WriteInt64(std::string_view name, std::int64_t value, int) override {
    Text(name, std::to_string(value));
  }
  void WriteEnumerated(std::string_view name, const contracts::EnumInfo* e, std::int32_t ordinal,
                       int) override {
    if (!e) {
      Text(name, ordinal ? "true" : "false");
      return;
    }
    // The service description names the values without the enumeration's prefix.
    std::string value = ordinal >= 0 && ordinal < e->count ? e->values[ordinal] : "";
    const std::string prefix = std::string(e->name) + "_";
    if (value.rfind(prefix, 0) == 0) value = value.substr(prefix.size());
    Text(name, value);
  }
  void WriteUTF8String(std::string_view name, const std::string& value, int) override {
    Text(name, value);
  }
  void WriteWideString(std::string_view name, const std::string& value, int) override {
    Text(name, value);
  }
  void WriteDateTime(std::string_view name, platform::TDateTime value, int) override {
    const auto p = value.ToParts();
    Text(name, fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", p.year, p.month, p.day,
                           p.hour, p.minute, p.second, p.millisecond));
  }
  void WriteDouble(std::string_view name, double value, int) override {
    Text(name, fmt::format("{}", value));
  }
  void WriteVariant(std::string_view name, const contracts::Variant&, int) override {
    node_.append_child(std::string(name).c_str());
  }
  void WriteStruct(std::string_view name, contracts::ComplexBase& value, int) override {
    XmlWriter inner(node_.append_child(std::string(name).c_str()));
    contracts::WriteComplex(value, inner);
  }
  void WriteArray(std::string_view name, contracts::ArrayBase& value, int) override {
    XmlWriter inner(node_.append_child(std::string(name).c_str()));
    contracts::WriteComplex(value, inner);
  }

  bool ReadInteger(std::string_view, std::int32_t&, int) override { return false; }
  bool ReadInt64(std::string_view, std::int64_t&, int) override { return false; }
  bool ReadEnumerated(std::string_view, const contracts::EnumInfo*, std::int32_t&, int) override {
    return false;
  }
  bool ReadUTF8String(std::string_view, std::string&, int) override { return false; }
  bool ReadWideString(std::string_view, std::string&, int) override { return false; }
  bool ReadDateTime(std::string_view, platform::TDateTime&, int) override { return false; }
  bool ReadDouble(std::string_view, double&, int) override { return false; }
  bool ReadVariant(std::string_view, contracts::Variant&, int) override { return false; }
  bool ReadStruct(std::string_view, contracts::ComplexBase&, int) override { return false; }
  bool ReadArray(std::string_view, contracts::ArrayBase&, int) override { return false; }

 private:
  void Text(std::string_view name, const std::string& value) {
    node_.append_child(std::string(name).c_str()).text().set(value.c_str());
  }
  pugi::xml_node node_;
};

size_t Collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

std::string SoapEnvelope(const SoapCall& call, contracts::ComplexBase& value) {
  pugi::xml_document doc;
  auto decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "utf-8";
  auto envelope = doc.append_child("soap:Envelope");
  envelope.append_attribute("xmlns:soap") = "http://schemas.xmlsoap.org/soap/envelope/";
  envelope.append_attribute("xmlns:xsi") = "http://www.w3.org/2001/XMLSchema-instance";
  envelope.append_attribute("xmlns:xsd") = "http://www.w3.org/2001/XMLSchema";
  auto operation = envelope.append_child("soap:Body").append_child(call.operation.c_str());
  operation.append_attribute("xmlns") = call.target_namespace.c_str();
  XmlWriter writer(operation.append_child(call.parameter.c_str()));
  contracts::WriteComplex(value, writer);
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw);
  return out.str();
}

void SoapPost(const std::string& url, const SoapCall& call, const std::string& envelope,
              long timeout_ms) {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) throw std::runtime_error("libcurl não iniciou");
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw std::runtime_error("libcurl: sem sessão");
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: text/xml; charset=utf-8");
  headers = curl_slist_append(headers, fmt::format("SOAPAction: \"{}\"", call.action).c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers,
                                                                         curl_slist_free_all);
  std::string answer;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, envelope.data());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(envelope.size()));
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
  const CURLcode result = curl_easy_perform(curl.get());
  if (result != CURLE_OK) throw std::runtime_error(fmt::format("HTTP: {}", curl_easy_strerror(result)));
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  pugi::xml_document doc;
  std::string fault;
  if (doc.load_string(answer.c_str())) {
    for (auto node : doc.select_nodes("//*[local-name()='Fault']")) {
      auto text = node.node().select_node(".//*[local-name()='faultstring']");
      fault = text ? text.node().text().get() : "Fault";
      break;
    }
  }
  if (!fault.empty()) throw std::runtime_error("SOAP Fault: " + fault);
  if (status < 200 || status >= 300) throw std::runtime_error(fmt::format("HTTP {}", status));
}

}  // namespace quorvel::history
