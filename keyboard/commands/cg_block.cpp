// Command "256": the terminal's 96-byte configuration image. A parameter whose bytes do not fit
// inside the image is refused with its log line; nothing is written past cell 95 or folded back
// onto other cells.
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <optional>
#include <stdexcept>

#include "keyboard/bytes/byte_utils.h"
#include "keyboard/commands/command_builder.h"
#include "keyboard/commands/keyboard_commands.h"

namespace quorvel::keyboard {

namespace {

// Sizes the image, bounds each parameter and gives the length word in front of the image.
constexpr size_t kCells = 96;

// The exception ends in EnviarCG's catch, so a bad number read through here refuses the whole
// command; what names the field in the message.
int64_t Number(const std::string& value, const char* what) {
  int64_t n = 0;
  if (!ParseInteger(value, n))
    throw std::runtime_error(fmt::format("{}: '{}' não é um número", what, value));
  return n;
}

// "h:m" as minutes; other texts unchanged.
std::string HoraParaMinutos(const std::string& value) {
  const size_t colon = value.find(':');
  if (colon == std::string::npos) return value;
  int64_t h = 0;
  int64_t m = 0;
  // "1:30" gives 90. If either half is not a number, as in "1:30:00", the text comes back whole
  // and Scaled then finds no number in it.
  if (!ParseInteger(value.substr(0, colon), h) || !ParseInteger(value.substr(colon + 1), m))
    return value;
  return std::to_string(h * 60 + m);
}

// The generic builder's scale and rounding: "P" rounds down, anything else up. nullopt when the
// value is not a number of 0 or more.
std::optional<int64_t> Scaled(const std::string& value, const std::string& escala,
                              const std::string& arredondamento) {
  int64_t v = 0;
  if (!ParseInteger(HoraParaMinutos(value), v) || v < 0) return std::nullopt;
  const auto factor = FatorEscala(escala);
  if (!factor) return std::nullopt;
  int64_t num = v * factor->numerator;
  int64_t den = factor->denominator;
  // With the sign moved to the numerator, the rounding below needs to look only at num.
  if (den < 0) {
    num = -num;
    den = -den;
  }
  // Division truncates toward zero, so rounding down needs a correction only for negative values
  // and rounding up only for positive ones. With a factor of 1/60, 90 gives 1 and a remainder: "P"
  // keeps 1, anything else gives 2.
  int64_t q = num / den;
  const bool exact = num % den == 0;
  if (!exact) {
    if (arredondamento == "P") {
      if (num < 0) --q;
    } else if (num > 0) {
      ++q;
    }
  }
  return q;
}

}  // namespace

// The text holds a count, then six items for each parameter. Problems have two outcomes: a
// parameter outside the image, or a scaled number too large for its field, adds a warning and the
// command goes on; an exception from any conversion refuses the whole command.
KeyboardCommandBytes EnviarCG(std::string_view informacao_adicional, std::string_view serial) {
  KeyboardCommandBytes result;
  std::array<uint8_t, kCells> cells;
  // Cells that no parameter writes go out as FF.
  cells.fill(0xFF);
  try {
    ParameterLines values{std::string(informacao_adicional)};
    const int64_t count = Number(values.LerParametro(), "quantidade de parâmetros");
    // Stops at the count or at the end of the text, whichever comes first.
    for (int64_t i = 0; i < count && !values.Empty(); ++i) {
      // All six items are read, in this order, before anything is checked, so skipping a parameter
      // leaves the reader at the start of the next one.
      const std::string posicao = values.LerParametro();
      const std::string tipo = Trim(values.LerParametro());
      const std::string escala = values.LerParametro();
      const std::string arredondamento = values.LerParametro();
      const std::string tamanho_text = values.LerParametro();
      const std::string valor = values.LerParametro();
      const int64_t position = Number(posicao, "posição");
      int64_t size = 0;
      // The result is not tested: a size text without a number leaves 0, and types "S" and "W"
      // then write no cells.
      ParseInteger(tamanho_text, size);

      std::string bytes;
      if (tipo == "N") {
        if (!valor.empty()) bytes = StringParaBCD(valor, static_cast<int>(size));
      } else if (tipo == "S") {
        // A value shorter than size is not padded: "AB" with size 3 writes two cells and leaves
        // the third as it was.
        bytes = valor.substr(0, size > 0 ? static_cast<size_t>(size) : 0);
      } else if (tipo == "B" || tipo == "W") {
        const auto scaled = Scaled(valor, escala, arredondamento);
        int64_t number = scaled.value_or(255);
        if (tipo == "B") {
          if (!CabeEmBytes(number, 1)) {
            result.avisos.push_back(
                fmt::format("TThreadKEYB.EnviarCG[{}].Posição {}: {} não cabe em 1 byte; enviado "
                            "sem valor",
                            serial, position, number));
            number = 255;
          }
          bytes = InteiroParaByte(number);
        } else {
          // The range test uses this width: 70000 with size 2 does not fit and becomes FF FF with
          // a warning, while with size 4 it is written as 00 01 11 70.
          const int width = size > 2 ? 4 : 2;
          std::string word = CabeEmBytes(number, width) ? InteiroParaBytes(number, width)
                                                        : std::string(width, '\xFF');
          if (!CabeEmBytes(number, width))
            result.avisos.push_back(fmt::format(
                "TThreadKEYB.EnviarCG[{}].Posição {}: {} não cabe em {} bytes; enviado sem valor",
                serial, position, number, width));
          bytes = word.substr(0, size > 0 ? static_cast<size_t>(size) : 0);
        }
      } else {
        // Any other type is one plain byte, without scale, rounding or size. Unlike "B", a value
        // above 255 throws here and refuses the command.
        bytes = Trim(valor).empty() ? std::string("\xFF", 1) : TextoParaByte(Trim(valor));
      }
      // Testing the position alone first keeps a negative or huge one out of the sum. Two bytes at
      // 94 end exactly at 96 and fit; at 95 they do not.
      if (position < 0 || static_cast<uint64_t>(position) >= kCells ||
          static_cast<uint64_t>(position) + bytes.size() > kCells) {
        result.avisos.push_back(
            fmt::format("TThreadKEYB.EnviarCG[{}].Parâmetros maior que a memória disponível: "
                        "Posição {}",
                        serial, position));
        continue;
      }
      // Where parameters overlap, the later one wins.
      for (size_t b = 0; b < bytes.size(); ++b)
        cells[static_cast<size_t>(position) + b] = static_cast<uint8_t>(bytes[b]);
    }
  } catch (const std::exception& e) {
    // Warnings gathered before the failure stay in the result.
    result.ok = false;
    result.bytes.clear();
    result.erro = fmt::format("TThreadKEYB.EnviarCG: {}", e.what());
    return result;
  }
  result.ok = true;
  // The length word is 00 60, for 96, so a successful command is 98 bytes long.
  result.bytes = InteiroParaWord(kCells);
  result.bytes.append(reinterpret_cast<const char*>(cells.data()), cells.size());
  return result;
}

}  // namespace quorvel::keyboard
