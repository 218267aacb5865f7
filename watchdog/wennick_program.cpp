/*
 * Ties the watchdog to the program frame: a timer on the main loop drives it, and the console
 * shows its state. The constructor sets up the log and creates the timer, Start() builds the
 * watchdog and only then switches the timer on, and each tick keeps it off while it works.
 * Shutdown switches it off for good through the same loop.
 */
#include "watchdog/wennick_program.h"

#include <fmt/format.h>

#include "common/config/common_functions.h"
#include "platform/clock/date_time.h"
#include "platform/ini/ini_file.h"
#include "watchdog/survey/proc_file_system.h"

namespace quorvel::watchdog {

// A null source or service control is replaced by the real one. The timer's callback needs
// wennick_, which is still empty here, so the timer must stay off until Start().
WennickProgram::WennickProgram(const common::ProgramContext& context,
                               std::unique_ptr<ProcessSource> processes,
                               std::unique_ptr<ServiceControl> services)
    : loop_(context.loop),
      clock_(context.clock),
      settings_file_(context.folder / (context.name + ".dat")),
      log_(context.clock),
      processes_(processes ? std::move(processes) : std::make_unique<ProcFileSystem>()),
      services_(services ? std::move(services) : std::make_unique<SystemdServiceControl>()),
      tmr_verificador_(context.loop.CreateTimer(kFirstTick, [this] { Tick(); })) {
  log_.SetPrefixo("logwennick_");
  log_.SetDiretorio("Logs/wennick");
  log_.SetLogLevel(common::TLogLevel::stDebug);
  log_.SetMaximoDias(60);
  log_.SetMultiThread(true);
  loop_.SetErrorHandler(
      [this](const std::exception* e) { log_.AdicionarErroCritico(e, "ApplicationEvents", true); });
}

// The timer and the error handler both call back into this object, so both are cut off before its
// members go.
WennickProgram::~WennickProgram() {
  tmr_verificador_.SetEnabled(false);
  loop_.SetErrorHandler({});
}

void WennickProgram::Log(const std::string& line) {
  log_.Adicionar(line, true, common::TLogLevel::stError);
}

void WennickProgram::Start() {
  log_.SetStringsTela(&screen_lines_);
  platform::IniFile ini(settings_file_);
  std::vector<ServiceRow> rows = OwnServiceRows();
  // Read once here: unlike the watched entries, these rows are not read again at each tick.
  for (ServiceRow& row : ReadOutsideServices(ini)) rows.push_back(std::move(row));
  wennick_ = std::make_unique<TQuorvelWennick>(WennickParts{
      clock_, *processes_, *services_, log_, settings_file_, TabelaServicosMonitorados(rows)});
  tmr_verificador_.SetEnabled(true);
}

void WennickProgram::Tick() {
  tmr_verificador_.SetEnabled(false);
  // An exception that left this method would skip the line that switches the timer on again, and
  // the checks would stop.
  try {
    wennick_->tmrVerificadorTimer();
  } catch (const std::exception& e) {
    log_.AdicionarErroCritico(e, "tmrVerificadorTimer", true);
  }
  // Holds after the first tick only: 500 ms becomes 15123 ms, which is no longer below 15000.
  if (tmr_verificador_.Interval() < platform::Milliseconds(15000))
    tmr_verificador_.SetInterval(kTickInterval);
  tmr_verificador_.SetEnabled(true);
}

std::vector<common::ShutdownStep> WennickProgram::ShutdownSteps() {
  // Runs on the loop so that it falls between ticks; switched off during one, the timer would come
  // on again at the end of Tick().
  return {{"tmrVerificador", [this] {
             loop_.RunAndWait([this] {
               tmr_verificador_.SetEnabled(false);
               log_.Adicionar("Finalizando Serviço", true, common::TLogLevel::stError);
             });
           }}};
}

void WennickProgram::PublishStatus(platform::Console& console) {
  // Before Start() there is no watchdog to report on.
  if (!wennick_) return;
  const auto last = wennick_->LastSurvey();
  if (last) {
    const auto parts = platform::LocalParts(*last);
    console.SetStatus("Last survey",
                      fmt::format("{:02}/{:02}/{:02} {:02}:{:02}:{:02}", parts.day, parts.month,
                                  parts.year % 100, parts.hour, parts.minute, parts.second));
  } else {
    console.SetStatus("Last survey", "none yet");
  }
  std::string watched;
  // Follows the lower-case name order, as in "corvane (limit 200), gastrow (limit 1000)". A
  // program taken out of the settings stays listed until the watchdog forgets it.
  for (const auto& [key, record] : wennick_->Watched())
    watched +=
        fmt::format("{}{} (limit {})", watched.empty() ? "" : ", ", record.name, record.limit);
  console.SetStatus("Watched programs", watched.empty() ? "none" : watched);
}

common::ProgramDefinition WennickDefinition() {
  common::ProgramDefinition definition;
  definition.title =
      fmt::format("Quorvel - Monitor de Memória e CPU - Versão {}", common::GetBuildInfo());
  definition.default_console_port = kDefaultConsolePort;
  definition.unit.name = "wennick";
  definition.unit.description = "Quorvel - Monitor de Memória e CPU";
  // It reads every listed program's /proc entries and restarts their units.
  definition.unit.user = "root";
  // Passes no source or service control, so the program runs on /proc and systemd.
  definition.create = [](const common::ProgramContext& context) {
    return std::make_unique<WennickProgram>(context);
  };
  return definition;
}

}  // namespace quorvel::watchdog
