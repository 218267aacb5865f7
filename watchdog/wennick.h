#pragma once
// The watchdog: at every check tick it re-reads its settings, keeps the list of watched program
// files, and when a survey is due logs CPU, memory and threads of every running process of a
// watched program, restarting the service of a program whose process reached its thread limit.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/config/settings_table.h"
#include "common/log/quorvel_logger.h"
#include "platform/clock/clock.h"
#include "watchdog/services/service_control.h"
#include "watchdog/services/service_table.h"
#include "watchdog/survey/process_source.h"

namespace quorvel::watchdog {

// One watched program file.
struct TMemAnterior {
  double previous_working_set_kb = 0;  // KB, at the last survey
  double previous_pagefile_kb = 0;     // KB, at the last survey
  int limit = 1000;                    // thread limit
  platform::SystemTime last_seen{};    // the last tick that found it in the settings
  std::string name;                    // as the settings write it
};

struct WennickSettings {
  int TempoVerificacao = -1;  // minutes between surveys; negative: write the defaults, use 1
  int Espaco = 30;
  int Total = 0;
};

common::SettingsTable<WennickSettings> WennickSettingsRows();

// The highest entry index read from [Servidores]; a larger Total is logged and cut here.
inline constexpr int kMaxEntryIndex = 999;

struct WennickParts {
  platform::Clock& clock;
  ProcessSource& processes;
  ServiceControl& services;
  common::TQuorvelLogger& log;
  std::filesystem::path settings_file;
  TabelaServicosMonitorados table;
};

class TQuorvelWennick {
 public:
  explicit TQuorvelWennick(WennickParts parts);

  // The work of one tick of the check timer (the caller switches the timer off and on).
  void tmrVerificadorTimer();
  // Logs the free memory and every watched process, and lists the programs at their limit.
  void VerificarMemoria();
  // Restarts the running service of each program of the restart list.
  void ReiniciarServicos();

  // By the program file in lower case, so sorted without regard to letter case.
  const std::map<std::string, TMemAnterior>& Watched() const { return watched_; }
  std::optional<platform::SystemTime> LastSurvey() const { return last_survey_; }

 private:
  void ReadEntries(platform::IniFile& ini, int total, platform::SystemTime now);
  bool SurveyDue(int interval_minutes, platform::SystemTime now) const;

  platform::Clock& clock_;
  ProcessSource& processes_;
  ServiceControl& services_;
  common::TQuorvelLogger& log_;
  std::filesystem::path settings_file_;
  TabelaServicosMonitorados table_;
  std::map<std::string, TMemAnterior> watched_;
  std::vector<std::string> restart_list_;
  std::optional<platform::SystemTime> last_survey_;
  int name_width_ = 30;
};

}  // namespace quorvel::watchdog
