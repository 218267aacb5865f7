#pragma once
// The generic command builder: turns a pending command's parameter lines (key=value, each ended
// by a carriage return) into the bytes written to the terminal. A field that cannot be written
// with its width refuses the whole command: nothing half-built reaches a terminal.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock/clock.h"

namespace quorvel::keyboard {

// Reads the parameter lines one at a time: the text between the first "=" and the first
// carriage return of what is left, removing that line.
class ParameterLines {
 public:
  explicit ParameterLines(std::string text) : text_(std::move(text)) {}
  std::string LerParametro();
  bool Empty() const { return text_.empty(); }

 private:
  std::string text_;
};

// The scale of a field as a fraction: "a:b" is a/b, a text without ":" is 1/(its first nine
// characters); a part that does not read counts 1.
struct ScaleFactor {
  int64_t numerator = 1;
  int64_t denominator = 1;
};
// nullopt for a zero denominator, which no field can be scaled by.
std::optional<ScaleFactor> FatorEscala(std::string_view escala);

// Accented letters of the terminal's byte set to their plain letters; other bytes stay.
std::string RemoverAcentos(std::string_view bytes);

// Two groups of lines, each a count then that many bit indexes (0..63); a count of -1 sets all 64
// bits. 16 bytes: each mask most significant byte first.
std::array<uint8_t, 16> MontarMascaras(ParameterLines& lines);

struct BuiltCommand {
  bool ok = false;
  std::string mensagem;  // the command bytes; empty when refused
  // The reconnection time-out of the command's first line (2 minutes when it does not read).
  platform::Milliseconds tempo_timeout{120000};
  // Why the command was refused, and the bytes built up to then.
  std::string erro;
  std::string parcial;
  // Fields that were written as "no value" because their value did not fit.
  std::vector<std::string> avisos;
};

// `parametros` is the pending command's text (UTF-8); `week_number_rollover` moves "DH" dates
// of devices with that defect.
BuiltCommand MontarComandoGenerico(std::string_view parametros, bool week_number_rollover);

}  // namespace quorvel::keyboard
