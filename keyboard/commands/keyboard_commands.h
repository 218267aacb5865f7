#pragma once
// The bytes of each keyboard command identifier, built on the generic bytes of the command's
// parameter lines. The command's data (InformacaoAdicional) is read as lines key=value, each
// ended by a carriage return, taking the values in order and ignoring the keys. A value that does
// not read as what it must be, or does not fit its field, refuses the whole command.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::keyboard {

struct KeyboardCommandInput {
  std::string_view identificador;         // IdentificadorComando
  std::string_view parametros;            // the command definition's lines, as bytes
  std::string_view generic;               // what the generic builder made of them
  std::string_view informacao_adicional;  // as bytes
  bool week_number_rollover = false;
  // For "10" when InformacaoAdicional is empty: the text the database gave for the command.
  std::string_view texto_mensagem;
};

struct KeyboardCommandBytes {
  bool ok = false;
  std::string bytes;  // empty when refused
  std::string erro;
  // Lines for the command's log (CG parameters refused, values written as "no value").
  std::vector<std::string> avisos;
};

KeyboardCommandBytes MontarComandoTeclado(const KeyboardCommandInput& input);

// Whether the identifier's bytes come from the parameter text alone (no generic builder).
bool ComandoSemGenerico(std::string_view identificador);

// A value in micro-degrees in the terminal's unit (1/10000 of an arc minute, south and west
// positive), rounded half to even.
int64_t CoordenadaTerminal(int64_t micrograus);

// The CG image of command "256": the word 00 60 and 96 cells.
KeyboardCommandBytes EnviarCG(std::string_view informacao_adicional, std::string_view serial);

}  // namespace quorvel::keyboard
