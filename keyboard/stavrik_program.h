#pragma once
// The program stavrik on the frame: its settings, the broker kit, the device control module and
// the two timers of that module (broker registration and the time-out sweep).
#include <memory>
#include <optional>

#include "common/frame/program.h"
#include "common/log/quorvel_logger.h"
#include "common/log/screen_lines.h"
#include "common/manager/broker_kit.h"
#include "keyboard/control/device_control.h"
#include "keyboard/settings.h"
#include "keyboard/terminal/terminal_keyboard.h"
#include "platform/loop/main_loop.h"

namespace quorvel::keyboard {

inline constexpr int kDefaultConsolePort = 18104;
inline constexpr platform::Milliseconds kFirstRegistration{1500};
inline constexpr platform::Milliseconds kRegistrationInterval{10000};
inline constexpr platform::Milliseconds kRegistrationRetry{3000};
inline constexpr platform::Milliseconds kSweepInterval{5000};

class StavrikProgram final : public common::Program {
 public:
  explicit StavrikProgram(const common::ProgramContext& context);
  ~StavrikProgram() override;

  common::ScreenLines& Screen() override { return screen_lines_; }
  void Log(const std::string& line) override;
  void Start() override;
  std::vector<common::ShutdownStep> ShutdownSteps() override;
  void PublishStatus(platform::Console& console) override;
  std::vector<platform::ConsoleCommand> ConsoleCommands() override;
  // The settings page: the broker connection, the levels, the time-outs and "Replicado".
  void ConfigureConsole(platform::Console& console) override;

  TDMControleDispositivo& Control() { return *dm_; }

 private:
  void RegistrationTick();
  void SweepTick();
  ValoresJanela CarregarInterface();
  void AplicarConfiguracao(const ValoresJanela& valores);

  common::ProgramContext context_;
  platform::MainLoop& loop_;
  platform::Clock& clock_;
  common::ScreenLines screen_lines_;
  common::TQuorvelLogger log_;
  common::TQuorvelLogger log_processar_;  // kept at the main log's level
  StavrikSettings settings_;
  std::unique_ptr<common::BrokerKit> broker_kit_;
  std::unique_ptr<TDMControleDispositivo> dm_;
  std::unique_ptr<TerminalKeyboard> terminal_;
  platform::Timer& tmr_registrar_;
  platform::Timer& tmr_timeout_;
  platform::SystemTime started_at_;
  std::atomic<bool> stopping_{false};
};

common::ProgramDefinition StavrikDefinition();

}  // namespace quorvel::keyboard
