#pragma once
// The JSON body of a received request, read the way every handler reads it: members by name,
// the payload under "Mensagem" as text, record or array, and the "GUID" of a request whose
// sender waits for the answer. A missing or null member reads as empty (text), 0 (number) or
// absent (record, array); a member of another kind is an error (std::invalid_argument), which
// the task's frame logs with the request.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quorvel::common {

class TProcessarSolicitacoes;

class RequestBody {
 public:
  // The task's body as its JSonToObject reads it: one that does not parse has no members.
  static RequestBody Of(const TProcessarSolicitacoes& task);
  // Takes the parsed root (an object), or null for a body with no members.
  explicit RequestBody(std::unique_ptr<nlohmann::ordered_json> root);
  ~RequestBody();
  RequestBody(RequestBody&&) noexcept;
  RequestBody& operator=(RequestBody&&) noexcept;

  bool Has(std::string_view key) const;
  std::string Text(std::string_view key) const;
  // A number, rounded to the nearest integer; one outside 64 bits is an error.
  int64_t Integer(std::string_view key) const;
  // The object or array under `key`; null when missing or null.
  const nlohmann::ordered_json* Record(std::string_view key) const;
  const nlohmann::ordered_json* Array(std::string_view key) const;

  std::string Guid() const { return Text("GUID"); }
  std::string MessageText() const { return Text("Mensagem"); }
  const nlohmann::ordered_json* MessageRecord() const { return Record("Mensagem"); }
  const nlohmann::ordered_json* MessageArray() const { return Array("Mensagem"); }

 private:
  const nlohmann::ordered_json* Member(std::string_view key) const;
  std::unique_ptr<nlohmann::ordered_json> root_;
};

}  // namespace quorvel::common
