/*
 * Runs the program described by StavrikDefinition and returns RunProgram's result as exit code.
 */
#include "common/frame/program_runner.h"
#include "keyboard/stavrik_program.h"

int main(int argc, char** argv) {
  return quorvel::common::RunProgram(argc, argv, quorvel::keyboard::StavrikDefinition());
}
