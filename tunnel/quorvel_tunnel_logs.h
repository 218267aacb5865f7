#pragma once
// The tunnel's lines in the program's log files: the main log, and per device the traffic log
// "<main log folder>/<serial>/avl_<serial>_yymmdd.log" and the procedure log
// "<main log folder>/<serial>/proc/avl_<serial>proc_yymmdd.log". Only the loggers of the devices
// heard from most recently stay open, so a hundred thousand devices do not hold as many files.
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/log/quorvel_logger.h"
#include "tunnel/tunnel_logs.h"

namespace quorvel::tunnel {

class QuorvelTunnelLogs final : public TunnelLogs {
 public:
  QuorvelTunnelLogs(common::TQuorvelLogger& main, platform::Clock& clock,
                    std::size_t open_devices = 512);

  void Main(LineLevel level, std::string_view text) override;
  void OpenDevice(const std::string& serial) override;
  void Device(const std::string& serial, std::string_view text) override;
  void Procedure(const std::string& serial, LineLevel level, std::string_view text) override;

 private:
  struct DeviceLoggers {
    std::unique_ptr<common::TQuorvelLogger> equipamento;
    std::unique_ptr<common::TQuorvelLogger> procedure;
    std::list<std::string>::iterator recent;
  };
  // The loggers of the serial, opened (and the least recent closed) when needed. Lock held.
  DeviceLoggers& Loggers(const std::string& serial);

  common::TQuorvelLogger& main_;
  platform::Clock& clock_;
  const std::size_t open_devices_;
  std::mutex mutex_;
  std::list<std::string> recent_;  // most recent first
  std::unordered_map<std::string, DeviceLoggers> open_;
};

common::TLogLevel ToLogLevel(LineLevel level);

}  // namespace quorvel::tunnel
