#pragma once
// The keyboard's command thread: the bytes of each keyboard command identifier on top of the
// generic builder.
#include "keyboard/control/command_thread.h"
#include "keyboard/terminal/terminal_reader.h"

namespace quorvel::keyboard {

// How long a download's answer waits for the next of its packets still on their way when the
// terminal's end answer came first.
inline constexpr platform::Milliseconds kEsperaUltimosPacotes{2000};

class TThreadKEYB : public TThreadProcessador {
 public:
  using TThreadProcessador::TThreadProcessador;

  // The time zone of the answers' positions.
  FusoFunction fuso;

 protected:
  bool MontarComando() override;
  // The text history of "10", the terminal's data of the downloads "280" and "359" and the CB
  // records of "291".
  void ProcessarResposta() override;

 private:
  void ProcessarMacros();
  void ProcessarBaixaMacros();
  void ProcessarCB();
  ReaderContext Context() const;
  std::string texto_enviado_;  // the text of "10" as sent
  void Send(const std::string& funcao, const std::string& body);
};

}  // namespace quorvel::keyboard
