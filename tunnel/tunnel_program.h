#pragma once
// The program gastrow: its main log, settings, device server and the start and stop steps the
// run modes call.
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "common/log/quorvel_logger.h"
#include "common/log/screen_lines.h"
#include "platform/clock/clock.h"
#include "platform/service/run_mode.h"
#include "tunnel/device_log_files.h"
#include "tunnel/broker/broker_side.h"
#include "tunnel/quorvel_tunnel_logs.h"
#include "tunnel/settings_file.h"
#include "tunnel/tunnel_context.h"
#include "tunnel/tunnel_server.h"

namespace quorvel::tunnel {

class TunnelProgram {
 public:
  explicit TunnelProgram(platform::Clock& clock = platform::RealClock());
  ~TunnelProgram();

  // Reads the settings (throws when they cannot be read), starts the broker side and listens for
  // devices. The start-up timer (1.5 s, then every 10 s, 3 s after a failed pass) keeps the broker
  // manager and the device server up.
  void Start(platform::RunMode mode);
  // Refuses new devices, closes the open connections, sends or keeps what they left for the
  // servers and stops the broker side.
  void Stop();

  common::TQuorvelLogger& MainLog() { return stl_principal_; }
  TunnelContext* Context() { return context_.get(); }
  BrokerSide* Broker() { return broker_.get(); }
  uint16_t Port() const;

 private:
  bool ActivateServer(uint16_t port);
  // One pass of the start-up timer; false when a step failed.
  bool StartupPass(uint16_t port, std::stop_token stop);

  platform::Clock& clock_;
  common::ScreenLines screen_lines_;
  common::TQuorvelLogger stl_principal_;
  QuorvelTunnelLogs logs_;
  std::unique_ptr<BrokerSide> broker_;
  std::unique_ptr<DeviceLogFiles> device_logs_;
  std::unique_ptr<TunnelContext> context_;
  std::unique_ptr<TunnelServer> server_;
  std::mutex activation_mutex_;
  std::condition_variable activation_cv_;
  std::jthread activation_;
};

}  // namespace quorvel::tunnel
