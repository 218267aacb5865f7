/*
 * Turns parallel lists of names and values, followed by named objects, into the text of one JSON
 * object. ArraysToString checks the list lengths, then writes the members in list order, with
 * WriteValue choosing the JSON form by the type each value holds.
 */
#include "common/manager/message_body.h"

#include <fmt/format.h>

#include "common/sync/external_exception.h"
#include "contracts/json/json_text.h"
#include "contracts/json/translator.h"

namespace quorvel::common {

void GerarExcecaoTimeoutResposta(const std::string& text) { throw EExternalException(text); }

namespace {

// Zero-padded down to the second, as in "2024-03-05 07:08:09"; fractions of a second are not
// written.
std::string DateText(platform::TDateTime value) {
  const auto p = value.ToParts();
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", p.year, p.month, p.day, p.hour,
                     p.minute, p.second);
}

void WriteValue(contracts::JsonTextWriter& w, const MessageValue& value, bool date_as_text) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, MessageValue::Null>) {
          // A null value keeps its member, written as an empty string and not as JSON null.
          w.String("");
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.String(v);
        } else if constexpr (std::is_same_v<T, platform::TDateTime>) {
          if (date_as_text)
            w.String(DateText(v));
          else
            w.Number(v.Value());
        } else if constexpr (std::is_same_v<T, double>) {
          w.Number(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          w.Boolean(v);
        } else if constexpr (std::is_same_v<T, Currency>) {
          // Currency is held as a whole count of ten-thousandths: 123456 is written as 12.3456.
          w.Number(static_cast<double>(v.ten_thousandths) / 10000.0);
        } else {
          // 64-bit, 32-bit and 16-bit integers and bytes: exact whole numbers.
          w.Integer(static_cast<std::int64_t>(v));
        }
      },
      value.Get());
}

}  // namespace

std::string ArraysToString(const std::vector<std::string>& Nomes,
                           const std::vector<MessageValue>& Valores,
                           const std::vector<std::string>& NomesObjetos,
                           const std::vector<const contracts::ComplexBase*>& Objetos,
                           bool DataTexto) {
  // Checked before anything is written, because the loops below index the second list by the
  // length of the first.
  if (Nomes.size() != Valores.size() || NomesObjetos.size() != Objetos.size())
    GerarExcecaoTimeoutResposta(
        "Quantidade de parametros e valores divergem para serem convertidos em mensagem para o "
        "ACTIVEMQ");
  // The writer appends to this string, which is complete only after EndObject.
  std::string text;
  contracts::JsonTextWriter w(text);
  w.BeginObject();
  for (size_t i = 0; i < Nomes.size(); ++i) {
    w.Key(Nomes[i]);
    WriteValue(w, Valores[i], DataTexto);
  }
  for (size_t i = 0; i < NomesObjetos.size(); ++i) {
    if (!Objetos[i]) continue;  // no object: no member, as for an unknown kind
    w.Key(NomesObjetos[i]);
    contracts::WriteObjectJson(w, *Objetos[i], DataTexto);
  }
  w.EndObject();
  return text;
}

}  // namespace quorvel::common
