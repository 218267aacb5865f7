/*
 * Reads a command's text as bytes in a fixed order: a time-out line, a field count, then five
 * lines per field, each field adding to one growing message. ParameterLines shortens its text with
 * each read, so one read too many or too few shifts every later value. Small readers for times,
 * dates and scales feed the field encoders. A BuildError from them ends in MontarComandoGenerico,
 * which returns its text and the bytes built so far.
 */
#include "keyboard/commands/command_builder.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "common/broker/latin1.h"
#include "keyboard/bytes/byte_utils.h"

namespace quorvel::keyboard {

namespace {

// "h:mm" or "h:mm:ss" as milliseconds.
std::optional<platform::Milliseconds> ReadTimeOfDay(std::string_view text) {
  int h = 0, m = 0, s = 0;
  char extra = 0;
  const std::string t = Trim(text);
  const int n = std::sscanf(t.c_str(), "%d:%d:%d%c", &h, &m, &s, &extra);
  if (n < 2 || n > 3) return std::nullopt;
  // With "1:30:" or "1:30:x" the seconds do not convert and n is still 2; the second colon tells
  // these from a plain "1:30".
  if (n == 2 && t.find(':', t.find(':') + 1) != std::string::npos) return std::nullopt;
  if (h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59) return std::nullopt;
  return platform::Milliseconds((h * 3600 + m * 60 + s) * 1000);
}

// A local date and time "dd/mm/yy[yy] hh:nn[:ss]" or just the date.
std::optional<platform::DateParts> ReadDateTime(std::string_view text) {
  platform::DateParts parts;
  const std::string t = Trim(text);
  int d = 0, mo = 0, y = 0, h = 0, mi = 0, s = 0;
  char extra = 0;
  const int n = std::sscanf(t.c_str(), "%d/%d/%d %d:%d:%d%c", &d, &mo, &y, &h, &mi, &s, &extra);
  // Three is a bare date, five has hours and minutes, six adds seconds. Four is an hour without
  // minutes and seven has trailing text; both are refused.
  if (n != 3 && n != 5 && n != 6) return std::nullopt;
  if (y < 100) y += 2000;
  parts.year = y;
  parts.month = mo;
  parts.day = d;
  parts.hour = h;
  parts.minute = mi;
  parts.second = s;
  platform::TDateTime check;
  if (!platform::TDateTime::TryFromParts(parts, check)) return std::nullopt;
  return parts;
}

// Integer division truncates toward zero, so an inexact negative quotient needs one less: -7 / 2
// gives -3 and becomes -4.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Truncation already rounds negative quotients up, so one is added when the signs agree: 7 / 2
// gives 3 and becomes 4, -7 / 2 stays -3.
int64_t CeilDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) == (b < 0))) ++q;
  return q;
}

// Raised inside the builder; the message names the field.
struct BuildError {
  std::string text;
};

// "h:mm" values of one- and two-byte fields become minutes.
std::string MinutesOfTime(const std::string& value, int field) {
  // Text without a colon goes back unchanged and the caller decides whether it is a number. "1:30"
  // gives 90; two characters are read after the colon, so "1:30:45" gives 90 too.
  const size_t colon = value.find(':');
  if (colon == std::string::npos) return value;
  int64_t hours = 0;
  int64_t minutes = 0;
  if (!ParseInteger(value.substr(0, colon), hours) ||
      !ParseInteger(value.substr(colon + 1, 2), minutes))
    throw BuildError{fmt::format("campo {}: '{}' não é um horário válido", field, value)};
  return std::to_string(hours * 60 + minutes);
}

}  // namespace

std::string ParameterLines::LerParametro() {
  // A last line without its carriage return is taken whole and leaves the text empty. A line
  // without "=" is consumed and reads as empty, and so does a read past the end, so callers cannot
  // tell these from an empty value.
  const size_t cr = text_.find('\r');
  const std::string line = text_.substr(0, cr);
  text_.erase(0, cr == std::string::npos ? std::string::npos : cr + 1);
  const size_t eq = line.find('=');
  return eq == std::string::npos ? std::string() : line.substr(eq + 1);
}

