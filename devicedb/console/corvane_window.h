#pragma once
// corvane's main window as pages of its console: "Log", "Configurações" (log level, transaction
// time-out, replication, atom clean-up, reload lists, the DBClient test), "Conexões" (the
// broker connection) and the hidden "Modo Debug" ("Envio de CG" and the thread monitor). Each
// Apply checks every value before it writes a key, and writes only the keys the window writes.
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/broker/stomp_envelope.h"
#include "common/log/log_level.h"
#include "devicedb/console/thread_monitor.h"
#include "platform/console/console.h"
#include "platform/ini/ini_file.h"
#include "platform/loop/main_loop.h"

namespace quorvel::devicedb {

// What the window acts on; the program implements it over its data module and broker kit
// (on its main loop), tests with a fake. Every call may come from a console thread.
class CorvaneWindowActions {
 public:
  virtual ~CorvaneWindowActions() = default;
  virtual common::TLogLevel Level() = 0;
  virtual void AjustarNivelLog(common::TLogLevel level) = 0;
  virtual int TimeOutTransacao() = 0;
  // Takes effect for connections made from now on (the next start, for the standing ones).
  virtual void SetTimeOutTransacao(int seconds) = 0;
  virtual bool Replicado() = 0;
  virtual void AtualizarListaIgnorados(bool replicated, bool force) = 0;
  virtual bool ControleGC() = 0;
  // Also starts or stops the atom clean-up timer.
  virtual void SetControleGC(bool on) = 0;
  // The broker record the data module starts the manager with.
  virtual common::TConfigServidoresStomp BrokerRecord() = 0;
  // With the supervisor timer held: the new record into the data module and, with the level, to
  // the running broker reader and writer.
  virtual void AplicarConexao(const common::TConfigServidoresStomp& record, common::TLogLevel level) = 0;
  virtual void RecarregarListas() = 0;
  // False when the DBClient batching worker is not running.
  virtual bool TestarConexaoDB() = 0;
  virtual bool EnvioCGDesligado() = 0;
  virtual void SetEnvioCGDesligado(bool off) = 0;
  // The status lines of the watched workers that exist, by label name (ThreadMonitor::LabelNames).
  virtual std::vector<std::pair<std::string, std::string>> ThreadLines() = 0;
  // A critical error in the main log, in the logger's critical form.
  virtual void LogCritical(const std::exception& e, const std::string& where) = 0;
};

// The page, settings group and command names (the ids the page and its tests use).
inline constexpr const char* kSettingsGroup = "Configurações";
inline constexpr const char* kConnectionGroup = "Configuração ActiveMQ";
inline constexpr const char* kDebugPage = "modo-debug";
// The broker identity when the ini names none: the data module's, not the program file's name.
inline constexpr const char* kDefaultIdentifier = "Tarnwell";

// Declares the pages, groups and commands on `console`. `ini_file` is the program's ini file;
// `log` (the main logger's file-only lines) may be empty. Both must outlive the console.
// `connected_since` is the start-time panel's text. Returns the debug page's thread monitor.
std::shared_ptr<ThreadMonitor> DeclareCorvaneWindow(platform::Console& console,
                                                    const std::filesystem::path& ini_file,
                                                    std::shared_ptr<CorvaneWindowActions> actions,
                                                    std::function<void(const std::string&)> log,
                                                    std::string connected_since);

// The console's own refresh of the debug page's "Envio de CG".
void PublishCorvaneStatus(platform::Console& console, CorvaneWindowActions& actions);

// One firing of the window's monitor timer: a check of the workers when the monitor is on
// (`stamp()` being the local date and time it shows), and always the broker reader's statistics
// into the status bar.
void VerificarThreads(platform::Console& console, const std::string& reader_summary,
                      CorvaneWindowActions& actions, ThreadMonitor& monitor,
                      const std::function<std::string()>& stamp);

// The window's monitor timer on `loop`, enabled: 10,000 ms to its first firing, then the
// monitor's interval (taken again after every firing, a failed one included).
platform::Timer& CreateThreadMonitorTimer(platform::MainLoop& loop, platform::Console& console,
                                          std::shared_ptr<CorvaneWindowActions> actions,
                                          std::shared_ptr<ThreadMonitor> monitor,
                                          std::function<std::string()> reader_summary,
                                          std::function<std::string()> stamp);

}  // namespace quorvel::devicedb
