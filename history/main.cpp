/*
 * Runs the history server program and returns the runner's exit code.
 */
#include "common/frame/program_runner.h"
#include "history/frame/pellith_program.h"

int main(int argc, char** argv) {
  using namespace quorvel;
  return common::RunProgram(argc, argv, history::PellithDefinition());
}