std::optional<ScaleFactor> FatorEscala(std::string_view escala) {
  auto part = [](std::string_view text) {
    int64_t value = 0;
    return ParseInteger(text, value) ? value : int64_t{1};
  };
  ScaleFactor factor;
  const size_t colon = escala.find(':');
  if (colon == std::string_view::npos) {
    factor.denominator = escala.empty() ? 1 : part(escala.substr(0, 9));
  } else {
    factor.numerator = part(escala.substr(0, colon));
    factor.denominator = part(escala.substr(colon + 1));
  }
  if (factor.denominator == 0) return std::nullopt;
  return factor;
}

std::string RemoverAcentos(std::string_view bytes) {
  // Latin-1 codes of "àâêôûãõáéíóúçüÀÂÊÔÛÃÕÁÉÍÓÚÇÜ" and their plain letters.
  static constexpr unsigned char kFrom[] = {
      0xE0, 0xE2, 0xEA, 0xF4, 0xFB, 0xE3, 0xF5, 0xE1, 0xE9, 0xED, 0xF3, 0xFA, 0xE7, 0xFC,
      0xC0, 0xC2, 0xCA, 0xD4, 0xDB, 0xC3, 0xD5, 0xC1, 0xC9, 0xCD, 0xD3, 0xDA, 0xC7, 0xDC};
  static constexpr char kTo[] = "aaeouaoaeioucuAAEOUAOAEIOUCU";
  std::string plain(bytes);
  for (char& c : plain) {
    // The two tables pair by position and must keep the same order. The cast matters where char is
    // signed: 0xE0 would otherwise compare as negative.
    const auto* hit = std::find(std::begin(kFrom), std::end(kFrom), static_cast<unsigned char>(c));
    if (hit != std::end(kFrom)) c = kTo[hit - std::begin(kFrom)];
  }
  return plain;
}

std::array<uint8_t, 16> MontarMascaras(ParameterLines& lines) {
  std::array<uint8_t, 16> out{};
  for (int group = 0; group < 2; ++group) {
    uint64_t mask = 0;
    int64_t count = 0;
    if (!ParseInteger(lines.LerParametro(), count)) count = 0;
    if (count == -1) {
      mask = ~uint64_t{0};
    } else {
      for (int64_t i = 0; i < count; ++i) {
        int64_t index = 0;
        // The line is consumed even when its index is unreadable or out of range. The range test
        // also keeps the shift below 64.
        if (ParseInteger(lines.LerParametro(), index) && index >= 0 && index <= 63)
          mask |= uint64_t{1} << index;
      }
    }
    for (int b = 0; b < 8; ++b)
      out[static_cast<size_t>(group * 8 + b)] = static_cast<uint8_t>(mask >> (8 * (7 - b)));
  }
  // Index 0 ends up as 0x01 in byte 7 of its group, index 63 as 0x80 in byte 0.
  return out;
}

