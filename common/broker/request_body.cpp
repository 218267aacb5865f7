/*
 * Reads members of a request's JSON body by key. Each reader goes through Member, which turns a
 * body that did not parse, a missing key and a JSON null into one null pointer; the readers then
 * check the kind of what is left. Record and Array return pointers into the tree owned by root_,
 * so they must not outlive it.
 */
#include "common/broker/request_body.h"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/broker/processar_solicitacoes.h"

namespace quorvel::common {

RequestBody RequestBody::Of(const TProcessarSolicitacoes& task) {
  return RequestBody(task.JSonToObject());
}

RequestBody::RequestBody(std::unique_ptr<nlohmann::ordered_json> root) : root_(std::move(root)) {}
// Defined here because the header only forward-declares the JSON type, and unique_ptr needs the
// complete type to delete it.
RequestBody::~RequestBody() = default;
RequestBody::RequestBody(RequestBody&&) noexcept = default;
RequestBody& RequestBody::operator=(RequestBody&&) noexcept = default;

const nlohmann::ordered_json* RequestBody::Member(std::string_view key) const {
  if (!root_ || !root_->is_object()) return nullptr;
  const auto it = root_->find(key);
  if (it == root_->end() || it->is_null()) return nullptr;
  return &*it;
}

bool RequestBody::Has(std::string_view key) const { return Member(key) != nullptr; }

std::string RequestBody::Text(std::string_view key) const {
  const auto* member = Member(key);
  if (!member) return {};
  if (!member->is_string()) throw std::invalid_argument(fmt::format("Chave {} não é texto", key));
  return member->get<std::string>();
}

int64_t RequestBody::Integer(std::string_view key) const {
  const auto* member = Member(key);
  if (!member) return 0;
  // Unsigned first: is_number_integer holds for unsigned values too.
  if (member->is_number_unsigned()) {
    // A larger value, such as 9223372036854775808, falls through to the range error below instead
    // of wrapping to a negative number.
    if (member->get<uint64_t>() <= INT64_MAX) return static_cast<int64_t>(member->get<uint64_t>());
  } else if (member->is_number_integer()) {
    return member->get<int64_t>();
  }
  if (member->is_number_float()) {
    // Halves round away from zero: 2.5 gives 3 and -2.5 gives -3.
    const double rounded = std::round(member->get<double>());
    // 2^63 itself is out of range; every double below it converts exactly.
    if (rounded >= -9223372036854775808.0 && rounded < 9223372036854775808.0)
      return static_cast<int64_t>(rounded);
  }
  // A number that gets this far did not fit; a string such as "5" is not converted and gets the
  // other message.
  if (member->is_number())
    throw std::invalid_argument(fmt::format("Chave {} fora da faixa de um inteiro", key));
  throw std::invalid_argument(fmt::format("Chave {} não é número", key));
}

const nlohmann::ordered_json* RequestBody::Record(std::string_view key) const {
  const auto* member = Member(key);
  if (member && !member->is_object())
    throw std::invalid_argument(fmt::format("Chave {} não é um registro", key));
  return member;
}

const nlohmann::ordered_json* RequestBody::Array(std::string_view key) const {
  const auto* member = Member(key);
  if (member && !member->is_array())
    throw std::invalid_argument(fmt::format("Chave {} não é uma lista", key));
  return member;
}

}  // namespace quorvel::common
