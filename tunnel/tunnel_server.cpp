/*
 * Accepts device connections on one acceptor and spreads them over event loops, each run by a
 * thread of its own. Accept arms itself again after each connection; the acceptor and the retry
 * timer live on loop 0, while a socket and its timers belong to the loop picked for it. Stop
 * closes the connections while the loops still run, joins the threads, then runs leftover handlers
 * on the calling thread. It must not be called from a loop thread, since it joins them.
 */
#include "tunnel/tunnel_server.h"

#include <fmt/format.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tunnel/avl_connection.h"

namespace quorvel::tunnel {

namespace {
constexpr const char* kStopReason = "Desconectado por encerramento do túnel";
}  // namespace

struct TunnelServer::Impl {
  struct Loop {
    explicit Loop(TunnelContext& context)
        : timers(io.get_executor(), context.clock, context.timing.clock_poll) {}
    asio::io_context io{1};
    // Keeps io.run from returning while the loop has no work.
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    ClockTimerQueue timers;
    // Declared last, so it is destroyed, and joined, before the timers and the io context it runs.
    std::jthread thread;
  };

  Impl(TunnelContext& context, unsigned count) : context(context) {
    if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) loops.push_back(std::make_unique<Loop>(context));
    acceptor.emplace(loops[0]->io);
    retry_timer.emplace(loops[0]->timers);
  }

  // The loops take turns: with four, successive accepts target 0, 1, 2, 3 and 0 again. The socket
  // is bound to the target loop, but the handler runs on loop 0 with the acceptor.
  void Accept() {
    Loop& target = *loops[next_loop++ % loops.size()];
    acceptor->async_accept(target.io, [this, &target](const asio::error_code& ec,
                                                      asio::ip::tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
      if (ec) {
        // Out of descriptors and the like: wait a moment rather than spin.
        context.logs.Main(LineLevel::Error, fmt::format("TCPServerTunelConnect: {}", ec.message()));
        retry_timer->ExpiresAfter(std::chrono::milliseconds(100));
        retry_timer->AsyncWait([this](const asio::error_code& wait_ec) {
          if (!wait_ec) Accept();
        });
        return;
      }
      OnAccepted(std::move(socket), target.timers);
      Accept();
    });
  }

  void OnAccepted(asio::ip::tcp::socket socket, ClockTimerQueue& timers) {
    asio::error_code ignored;
    if (context.fechando) {
      socket.close(ignored);
      return;
    }
    const auto settings = context.Settings();
    // With a limit of 2 and 2 connections open, the next one is refused. A negative limit counts
    // as 0 and refuses every connection; cast directly, it would become a huge number.
    if (context.registry.Count() >=
        static_cast<std::size_t>(std::max(0, settings->MaximoConexoes))) {
      context.logs.Main(LineLevel::Error,
                        fmt::format("Conexão recusada: limite de {} conexões atingido",
                                    settings->MaximoConexoes));
      socket.close(ignored);
      return;
    }
    auto connection = std::make_shared<TAVLThread>(context, std::move(socket), timers,
                                                   context.registry.NovoIDThread());
    // Registered before it starts, so that it counts toward the limit and a stop can find it as
    // soon as it works.
    context.registry.Add(connection);
    connection->Start();
  }

  // Each open connection is closed on its loop as a device disconnection is; the wait for them
  // has a bound on the program's clock.
  void CloseConnections() {
    // A copy: a connection added later is not waited for here, but TakeAll in Stop still closes
    // it.
    const auto connections = context.registry.All();
    for (const auto& connection : connections) connection->Desconectar(kStopReason, true);
    const auto all_ended = [&] {
      return std::all_of(connections.begin(), connections.end(),
                         [](const auto& connection) { return connection->Ended(); });
    };
    std::mutex mutex;
    std::condition_variable never_signalled;
    std::unique_lock lock(mutex);
    const auto deadline = context.clock.SteadyNow() + context.timing.close_on_stop;
    // Nothing signals the variable, so the end of the connections is noticed by checking again
    // after waits of 10 ms, until the deadline.
    while (!all_ended() && context.clock.SteadyNow() < deadline)
      context.clock.WaitFor(never_signalled, lock, std::chrono::milliseconds(10), all_ended);
    const auto closed = static_cast<std::size_t>(
        std::count_if(connections.begin(), connections.end(),
                      [](const auto& connection) { return connection->Ended(); }));
    if (closed == connections.size()) {
      context.logs.Main(LineLevel::Error,
                        fmt::format("Encerrando tcpsAVL: {} conexões fechadas", closed));
    } else {
      context.logs.Main(
          LineLevel::Error,
          fmt::format("Encerrando tcpsAVL: {} conexões fechadas, {} fechadas sem aviso após {} ms",
                      closed, connections.size() - closed, context.timing.close_on_stop.count()));
    }
  }