BuiltCommand MontarComandoGenerico(std::string_view parametros, bool week_number_rollover) {
  BuiltCommand result;
  std::string mensagem;
  try {
    std::string bytes;
    if (!common::TextToBytes(parametros, bytes))
      throw BuildError{"os parâmetros têm caracteres fora da faixa de um byte"};
    ParameterLines lines(std::move(bytes));
    if (auto time_out = ReadTimeOfDay(lines.LerParametro())) result.tempo_timeout = *time_out;
    int64_t total = 0;
    if (!ParseInteger(lines.LerParametro(), total)) total = 0;
    for (int64_t field = 1; field <= total; ++field) {
      // All five lines are read before the type is looked at, so the reader stands at the next
      // field whatever this type does.
      const std::string escala = lines.LerParametro();
      const std::string arredondamento = lines.LerParametro();
      int64_t tamanho = 0;
      if (!ParseInteger(lines.LerParametro(), tamanho)) tamanho = 0;
      const std::string tipo = Trim(lines.LerParametro());
      std::string valor = lines.LerParametro();
      const int f = static_cast<int>(field);
      try {
        if (tipo == "S") {
          if (mensagem.empty()) {
            if (valor.empty()) throw BuildError{fmt::format("campo {}: valor vazio", f)};
            mensagem += valor.front();
            mensagem += TextoParaByte(std::string_view(valor).substr(1));
          } else if (tamanho > 1) {
            const std::string text = Trim(valor);
            // A value longer than its field cannot be written with a length that matches it.
            if (text.size() > static_cast<size_t>(tamanho))
              throw BuildError{fmt::format("campo {}: texto de {} caracteres para {} byte(s)", f,
                                           text.size(), tamanho)};
            if (text.size() > 255)
              throw BuildError{fmt::format("campo {}: texto de {} caracteres", f, text.size())};
            if (text.empty()) {
              mensagem += '\0';
            } else {
              // The length is taken before the accents are removed, which holds because
              // RemoverAcentos swaps one byte for one.
              mensagem += InteiroParaByte(static_cast<int64_t>(text.size()));
              mensagem += RemoverAcentos(text);
            }
          } else {
            if (valor.empty()) throw BuildError{fmt::format("campo {}: valor vazio", f)};
            mensagem += valor.front();
          }
        } else if (tipo == "B" || tipo == "W") {
          const int width = tipo == "B" ? 1 : 2;
          // The explicit length 2 is needed because the marker starts with a zero byte, where a
          // plain C string would end.
          const std::string marker =
              width == 1 ? std::string("\xFF", 1) : std::string("\x00\xFF", 2);
          const std::string minutes = MinutesOfTime(valor, f);
          int64_t v = 0;
          // Text that is not a number, or a negative number, is written as the marker without a
          // warning. A number that does not fit after scaling gets the marker and a warning.
          if (ParseInteger(minutes, v) && v >= 0) {
            const auto factor = FatorEscala(escala);
            if (!factor)
              throw BuildError{fmt::format("campo {}: escala '{}' divide por zero", f, escala)};
            int64_t num = v * factor->numerator;
            int64_t den = factor->denominator;
            if (den < 0) {
              num = -num;
              den = -den;
            }
            // "1:30" with scale "1:60" is 90/60: "P" gives 1, any other text gives 2.
            const int64_t x = arredondamento == "P" ? FloorDiv(num, den) : CeilDiv(num, den);
            if (CabeEmBytes(x, width)) {
              mensagem += InteiroParaBytes(x, width);
            } else {
              result.avisos.push_back(fmt::format(
                  "campo {}: {} não cabe em {} byte(s); enviado sem valor", f, x, width));
              mensagem += marker;
            }
          } else {
            mensagem += marker;
          }
        } else if (tipo == "N") {
          mensagem += StringParaBCD(valor, static_cast<int>(tamanho));
        } else if (tipo == "DH") {
          platform::TDateTime moment;
          if (auto parts = ReadDateTime(valor)) moment = platform::TDateTime::FromParts(*parts);
          if (week_number_rollover) moment = CorrigirWeekNumberRollover(moment);
          const platform::DateParts p = moment.ToParts();
          // The year goes out as one byte counted from 2000, so 2255 is the last that fits. The
          // test follows the rollover correction because that can change the year.
          if (p.year < 2000 || p.year > 2255)
            throw BuildError{
                fmt::format("campo {}: data '{}' fora da faixa do dispositivo", f, valor)};
          mensagem += static_cast<char>(p.hour);
          mensagem += static_cast<char>(p.minute);
          mensagem += static_cast<char>(p.day);
          mensagem += static_cast<char>(p.month);
          mensagem += static_cast<char>(p.year - 2000);
        }
      } catch (const ByteConversionError& e) {
        // Adds the field number to errors of the byte helpers. A BuildError thrown above passes
        // this handler by, its number already in the text.
        throw BuildError{fmt::format("campo {}: {}", f, e.what())};
      }
    }
    result.ok = true;
    result.mensagem = std::move(mensagem);
  } catch (const BuildError& e) {
    result.ok = false;
    result.erro = e.text;
    result.parcial = std::move(mensagem);
  }
  return result;
}

}  // namespace quorvel::keyboard
