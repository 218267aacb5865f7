/*
 * Runs the server through the shared program runner and returns its exit code.
 */
#include "common/frame/program_runner.h"
#include "devicedb/frame/corvane_program.h"

int main(int argc, char** argv) {
  using namespace quorvel;
  return common::RunProgram(argc, argv, devicedb::CorvaneDefinition());
}
