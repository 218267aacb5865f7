/*
 * Hands the tunnel's definition to the shared runner, whose result becomes the exit code.
 */
#include "common/frame/program_runner.h"
#include "tunnel/tunnel_program.h"

int main(int argc, char** argv) {
  using namespace quorvel;
  return common::RunProgram(argc, argv, tunnel::TunnelDefinition());
}
