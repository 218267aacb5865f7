#pragma once
// The tunnel's side on the broker: the communication manager with the tunnel's dispatcher on
// "TunelVelmira", the relay of device messages, the buffer files with their replay, and the
// workers of the broker requests. The relay exists from construction (connections need it); the
// request workers join once the connection registry exists (Attach).
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/broker/broker_options.h"
#include "common/log/quorvel_logger.h"
#include "common/manager/broker_kit.h"
#include "common/manager/communication_manager.h"
#include "platform/clock/clock.h"
#include "tunnel/broker/buffer_files.h"
#include "tunnel/broker/integration_workers.h"
#include "tunnel/broker/relay.h"
#include "tunnel/connection_registry.h"
#include "tunnel/tunnel_logs.h"
#include "tunnel/tunnel_settings.h"

namespace quorvel::tunnel {

inline constexpr const char* kTunnelTopic = "TunelVelmira";
inline constexpr int kBrokerWaitMs = 60000;

struct BrokerSideOptions {
  std::string Identificador = kTunnelTopic;
  std::string Topico = kTunnelTopic;  // the reader's topic; tests take one of their own
  std::string IP = "127.0.0.1";
  int Porta = 61613;
  common::TLogLevel NivelLog = common::TLogLevel::stDebug;
  common::BrokerOptions broker_options;  // login and bounds of the [ActiveMQ] settings
  std::filesystem::path logs_folder;     // log folder, relative to the program's folder ("Logs/")
  std::filesystem::path buffer_folder;   // "buffer" of the program
  RelayOptions relay;
  platform::Milliseconds replay_interval{600'000};
  TunnelTiming timing;
  // The current settings StringComandosBuffer and DelayBuffer.
  std::function<std::string()> string_comandos_buffer = [] {
    return std::string(kDefaultStringComandosBuffer);
  };
  std::function<int()> delay_buffer = [] { return kDefaultDelayBuffer; };
};

class BrokerSide {
 public:
  BrokerSide(platform::Clock& clock, TunnelLogs& logs, common::TQuorvelLogger& main_log,
             BrokerSideOptions options);
  ~BrokerSide();
  BrokerSide(const BrokerSide&) = delete;
  BrokerSide& operator=(const BrokerSide&) = delete;

  // Starts the request workers' manager over the registry.
  void Attach(ConnectionRegistry& registry);
  // One pass of the start-up timer for the broker: true when the manager runs; otherwise a start
  // begins off the caller's thread (unless one runs) and the answer is false.
  bool ActivateBroker();
  // Asks for a replay of the buffer files on the replay thread.
  void RequestBufferReplay();
  // Sends what the relay holds, stops the replay, the workers and the manager.
  void Stop();

  TAVLThreadEnvio& Relay() { return *relay_; }
  BufferFiles& Buffer() { return buffer_; }
  common::CommunicationManager& Manager() { return kit_->Manager(); }
  std::size_t TotalComandosTunel() const;

 private:
  void ReplayLoop(std::stop_token stop);
  BufferFiles::Envio SendBufferLine(const LinhaBuffer& line, const std::string& information);

  platform::Clock& clock_;
  TunnelLogs& logs_;
  common::TQuorvelLogger& main_log_;
  BrokerSideOptions options_;
  common::TQuorvelLogger workers_log_;
  std::unique_ptr<common::BrokerKit> kit_;
  BufferFiles buffer_;
  std::unique_ptr<TAVLThreadEnvio> relay_;
  std::unique_ptr<WorkerEnvironment> environment_;
  std::unique_ptr<TGerenciadorIntegracaoTunelStomp> integration_manager_;

  std::mutex replay_mutex_;
  std::condition_variable replay_cv_;
  bool replay_requested_ = false;
  std::jthread replay_;
};

}  // namespace quorvel::tunnel
