#pragma once
// The program wennick on the frame: its log, the check timer on the main loop and the watchdog
// it drives.
#include <memory>

#include "common/frame/program.h"
#include "common/log/quorvel_logger.h"
#include "common/log/screen_lines.h"
#include "platform/loop/main_loop.h"
#include "watchdog/services/service_control.h"
#include "watchdog/survey/process_source.h"
#include "watchdog/wennick.h"

namespace quorvel::watchdog {

// Loopback port of the console when the ini names none.
inline constexpr int kDefaultConsolePort = 18114;

// First tick of the check timer, and the interval it takes from then on.
inline constexpr platform::Milliseconds kFirstTick{500};
inline constexpr platform::Milliseconds kTickInterval{15123};

class WennickProgram final : public common::Program {
 public:
  // `processes` and `services` default to /proc and systemd.
  WennickProgram(const common::ProgramContext& context,
                 std::unique_ptr<ProcessSource> processes = nullptr,
                 std::unique_ptr<ServiceControl> services = nullptr);
  ~WennickProgram() override;

  common::ScreenLines& Screen() override { return screen_lines_; }
  void Log(const std::string& line) override;
  // Builds the service table and switches the check timer on.
  void Start() override;
  std::vector<common::ShutdownStep> ShutdownSteps() override;
  void PublishStatus(platform::Console& console) override;

 private:
  void Tick();

  platform::MainLoop& loop_;
  platform::Clock& clock_;
  std::filesystem::path settings_file_;
  common::ScreenLines screen_lines_;
  common::TQuorvelLogger log_;
  std::unique_ptr<ProcessSource> processes_;
  std::unique_ptr<ServiceControl> services_;
  std::unique_ptr<TQuorvelWennick> wennick_;
  platform::Timer& tmr_verificador_;
};

common::ProgramDefinition WennickDefinition();

}  // namespace quorvel::watchdog
