#pragma once
// The files that receive a device's own log packets:
// <logs>/<Tipo>/<yyyy-mm-dd>/<serial>_<hhnnss>.log.
#include <filesystem>
#include <string>

#include "platform/clock/clock.h"
#include "tunnel/tunnel_logs.h"

namespace quorvel::tunnel {

class DeviceLogFiles {
 public:
  DeviceLogFiles(std::filesystem::path logs_folder, platform::Clock& clock, TunnelLogs& logs)
      : logs_folder_(std::move(logs_folder)), clock_(clock), logs_(logs) {}

  // Appends one line; false (with a log line) when the names are refused or the file fails.
  bool LogDispositivo(const std::string& texto, const std::string& serial, const std::string& hora,
                      const std::string& tipo);

 private:
  std::filesystem::path logs_folder_;
  platform::Clock& clock_;
  TunnelLogs& logs_;
};

}  // namespace quorvel::tunnel
