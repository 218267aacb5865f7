#pragma once
// What every connection of the tunnel shares: logs, the relay to the servers, the registry, the
// device log files, the clock, the time scale, the settings and the stopping flag.
#include <atomic>
#include <memory>
#include <mutex>

#include "platform/clock/clock.h"
#include "tunnel/connection_registry.h"
#include "tunnel/device_log_files.h"
#include "tunnel/message_sink.h"
#include "tunnel/tunnel_logs.h"
#include "tunnel/tunnel_settings.h"

namespace quorvel::tunnel {

class TunnelContext {
 public:
  TunnelContext(TunnelLogs& logs, DeviceMessageSink& sink, DeviceLogFiles& device_logs,
                platform::Clock& clock, TunnelSettings settings = {}, TunnelTiming timing = {})
      : logs(logs),
        sink(sink),
        device_logs(device_logs),
        clock(clock),
        timing(timing),
        registry(logs),
        settings_(std::make_shared<const TunnelSettings>(std::move(settings))) {}

  TunnelLogs& logs;
  DeviceMessageSink& sink;
  DeviceLogFiles& device_logs;
  platform::Clock& clock;
  const TunnelTiming timing;
  ConnectionRegistry registry;
  // The program is stopping: new connections are refused.
  std::atomic<bool> fechando{false};

  // Settings changed at run time take effect for new uses (a new connection, the next login).
  std::shared_ptr<const TunnelSettings> Settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
  }
  void SetSettings(TunnelSettings settings) {
    auto fresh = std::make_shared<const TunnelSettings>(std::move(settings));
    std::lock_guard lock(mutex_);
    settings_ = std::move(fresh);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const TunnelSettings> settings_;
};

}  // namespace quorvel::tunnel
