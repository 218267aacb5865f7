#pragma once
// gastrow's monitoring window as pages of its console: the status bar counters, the main log, the
// panel behind its own password (the screen log of device traffic, the device list, the manual
// disconnection) and the settings tab.
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/console/console.h"
#include "platform/console/screen_log.h"
#include "tunnel/settings_file.h"
#include "tunnel/tunnel_logs.h"

namespace quorvel::tunnel {

// The panel password: [Interface] SenhaPainelLog, a hash written by qv-console-password. There
// is no built-in one: without it the panel stays locked.
inline constexpr const char* kPanelPasswordKey = "SenhaPainelLog";
inline constexpr std::size_t kScreenLogLines = 300;

// The screen log of device traffic and the lock of the panel that shows it.
class TunnelMonitor {
 public:
  explicit TunnelMonitor(platform::Clock& clock) : clock_(clock) {}

  // Kept only while the panel is unlocked and the filter lets `dispositivo` through; any thread.
  void AdicionarLogTela(const std::string& dispositivo, const std::string& texto);
  bool PainelLiberado() const { return unlocked_.load(); }
  // Unlocks when `password` matches `stored_hash`; an empty or malformed hash matches nothing.
  bool Liberar(const std::string& stored_hash, const std::string& password);
  // Locking keeps the lines as they are.
  void Bloquear() { unlocked_ = false; }
  // Only the lines of this serial from now on; empty: every device.
  void Filtrar(std::string serial);
  std::string Filtro() const;
  const platform::ScreenLog& Tela() const { return lines_; }

 private:
  platform::Clock& clock_;
  std::atomic<bool> unlocked_{false};
  mutable std::mutex filter_mutex_;
  std::string filter_;
  platform::ScreenLog lines_{kScreenLogLines};
};

// The connections' lines, passed on to the program's logs, with each device traffic line also
// offered to the screen log.
class ScreenTrafficLogs final : public TunnelLogs {
 public:
  ScreenTrafficLogs(TunnelLogs& inner, TunnelMonitor& monitor) : inner_(inner), monitor_(monitor) {}
  void Main(LineLevel level, std::string_view text) override { inner_.Main(level, text); }
  void OpenDevice(const std::string& serial) override { inner_.OpenDevice(serial); }
  // The screen log first: once the program's log has a line, the screen log has it too.
  void Device(const std::string& serial, std::string_view text) override;
  void Procedure(const std::string& serial, LineLevel level, std::string_view text) override {
    inner_.Procedure(serial, level, text);
  }

 private:
  TunnelLogs& inner_;
  TunnelMonitor& monitor_;
};

struct TunnelWindowServices {
  std::filesystem::path ini_file;
  // The serial of every connection, in accepted order ("" for those not logged in).
  std::function<std::vector<std::string>()> serials;
  // Disconnects the first connection of the serial by hand; false when none has it.
  std::function<bool(const std::string& serial)> disconnect;
  // A debug line of the main log.
  std::function<void(const std::string&)> debug_log;
  // The settings in memory, and the ones an Apply hands over (the port counts at the next start).
  std::function<TunnelSettings()> settings;
  std::function<void(const TunnelSettings&)> take_settings;
  // The top bar's buttons: "Parar o Tunel" asks for the ordered stop, "Importar Buffer" for a
  // replay of the buffer files now. Either may be empty (no button).
  std::function<void()> stop;
  std::function<void()> import_buffer;
};

class ConnectionRegistry;

// The manual disconnection: the first connection of the serial is closed with the reason
// "Desconectado Manualmente", its servers told first. False when no connection has the serial.
bool DisconnectByHand(ConnectionRegistry& registry, const std::string& serial,
                      const std::function<void(const std::string&)>& debug_log);

// Group and command names (the ids of the page and its tests).
inline constexpr const char* kTunnelGroup = "Paramentros do Tunel";
inline constexpr const char* kBrokerGroup = "Conexão Servidor ActiveMQ";

void DeclareTunnelWindow(platform::Console& console, TunnelMonitor& monitor, TunnelWindowServices services);

// The status bar: start time, connections accepted and open, status text, request workers and
// queued messages ("E[%.2d] W[%.2d] X[%.2d]").
struct TunnelStatus {
  std::string connected_since;
  uint64_t accepted = 0;
  std::size_t online = 0;
  std::string info;
  int workers = 0;
  std::size_t waiting = 0;
  std::size_t sending = 0;
};
void PublishTunnelStatus(platform::Console& console, const TunnelStatus& status);

}  // namespace quorvel::tunnel
