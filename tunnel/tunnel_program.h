#pragma once
// The program gastrow: its main log, settings, device server and the start and stop steps the
// runner calls.
#include <functional>
#include <atomic>
#include <memory>
#include <stop_token>
#include <thread>

#include "common/frame/program.h"
#include "common/log/quorvel_logger.h"
#include "common/log/screen_lines.h"
#include "platform/clock/clock.h"
#include "platform/loop/main_loop.h"
#include "platform/loop/supervisor_timer.h"
#include "tunnel/device_log_files.h"
#include "tunnel/broker/broker_side.h"
#include "tunnel/console/tunnel_window.h"
#include "tunnel/quorvel_tunnel_logs.h"
#include "tunnel/replication/replica_editor.h"
#include "tunnel/replication/replica_keeper.h"
#include "tunnel/replication/replication.h"
#include "tunnel/settings_file.h"
#include "tunnel/tunnel_context.h"
#include "tunnel/tunnel_server.h"

namespace quorvel::tunnel {

// Loopback port of the console when the ini names none (next to corvane's).
inline constexpr int kDefaultConsolePort = 18102;

class TunnelProgram final : public common::Program {
 public:
  // `request_stop` asks for the ordered stop ("Parar o Tunel"); empty: no such button.
  explicit TunnelProgram(platform::MainLoop& loop, platform::Clock& clock = platform::RealClock(),
                         std::function<void()> request_stop = {});
  ~TunnelProgram() override;

  // On the main loop: reads the settings (throws when they cannot be read), starts the broker
  // side and listens for devices. The start-up timer (1.5 s, then every 10 s, 3 s after a failed
  // pass) keeps the broker manager and the device server up.
  void Start() override;
  // Refuses new devices, closes the open connections, sends or keeps what they left for the
  // servers and stops the broker side.
  void Stop();

  common::ScreenLines& Screen() override { return screen_lines_; }
  void Log(const std::string& line) override;
  std::vector<common::ShutdownStep> ShutdownSteps() override;
  void PublishStatus(platform::Console& console) override;
  std::vector<platform::ConsoleCommand> ConsoleCommands() override;
  // The monitoring window: status bar, the panel behind its password, the settings tab.
  void ConfigureConsole(platform::Console& console) override;
  TunnelMonitor& Monitor() { return monitor_; }

  common::TQuorvelLogger& MainLog() { return stl_principal_; }
  TunnelContext* Context() { return context_.get(); }
  BrokerSide* Broker() { return broker_.get(); }
  ReplicaEditor* Replicas() { return replica_editor_.get(); }
  TunnelReplication* Replication() { return replication_.get(); }
  uint16_t Port() const;

 private:
  bool ActivateServer(uint16_t port);
  void StartReplication(const ProgramSettings& settings,
                        const std::filesystem::path& settings_file);
  // One pass of the start-up timer. The broker start may wait out its hold-off: it runs on a
  // thread of its own and the pass ends when it does.
  platform::SupervisorTimer::Outcome StartupPass();

  platform::MainLoop& loop_;
  platform::Clock& clock_;
  std::function<void()> request_stop_;
  common::ScreenLines screen_lines_;
  common::TQuorvelLogger stl_principal_;
  QuorvelTunnelLogs logs_;
  TunnelMonitor monitor_;
  ScreenTrafficLogs traffic_logs_;  // the connections' logs: logs_, and the screen log
  std::string connected_since_;
  std::unique_ptr<BrokerSide> broker_;
  std::unique_ptr<DeviceLogFiles> device_logs_;
  std::unique_ptr<TunnelContext> context_;
  std::unique_ptr<TunnelServer> server_;
  // The replica brokers: made after the broker side, stopped before it.
  std::unique_ptr<TunnelReplication> replication_;
  std::unique_ptr<ReplicaEditor> replica_editor_;
  std::unique_ptr<ReplicaKeeper> replica_keeper_;
  std::atomic<ReplicaEditor*> console_replicas_{nullptr};  // the editor, for the console's thread
  uint16_t port_ = 0;
  platform::SupervisorTimer activation_;
};

common::ProgramDefinition TunnelDefinition();

}  // namespace quorvel::tunnel
