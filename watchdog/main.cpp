/*
 * Hands the watchdog's definition to the shared runner and returns its result.
 */
#include "common/frame/program_runner.h"
#include "watchdog/wennick_program.h"

int main(int argc, char** argv) {
  using namespace quorvel;
  return common::RunProgram(argc, argv, watchdog::WennickDefinition());
}
