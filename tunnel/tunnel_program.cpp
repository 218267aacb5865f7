#include "tunnel/tunnel_program.h"

#include <fmt/format.h>

#include "common/broker/broker_settings.h"
#include "platform/clock/date_time.h"
#include "platform/ini/ini_file.h"
#include "platform/process/program_path.h"
#include "platform/service/terminal_echo.h"

namespace quorvel::tunnel {

TunnelProgram::TunnelProgram(platform::Clock& clock)
    : clock_(clock), stl_principal_(clock), logs_(stl_principal_, clock) {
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
  BrokerSideOptions broker;
  broker.Identificador = settings.broker.Identificador;
  broker.IP = settings.broker.IP;
  broker.Porta = settings.broker.Porta;
  broker.NivelLog = settings.broker.NivelLog;
  broker.broker_options = common::ReadBrokerOptions(ini);
  broker.logs_folder = stl_principal_.Diretorio();
  broker.buffer_folder = platform::ProgramFolder() / "buffer";
  broker.string_comandos_buffer = [this] { return context_->Settings()->StringComandosBuffer; };
  broker.delay_buffer = [this] { return context_->Settings()->DelayBuffer; };
  broker_ = std::make_unique<BrokerSide>(clock_, logs_, stl_principal_, std::move(broker));
  context_ = std::make_unique<TunnelContext>(logs_, broker_->Relay(), *device_logs_, clock_,
                                             settings.tunnel);
  broker_->Attach(context_->registry);
  server_ = std::make_unique<TunnelServer>(*context_);
  const auto port = static_cast<uint16_t>(settings.tunnel.Port);
  ActivateServer(port);  // devices are served at once; the broker comes up on the timer
  activation_ = std::jthread([this, port](std::stop_token stop) {
    auto intervalo = std::chrono::milliseconds(1500);
    std::unique_lock lock(activation_mutex_);
    while (!stop.stop_requested()) {
      clock_.WaitFor(activation_cv_, lock, intervalo, [&] { return stop.stop_requested(); });
      if (stop.stop_requested()) return;
      lock.unlock();
      intervalo = StartupPass(port, stop) ? std::chrono::milliseconds(10000)
                                          : std::chrono::milliseconds(3000);
      lock.lock();
    }
  });
}

bool TunnelProgram::StartupPass(uint16_t port, std::stop_token stop) {
  // Devices first: a broker that is slow to come up does not keep them waiting.
  bool ok = server_->Active() || ActivateServer(port);
  try {
    if (!broker_->ActivateBroker()) ok = false;
  } catch (const std::exception& e) {
    stl_principal_.AdicionarErroCritico(e, "AtivarTimer.Ativando ActiveMQ", true);
    ok = false;
  }
  return ok;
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
  broker_->Stop();
}

}  // namespace quorvel::tunnel
