#pragma once
// The keyboard's command thread: the bytes of each keyboard command identifier on top of the
// generic builder.
#include "keyboard/control/command_thread.h"

namespace quorvel::keyboard {

class TThreadKEYB : public TThreadProcessador {
 public:
  using TThreadProcessador::TThreadProcessador;

 protected:
  bool MontarComando() override;
};

}  // namespace quorvel::keyboard