  TunnelContext& context;
  std::vector<std::unique_ptr<Loop>> loops;
  std::optional<asio::ip::tcp::acceptor> acceptor;
  std::optional<ClockTimer> retry_timer;
  std::atomic<std::size_t> next_loop{0};
  std::atomic<bool> active{false};
  uint16_t port = 0;
  bool stopped = false;
};

TunnelServer::TunnelServer(TunnelContext& context, unsigned loops)
    : impl_(std::make_unique<Impl>(context, loops)) {}

TunnelServer::~TunnelServer() { Stop(); }

// A failed try closes the acceptor and starts no thread, so Start can be called again. The threads
// begin only once the listen has succeeded, and active is set last.
void TunnelServer::Start(const std::string& address, uint16_t port) {
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(address), port);
  auto& acceptor = *impl_->acceptor;
  try {
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
    impl_->port = acceptor.local_endpoint().port();
  } catch (...) {
    asio::error_code ignored;
    acceptor.close(ignored);  // ready for the next try
    throw;
  }
  impl_->Accept();
  for (auto& loop : impl_->loops) {
    loop->thread = std::jthread([&io = loop->io, &logs = impl_->context.logs] {
      for (;;) {
        try {
          // Returns normally once Stop has stopped the context; after an exception, run can be
          // entered again without a restart.
          io.run();
          return;
        } catch (const std::exception& e) {
          // A handler that throws must not end the loop of every other connection.
          logs.Main(LineLevel::Error,
                    fmt::format("ERRO CRÍTICO! Erro em (TCPServerTunelExecute) = {}", e.what()));
        } catch (...) {
          logs.Main(LineLevel::Error, "ERRO CRÍTICO! Erro em (TCPServerTunelExecute) = (nil)");
        }
      }
    });
  }
  impl_->active = true;
}

bool TunnelServer::Active() const { return impl_->active; }

uint16_t TunnelServer::Port() const { return impl_->port; }

void TunnelServer::Stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->context.fechando = true;
  // Posted because the acceptor and the timer are used on loop 0. If Start never succeeded, no
  // thread runs this; the poll at the end of Stop does, while impl is still alive.
  asio::post(impl_->loops[0]->io, [impl = impl_.get()] {
    asio::error_code ignored;
    impl->acceptor->close(ignored);
    impl->retry_timer->Cancel();
  });
  if (impl_->active) impl_->CloseConnections();
  for (auto& loop : impl_->loops) {
    loop->guard.reset();
    loop->io.stop();
  }
  for (auto& loop : impl_->loops)
    if (loop->thread.joinable()) loop->thread.join();
  // No loop runs now: close what is left here, then let the aborted handlers release their
  // connections before the loops go.
  asio::error_code ignored;
  impl_->acceptor->close(ignored);
  for (const auto& serial_and_id : impl_->context.registry.TakeAll())
    if (auto* connection = dynamic_cast<TAVLThread*>(serial_and_id.get())) connection->CloseNow();
  for (auto& loop : impl_->loops) {
    loop->timers.CancelAll();
    // A stopped context runs nothing until it is restarted; poll then runs the ready handlers
    // without waiting for more.
    loop->io.restart();
    loop->io.poll();
  }
  impl_->active = false;
}

}  // namespace quorvel::tunnel
