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
#include "tunnel/logging_sink.h"
#include "tunnel/quorvel_tunnel_logs.h"
#include "tunnel/settings_file.h"
#include "tunnel/tunnel_context.h"
#include "tunnel/tunnel_server.h"

namespace quorvel::tunnel {

class TunnelProgram {
 public:
  explicit TunnelProgram(platform::Clock& clock = platform::RealClock());
  ~TunnelProgram();

  // Reads the settings (throws when they cannot be read) and starts listening for devices; a
  // port that cannot be taken now is tried again every 3 s.
  void Start(platform::RunMode mode);
  // Refuses new devices and closes the open connections.
  void Stop();

  common::TQuorvelLogger& MainLog() { return stl_principal_; }
  TunnelContext* Context() { return context_.get(); }
  uint16_t Port() const;

 private:
  bool ActivateServer(uint16_t port);

  platform::Clock& clock_;
  common::ScreenLines screen_lines_;
  common::TQuorvelLogger stl_principal_;
  QuorvelTunnelLogs logs_;
  LoggingSink sink_;
  std::unique_ptr<DeviceLogFiles> device_logs_;
  std::unique_ptr<TunnelContext> context_;
  std::unique_ptr<TunnelServer> server_;
  std::mutex activation_mutex_;
  std::condition_variable activation_cv_;
  std::jthread activation_;
};

}  // namespace quorvel::tunnel
