#include "tunnel/tunnel_program.h"

#include <fmt/format.h>

#include "platform/clock/date_time.h"
#include "platform/ini/ini_file.h"
#include "platform/process/program_path.h"
#include "platform/service/terminal_echo.h"

namespace quorvel::tunnel {

TunnelProgram::TunnelProgram(platform::Clock& clock)
    : clock_(clock), stl_principal_(clock), logs_(stl_principal_, clock), sink_(logs_) {
  stl_principal_.SetPrefixo("log_");
  stl_principal_.SetDiretorio("Logs");
  stl_principal_.SetMaximoDias(60);
  stl_principal_.SetMultiThread(true);
  stl_principal_.SetMaximoLinhasTela(1000);
  stl_principal_.SetLogLevel(common::TLogLevel::stDebug);
}

TunnelProgram::~TunnelProgram() { Stop(); }

void TunnelProgram::Start(platform::RunMode mode) {
  if (mode == platform::RunMode::kWindow) {
    screen_lines_.SetCallback(platform::TerminalEcho());
    stl_principal_.SetStringsTela(&screen_lines_);
    common::TQuorvelLogger::SetMainThread(std::this_thread::get_id());
  }
  const auto now = platform::LocalParts(clock_.Now());
  stl_principal_.Adicionar(std::string(51, '-'), true);
  stl_principal_.Adicionar(fmt::format("Servidor Iniciado em {:02}/{:02}/{:02} {:02}:{:02}",
                                       now.day, now.month, now.year % 100, now.hour, now.minute),
                           true);
  stl_principal_.Adicionar(std::string(51, '-'), true);

  platform::IniFile ini(platform::ProgramFolder() / (platform::ProgramName() + ".dat"));
  ProgramSettings settings;
  try {
    settings = LeConfiguracoes(ini, platform::ProgramName(), stl_principal_.LogLevel(), clock_,
                               [this](const std::string& line) {
                                 stl_principal_.Adicionar(line, true, common::TLogLevel::stError);
                               });
  } catch (const std::exception& e) {
    stl_principal_.AdicionarErroCritico(e, "LeConfiguracoes", true);
    throw;
  }
  stl_principal_.SetLogLevel(settings.main_level);

  device_logs_ = std::make_unique<DeviceLogFiles>(
      platform::ProgramFolder() / stl_principal_.Diretorio(), clock_, logs_);
  context_ = std::make_unique<TunnelContext>(logs_, sink_, *device_logs_, clock_, settings.tunnel);
  server_ = std::make_unique<TunnelServer>(*context_);
  const auto port = static_cast<uint16_t>(settings.tunnel.Port);
  if (ActivateServer(port)) return;
  activation_ = std::jthread([this, port](std::stop_token stop) {
    std::unique_lock lock(activation_mutex_);
    while (!stop.stop_requested()) {
      clock_.WaitFor(activation_cv_, lock, std::chrono::milliseconds(3000),
                     [&] { return stop.stop_requested(); });
      if (stop.stop_requested()) return;
      lock.unlock();
      const bool active = ActivateServer(port);
      lock.lock();
      if (active) return;
    }
  });
}

bool TunnelProgram::ActivateServer(uint16_t port) {
  try {
    stl_principal_.Adicionar("Ativando tcpsAVL", true);
    server_->Start("0.0.0.0", port);
    stl_principal_.Adicionar(fmt::format("tcpsAVL ativo na porta {}", server_->Port()), true,
                             common::TLogLevel::stError);
    return true;
  } catch (const std::exception& e) {
    stl_principal_.AdicionarErroCritico(e, "AtivarTimer.Ativando tcpsAVL", true);
    return false;
  }
}

uint16_t TunnelProgram::Port() const { return server_ ? server_->Port() : 0; }

void TunnelProgram::Stop() {
  if (activation_.joinable()) {
    {
      std::lock_guard lock(activation_mutex_);
      activation_.request_stop();
    }
    activation_cv_.notify_all();
    activation_.join();
  }
  if (!server_) return;
  const std::string marks = "<><><><><><><><><><><><><><><><><><><><><><><><><><><><><><><><><><>";
  stl_principal_.Adicionar(marks, true);
  stl_principal_.Adicionar("<>             Tunel Encerrado por pedido do usuario              <>",
                           true);
  stl_principal_.Adicionar(marks, true);
  context_->fechando = true;
  server_->Stop();
  server_.reset();
}

}  // namespace quorvel::tunnel
