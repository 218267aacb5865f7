#pragma once
// The tunnel's lines in the program's log files: the main log, and per device the traffic log
// "<main log folder>/<serial>/avl_<serial>_yymmdd.log" and the procedure log
// "<main log folder>/<serial>/proc/avl_<serial>proc_yymmdd.log". A device costs a small record
// made at its first line and kept for the run; its lines are formatted here and written by the
// log writer, which holds a bounded set of open files whatever the number of devices.
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "common/log/log_writer.h"
#include "common/log/quorvel_logger.h"
#include "tunnel/tunnel_logs.h"

namespace quorvel::tunnel {

class QuorvelTunnelLogs final : public TunnelLogs {
 public:
  QuorvelTunnelLogs(common::TQuorvelLogger& main, platform::Clock& clock,
                    common::LogWriter& writer = common::LogWriter::Shared());
  // Hands every device file back to the writer once its lines are written.
  ~QuorvelTunnelLogs() override;
  QuorvelTunnelLogs(const QuorvelTunnelLogs&) = delete;
  QuorvelTunnelLogs& operator=(const QuorvelTunnelLogs&) = delete;

  void Main(LineLevel level, std::string_view text) override;
  void OpenDevice(const std::string& serial) override;
  void Device(const std::string& serial, std::string_view text) override;
  void Procedure(const std::string& serial, LineLevel level, std::string_view text) override;
  bool Passes(LineLevel level) const override;

  std::size_t DeviceCount() const;

 private:
  // One file series of a device: the writer's target and whether its banner is out.
  struct DeviceFile {
    common::LogTarget* target = nullptr;
    std::once_flag banner;
  };
  struct DeviceFiles {
    DeviceFile equipamento;  // level debug: every line
    DeviceFile procedure;    // the level of the main log
    std::once_flag folders;  // the device's folders are made
  };
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, DeviceFiles> devices;  // nodes: a record never moves
  };

  // The files of the serial, made at its first use; null for a serial that cannot name a folder.
  DeviceFiles* Files(const std::string& serial);
  // The banner line of the device files, the same for every file of the run.
  const std::string& Banner();
  void Write(DeviceFile& file, common::TLogLevel setting, common::TLogLevel level,
             std::string_view text);

  common::TQuorvelLogger& main_;
  platform::Clock& clock_;
  common::LogWriter& writer_;
  std::array<Shard, 64> shards_;
  std::once_flag banner_made_;
  std::string banner_;
};

common::TLogLevel ToLogLevel(LineLevel level);

}  // namespace quorvel::tunnel
