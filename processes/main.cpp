/*
 * Runs the program that MistrelDefinition describes and returns its exit code.
 */
#include "common/frame/program_runner.h"
#include "processes/frame/mistrel_program.h"

int main(int argc, char** argv) {
  using namespace quorvel;
  return common::RunProgram(argc, argv, processes::MistrelDefinition());
}
