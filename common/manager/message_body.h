#pragma once
// The JSON body of an outgoing broker message: named values first, then named records and arrays.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/clock/date_time.h"

namespace quorvel::contracts {
class ComplexBase;
}

namespace quorvel::common {

// A currency amount in ten-thousandths.
struct Currency {
  std::int64_t ten_thousandths = 0;
};

// One value of a names-and-values body.
class MessageValue {
 public:
  struct Null {};
  using Variant = std::variant<Null, std::string, std::int64_t, platform::TDateTime, std::int32_t,
                             double, bool, std::int16_t, std::uint8_t, Currency>;

  MessageValue() = default;
  MessageValue(std::nullptr_t) {}                                    // NOLINT
  MessageValue(std::string v) : value_(std::move(v)) {}              // NOLINT
  MessageValue(const char* v) : value_(std::string(v)) {}            // NOLINT
  MessageValue(std::int64_t v) : value_(v) {}                        // NOLINT
  MessageValue(platform::TDateTime v) : value_(v) {}                 // NOLINT
  MessageValue(std::int32_t v) : value_(v) {}                        // NOLINT
  MessageValue(double v) : value_(v) {}                              // NOLINT
  MessageValue(bool v) : value_(v) {}                                // NOLINT
  MessageValue(std::int16_t v) : value_(v) {}                        // NOLINT
  MessageValue(std::uint8_t v) : value_(v) {}                        // NOLINT
  MessageValue(Currency v) : value_(v) {}                               // NOLINT

  const Variant& Get() const { return value_; }

 private:
  Variant value_;
};

// Raises the library's external exception with `text`; also used when an awaited answer does
// not come in time.
[[noreturn]] void GerarExcecaoTimeoutResposta(const std::string& text);

// {"<name>":<value>,...,"<object name>":<object>,...}. Names and values (and object names and
// objects) must pair up, or nothing is built. `DataTexto` writes date-times as
// "yyyy-mm-dd hh:nn:ss" (in records only in fields whose name holds "DATA").
std::string ArraysToString(const std::vector<std::string>& Nomes,
                           const std::vector<MessageValue>& Valores,
                           const std::vector<std::string>& NomesObjetos,
                           const std::vector<const contracts::ComplexBase*>& Objetos,
                           bool DataTexto);

// Date-as-text rule by destination topic (case counts).
inline bool DateAsTextForArray(std::string_view topico) {
  return topico.find("Bridge") != std::string_view::npos;
}
inline bool DateAsTextForValues(std::string_view topico) {
  return topico.find("DBClient.Bridge") != std::string_view::npos;
}

}  // namespace quorvel::common
