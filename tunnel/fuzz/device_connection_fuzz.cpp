// A device connection's receive path: a device on loopback sends the input and closes its side.
// Whatever it sends (login, frames, pieces, answers to a write in progress), the connection ends
// on its own, without fault. The first input byte picks a write to start: none, a command or a
// region write.
#include <unistd.h>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/clock/clock.h"
#include "tunnel/avl_connection.h"
#include "tunnel/device_log_files.h"
#include "tunnel/tunnel_context.h"

namespace {

using namespace quorvel;
using namespace quorvel::tunnel;
using asio::ip::tcp;

class CountingSink final : public DeviceMessageSink {
 public:
  bool EnviarServidor(TMensagemTunel message) override {
    ++count;
    return !message.Texto.empty() || message.Tipo != tmVazia;
  }
  std::size_t count = 0;
};

TunnelTiming Fast() {
  TunnelTiming timing;
  timing.minute = std::chrono::milliseconds(200);
  timing.second = std::chrono::milliseconds(5);
  timing.pause = std::chrono::milliseconds(0);
  timing.relay_pause = std::chrono::milliseconds(0);
  timing.older_connection_wait = std::chrono::milliseconds(20);
  return timing;
}

struct World {
  World()
      : folder(std::filesystem::temp_directory_path() /
               ("qv-connection-fuzz-" + std::to_string(getpid()))),
        device_logs(folder, platform::RealClock(), logs),
        context(logs, sink, device_logs, platform::RealClock(), TunnelSettings{}, Fast()),
        acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        timers(io.get_executor(), platform::RealClock(), std::chrono::milliseconds(5)) {}
  asio::io_context io;
  std::filesystem::path folder;
  NullTunnelLogs logs;
  CountingSink sink;
  DeviceLogFiles device_logs;
  TunnelContext context;
  tcp::acceptor acceptor;
  ClockTimerQueue timers;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World;
  if (size < 1) return 0;
  World& w = *world;
  const uint8_t mode = data[0] % 3;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  tcp::socket device(w.io);
  device.connect(w.acceptor.local_endpoint());
  tcp::socket server_side(w.io);
  w.acceptor.accept(server_side);
  auto connection = std::make_shared<TAVLThread>(w.context, std::move(server_side), w.timers,
                                                 w.context.registry.NovoIDThread());
  w.context.registry.Add(connection);
  connection->Start();
  bool write_done = mode == 0;
  if (mode == 1)
    connection->Escrever(Bytes("[a") + bytes.substr(0, 600), 10, 7,
                         [&](TResultadoEnvioTunel) { write_done = true; });
  if (mode == 2)
    connection->EscreverRegiaoDispositivo(12, Bytes(7, '\x01') + bytes.substr(0, 450), 9,
                                          [&](TResultadoEnvioTunel) { write_done = true; });
  asio::write(device, asio::buffer(bytes));
  device.shutdown(tcp::socket::shutdown_send);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  w.io.restart();
  while (!(connection->Ended() && write_done)) {
    if (std::chrono::steady_clock::now() > deadline) std::abort();  // a connection that never ends
    w.io.run_one_for(std::chrono::milliseconds(50));
  }
  w.io.poll();
  asio::error_code ignored;
  device.close(ignored);
  return 0;
}
