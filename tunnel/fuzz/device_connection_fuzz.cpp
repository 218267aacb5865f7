// A device connection's receive path: a device on loopback sends the input and closes its side.
// Whatever it sends (login, frames, pieces, answers to a write in progress, a frame cut by the
// close), the connection ends on its own, without fault. The first input byte picks a write to
// start (none, a command or a region write) and the size of the pieces of one way of sending.
// The rest is sent three ways: all in one write (several messages reach the connection in one
// read), one byte per write with the connection's loop run between the writes (a message split
// at every byte boundary), and in pieces of 2-9 bytes (reads that end inside a message and carry
// its rest along with the next). Time stands still, so no time-out can tell the ways apart: the
// messages relayed must be the same, in the same order.
#include <unistd.h>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock/clock.h"
#include "tunnel/avl_connection.h"
#include "tunnel/device_log_files.h"
#include "tunnel/tunnel_context.h"

namespace {

using namespace quorvel;
using namespace quorvel::tunnel;
using asio::ip::tcp;

// Time stands still: the connection's rules see no time pass, only the bytes and the close.
class StillClock final : public platform::Clock {
 public:
  platform::SystemTime Now() const override { return wall_; }
  platform::SteadyTime SteadyNow() const override { return steady_; }
  void SleepFor(platform::Milliseconds) override {}
  bool WaitFor(std::condition_variable&, std::unique_lock<std::mutex>&, platform::Milliseconds,
               const std::function<bool()>& ready) override {
    return ready();
  }

 private:
  const platform::SystemTime wall_ = std::chrono::system_clock::now();
  const platform::SteadyTime steady_ = std::chrono::steady_clock::now();
};

class RecordingSink final : public DeviceMessageSink {
 public:
  bool EnviarServidor(TMensagemTunel message) override {
    const bool taken = !message.Texto.empty() || message.Tipo != tmVazia;
    message.IDThread = 0;  // differs from run to run
    messages.push_back(std::move(message));
    return taken;
  }
  std::vector<TMensagemTunel> messages;
};

bool Same(const TMensagemTunel& a, const TMensagemTunel& b) {
  return a.Rem == b.Rem && a.Dest == b.Dest && a.Texto == b.Texto && a.Tipo == b.Tipo &&
         a.NumeroSerie == b.NumeroSerie && a.CodigoComando == b.CodigoComando &&
         a.Informacao == b.Informacao;
}

TunnelTiming Fast() {
  TunnelTiming timing;
  timing.pause = std::chrono::milliseconds(0);
  timing.relay_pause = std::chrono::milliseconds(0);
  timing.clock_poll = std::chrono::milliseconds(5);
  return timing;
}

struct World {
  World()
      : folder(std::filesystem::temp_directory_path() /
               ("qv-connection-fuzz-" + std::to_string(getpid()))),
        device_logs(folder, clock, logs),
        context(logs, sink, device_logs, clock, TunnelSettings{}, Fast()),
        acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        timers(io.get_executor(), clock, std::chrono::milliseconds(5)) {}
  asio::io_context io;
  StillClock clock;
  std::filesystem::path folder;
  NullTunnelLogs logs;
  RecordingSink sink;
  DeviceLogFiles device_logs;
  TunnelContext context;
  tcp::acceptor acceptor;
  ClockTimerQueue timers;
};

// Sends `bytes` from a device and runs the connection until it ended; the messages it relayed.
// `piece` 0 sends all in one write.
std::vector<TMensagemTunel> Run(World& w, uint8_t mode, const std::string& bytes,
                                std::size_t piece) {
  w.sink.messages.clear();
  tcp::socket device(w.io);
  device.connect(w.acceptor.local_endpoint());
  device.set_option(tcp::no_delay(true));
  tcp::socket server_side(w.io);
  w.acceptor.accept(server_side);
  auto connection = std::make_shared<TAVLThread>(w.context, std::move(server_side), w.timers,
                                                 w.context.registry.NovoIDThread());
  w.context.registry.Add(connection);
  w.io.restart();
  connection->Start();
  bool write_done = mode == 0;
  if (mode == 1)
    connection->Escrever(Bytes("[a") + bytes.substr(0, 600), 10, 7,
                         [&](TResultadoEnvioTunel) { write_done = true; });
  if (mode == 2)
    connection->EscreverRegiaoDispositivo(12, Bytes(7, '\x01') + bytes.substr(0, 450), 9,
                                          [&](TResultadoEnvioTunel) { write_done = true; });
  if (piece > 0) {
    asio::error_code ec;
    for (std::size_t i = 0; i < bytes.size() && !connection->Ended() && !ec; i += piece) {
      asio::write(device, asio::buffer(bytes.data() + i, std::min(piece, bytes.size() - i)), ec);
      w.io.poll();
    }
  } else {
    asio::error_code ec;
    asio::write(device, asio::buffer(bytes), ec);
  }
  asio::error_code ignored;
  device.shutdown(tcp::socket::shutdown_send, ignored);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!(connection->Ended() && write_done)) {
    if (std::chrono::steady_clock::now() > deadline) std::abort();  // a connection that never ends
    w.io.run_one_for(std::chrono::milliseconds(50));
  }
  w.io.poll();
  device.close(ignored);
  return std::move(w.sink.messages);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World;
  if (size < 1) return 0;
  const uint8_t mode = data[0] % 3;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto whole = Run(*world, mode, bytes, 0);
  for (const std::size_t piece : {std::size_t{1}, std::size_t{2} + data[0] / 3 % 8}) {
    const auto split = Run(*world, mode, bytes, piece);
    if (whole.size() != split.size()) std::abort();
    for (std::size_t i = 0; i < whole.size(); ++i)
      if (!Same(whole[i], split[i])) std::abort();
  }
  return 0;
}
