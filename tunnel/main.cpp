#include "platform/service/service_main.h"
#include "tunnel/tunnel_program.h"

int main(int argc, char** /*argv*/) {
  using namespace quorvel;
  tunnel::TunnelProgram program;
  return platform::RunService(argc, [&](const platform::ServiceContext& service) {
    service.host.SetStart([&program, mode = service.mode] { program.Start(mode); });
    service.host.AddShutdownStep("tcpsAVL", [&program] { program.Stop(); });
  });
}
