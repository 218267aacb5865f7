#pragma once
// The TCP server for devices: one event loop per core, each connection served on one loop.
#include <cstdint>
#include <memory>
#include <string>

#include "tunnel/tunnel_context.h"

namespace quorvel::tunnel {

class TunnelServer {
 public:
  // `loops` 0 means one per core.
  explicit TunnelServer(TunnelContext& context, unsigned loops = 0);
  ~TunnelServer();
  TunnelServer(const TunnelServer&) = delete;
  TunnelServer& operator=(const TunnelServer&) = delete;

  // Listens on address:port (port 0 picks a free one); throws std::system_error when it cannot.
  void Start(const std::string& address, uint16_t port);
  bool Active() const;
  uint16_t Port() const;
  // Stops accepting and closes every connection as a device disconnection does (its notices
  // go to the servers), waiting at most `close_on_stop` of the timing; what is still open then
  // is closed at once. The loops end.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::tunnel
