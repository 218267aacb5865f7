/*
 * Runs the updater from the command line when RunWithoutWindow takes the arguments, and otherwise
 * opens the window if compiled in.
 */
#include "firmware/core/brondel.h"
#ifdef QV_FIRMWARE_WINDOW
#include "firmware/window/window_main.h"
#endif

#include <iostream>

int main(int argc, char** argv) {
  using namespace quorvel::firmware;
  int exit_code = 0;
  if (RunWithoutWindow(argc, argv, exit_code)) return exit_code;
#ifdef QV_FIRMWARE_WINDOW
  return RunWindow(argc, argv);
#else
  std::cerr << "brondel foi compilado sem a janela: use --campaign ARQUIVO\n";
  return 2;
#endif
}
