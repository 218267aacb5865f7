#pragma once
// The files that receive a device's own log packets:
// <logs>/<Tipo>/<yyyy-mm-dd>/<serial>_<hhnnss>.log. The files of the transfers under way stay
// open (a few, the least recently written closed first), so a line costs one write.
#include <cstddef>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "platform/clock/clock.h"
#include "tunnel/tunnel_logs.h"

namespace quorvel::tunnel {

class DeviceLogFiles {
 public:
  DeviceLogFiles(std::filesystem::path logs_folder, platform::Clock& clock, TunnelLogs& logs,
                 std::size_t open_files = 32)
      : logs_folder_(std::move(logs_folder)), clock_(clock), logs_(logs), open_files_(open_files) {}

  // Appends one line; false (with a log line) when the names are refused or the file fails.
  bool LogDispositivo(const std::string& texto, const std::string& serial, const std::string& hora,
                      const std::string& tipo);

 private:
  struct OpenFile;
  // The open file of `path`, opened (its folder made when missing) when it is not.
  std::shared_ptr<OpenFile> File(const std::filesystem::path& path);

  std::filesystem::path logs_folder_;
  platform::Clock& clock_;
  TunnelLogs& logs_;
  const std::size_t open_files_;
  std::mutex mutex_;
  std::list<std::shared_ptr<OpenFile>> open_;  // most recently written first
};

}  // namespace quorvel::tunnel
