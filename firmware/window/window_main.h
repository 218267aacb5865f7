#pragma once

namespace quorvel::firmware {

// Runs the operator's window: one instance at a time ("Já existe um Enviador de Firmware
// aberto."), the main data module and the main window.
int RunWindow(int argc, char** argv);

}  // namespace quorvel::firmware
