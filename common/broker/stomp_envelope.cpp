/*
 * Builds the texts that travel with a broker message (full topic name, message identifier, send
 * time) and reads a send time back. The writers depend on their arguments alone, with no state
 * kept between calls. The reader takes fixed columns through ReadNumber, whose exceptions end
 * inside DataHoraParaDateTime: a bad text costs a log line and gives a usable time instead of an
 * error to the caller.
 */
#include "common/broker/stomp_envelope.h"

#include <fmt/format.h>

#include <charconv>
#include <stdexcept>

#include "common/log/quorvel_logger.h"

namespace quorvel::common {
namespace {

class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Characters [first, first + count) of the text, counted from 1, read as a decimal integer.
int ReadNumber(std::string_view text, size_t first, size_t count) {
  // A column past the end of the text gives an empty view, refused below as a bad number; substr
  // itself would throw for a start beyond the end.
  const std::string_view part =
      first - 1 < text.size() ? text.substr(first - 1, count) : std::string_view{};
  std::string_view digits = part;
  while (!digits.empty() && digits.front() == ' ') digits.remove_prefix(1);
  int value = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole field must be a number: "1a" stops the parse at 'a' and is refused. Leading blanks
  // were dropped above because from_chars does not skip them, so " 4" reads as 4.
  if (digits.empty() || ec != std::errc{} || ptr != digits.data() + digits.size())
    throw EConvertError(fmt::format("'{}' is not a valid integer value", part));
  return value;
}

}  // namespace

std::string TopicoCompleto(std::string_view topico) {
  std::string full(kPrefixoTopico);
  full.append(topico);
  return full;
}

bool MensagemParaMim(std::string_view receiver_header, std::string_view proprio_nome) {
  return receiver_header.empty() || receiver_header == proprio_nome;
}

std::string FormatarIdentificadorMensagem(const platform::DateParts& quando, uint32_t contador) {
  std::string out;
  FormatarIdentificadorMensagem(quando, contador, out);
  return out;
}

void FormatarIdentificadorMensagem(const platform::DateParts& quando, uint32_t contador,
                                   std::string& out) {
  // Made for every message received: written by hand when the values fit their widths.
  const auto fits = [](int value, int limit) { return value >= 0 && value < limit; };
  // put writes just the low digits its slot holds, so a month of 123 would come out as "23";
  // values out of range go to the fmt version below, which widens the field instead.
  if (fits(quando.month, 100) && fits(quando.day, 100) && fits(quando.hour, 100) &&
      fits(quando.minute, 100) && fits(quando.second, 100) && fits(quando.millisecond, 1000)) {
    char text[] = "MM/DD hh:nn:ss.zzz NNNN";
    const auto put = [&](size_t at, int value, int width) {
      for (int i = width - 1; i >= 0; --i, value /= 10)
        text[at + i] = static_cast<char>('0' + value % 10);
    };
    put(0, quando.month, 2);
    put(3, quando.day, 2);
    put(6, quando.hour, 2);
    // An hour of 4 was put as "04" and becomes " 4", the same as {:2d} gives below.
    if (quando.hour < 10) text[6] = ' ';
    put(9, quando.minute, 2);
    put(12, quando.second, 2);
    put(15, quando.millisecond, 3);
    put(19, static_cast<int>(contador % 10000), 4);
    out.assign(text, sizeof text - 1);
    return;
  }
  out.clear();
  fmt::format_to(std::back_inserter(out), "{:02d}/{:02d} {:2d}:{:02d}:{:02d}.{:03d} {:04d}",
                 quando.month, quando.day, quando.hour, quando.minute, quando.second,
                 quando.millisecond, contador % 10000);
}

std::string FormatarDataHoraEnvio(const platform::DateParts& quando) {
  return fmt::format("{:02d}.{:02d}.{:04d} {:02d}:{:02d}:{:02d}.{:03d}", quando.day, quando.month,
                     quando.year, quando.hour, quando.minute, quando.second, quando.millisecond);
}

platform::TDateTime DataHoraParaDateTime(std::string_view texto, platform::Clock& clock,
                                         TQuorvelLogger& log) {
  const platform::SystemTime agora = clock.Now();
  platform::TDateTime resultado = platform::TDateTime::FromLocal(agora);
  // A text of up to 6 characters, an empty one included, is not parsed at all: it gets a debug
  // line and the current time.
  if (texto.size() <= 6) {
    const auto p = platform::LocalParts(agora);
    log.Adicionar(fmt::format("NÃO FOI POSSÍVEL - Converter DataHora Servidor para DateTime: "
                              "\"{}\" - Utilizado:\"{:02d}.{:02d}.{:02d} {:02d}:{:02d}:{:02d}\"",
                              texto, p.day, p.month, p.year % 100, p.hour, p.minute, p.second),
                  true, TLogLevel::stDebug);
    return resultado;
  }
  try {
    platform::DateParts parts;
    parts.day = ReadNumber(texto, 1, 2);
    parts.month = ReadNumber(texto, 4, 2);
    parts.year = ReadNumber(texto, 7, 4);
    parts.hour = ReadNumber(texto, 12, 2);
    parts.minute = ReadNumber(texto, 15, 2);
    parts.second = ReadNumber(texto, 18, 2);
    parts.millisecond = 0;
    platform::TDateTime lido;
    if (parts.hour > 23 || parts.minute > 59 || parts.second > 59 ||
        !platform::TDateTime::TryFromParts(parts, lido))
      throw EConvertError(fmt::format("'{}' is not a valid date and time", texto.substr(0, 19)));
    // Kept before the milliseconds are read: "05.03.2024 10:20:30" has no column 21, so ReadNumber
    // throws, yet the caller still gets 10:20:30 of that day and not the current time.
    resultado = lido;
    const int ms = ReadNumber(texto, 21, 3);
    resultado = platform::TDateTime::FromTotalMilliseconds(resultado.TotalMilliseconds() + ms);
  } catch (const std::exception& e) {
    log.AdicionarErroCritico(e, fmt::format("Converter DataHora Servidor para DateTime: {}", texto),
                             true);
  }
  return resultado;
}

}  // namespace quorvel::common
