/*
 * Builds the tunnel's parts in dependency order, keeps the device server and the broker up, and
 * takes them down again. The constructor only sets up the main log; Start reads the settings,
 * makes the broker side, the context, the replicas and the server, then starts a timer whose
 * passes retry what is not up yet. Later parts hold references to earlier ones, so the order in
 * Start matters, and Stop ends the server before the broker side. The console callbacks test for
 * parts that do not exist yet.
 */
#include "tunnel/tunnel_program.h"

#include <sys/resource.h>

#include <fmt/format.h>

#include "common/broker/broker_settings.h"
#include "common/config/common_functions.h"
#include "platform/clock/date_time.h"
#include "platform/ini/ini_file.h"
#include "platform/process/program_path.h"

namespace quorvel::tunnel {

namespace {

using Outcome = platform::SupervisorTimer::Outcome;

// First tick, tick after a good pass, tick after a failed one.
constexpr platform::SupervisorTicks kActivationTicks{
    platform::Milliseconds(1500), platform::Milliseconds(10000), platform::Milliseconds(3000)};

}  // namespace

// No part exists until Start, which is why the second timer callback tests context_ before it
// reads fechando. The callbacks capture this; activation_ is the last member, so it is destroyed
// before anything they use.
TunnelProgram::TunnelProgram(platform::MainLoop& loop, platform::Clock& clock,
                             std::function<void()> request_stop)
    : loop_(loop),
      clock_(clock),
      request_stop_(std::move(request_stop)),
      stl_principal_(clock),
      logs_(stl_principal_, clock),
      monitor_(clock),
      traffic_logs_(logs_, monitor_),
      activation_(
          loop, kActivationTicks, [this] { return StartupPass(); },
          [this] { return context_ && context_->fechando.load(); }) {
  stl_principal_.SetPrefixo("log_");
  stl_principal_.SetDiretorio("Logs");
  stl_principal_.SetMaximoDias(60);
  stl_principal_.SetMultiThread(true);
  stl_principal_.SetMaximoLinhasTela(1000);
  stl_principal_.SetLogLevel(common::TLogLevel::stDebug);
  loop_.SetErrorHandler([this](const std::exception* e) {
    stl_principal_.AdicionarErroCritico(e, "ApplicationEvents", true);
  });
}

TunnelProgram::~TunnelProgram() {
  // Stop runs while the error handler is still set, so an error on the loop during the shutdown
  // can still reach the log. The handler captures this and must not outlive the object.
  Stop();
  loop_.SetErrorHandler({});
}

void TunnelProgram::Log(const std::string& line) {
  stl_principal_.Adicionar(line, true, common::TLogLevel::stError);
}

void TunnelProgram::Start() {
  // One socket per device and two log files per device that logs: the soft open-file limit
  // (1,024 for a service by default) goes up to the hard one.
  if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    // The result is ignored: if the limit cannot be raised, the program goes on with the soft one.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  stl_principal_.SetStringsTela(&screen_lines_);
  const auto now = platform::LocalParts(clock_.Now());
  connected_since_ = fmt::format("{:02}/{:02}/{:04} {:02}:{:02}:{:02}", now.day, now.month, now.year, now.hour,
                                 now.minute, now.second);
  stl_principal_.Adicionar(std::string(51, '-'), true);
  stl_principal_.Adicionar(fmt::format("Servidor Iniciado em {:02}/{:02}/{:02} {:02}:{:02}",
                                       now.day, now.month, now.year % 100, now.hour, now.minute),
                           true);
  stl_principal_.Adicionar(std::string(51, '-'), true);

  // A program named gastrow reads gastrow.dat in its own folder; ConfigureConsole builds the same
  // path for the window.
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
  // Both callbacks read the context at each call, so settings taken from the window apply without
  // a restart. context_ is made after the broker side, so neither may be called before that.
  broker.string_comandos_buffer = [this] { return context_->Settings()->StringComandosBuffer; };
  broker.delay_buffer = [this] { return context_->Settings()->DelayBuffer; };
  // Unlike the two callbacks above, these limits are copied once. With the defaults, reading
  // pauses above 50,000 waiting messages and resumes below 25,000; the gap keeps it from switching
  // on and off around a single value.
  broker.relay.pause_reading_above = static_cast<std::size_t>(settings.tunnel.ReadPauseAbove);
  broker.relay.resume_reading_below = static_cast<std::size_t>(settings.tunnel.ReadResumeBelow);
  broker_ = std::make_unique<BrokerSide>(clock_, logs_, stl_principal_, std::move(broker));
  broker_->Buffer().SetTela([this](const std::string& device, const std::string& text) {
    monitor_.AdicionarLogTela(device, text);
  });
  // The context needs the relay and the broker side needs the context's registry, so the broker
  // side is built first and attached afterwards.
  context_ = std::make_unique<TunnelContext>(traffic_logs_, broker_->Relay(), *device_logs_, clock_,
                                             settings.tunnel);
  broker_->Attach(context_->registry);
  StartReplication(settings, ini.FileName());
  server_ = std::make_unique<TunnelServer>(*context_);
  port_ = static_cast<uint16_t>(settings.tunnel.Port);
  ActivateServer(port_);  // devices are served at once; the broker comes up on the timer
  activation_.Start();
}

// Each object here works on the one before it: replication on the broker manager, the editor on
// replication, the keeper on the editor. The broker side must therefore exist before this call.
void TunnelProgram::StartReplication(const ProgramSettings& settings,
                                     const std::filesystem::path& settings_file) {
  ReplicationOptions options;
  options.Sender = settings.broker.Identificador;
  options.log_folder = std::filesystem::path(stl_principal_.Diretorio()) / "ActiveMQ" /
                       "Replicacao" / "Escritor" / settings.broker.Identificador;
  options.level = [level = settings.broker.NivelLog] { return level; };
  options.development = common::AmbienteDesenvolvimentoAtivo();
  replication_ = std::make_unique<TunnelReplication>(broker_->Manager(), clock_, options);
  replica_editor_ = std::make_unique<ReplicaEditor>(
      *replication_, settings_file,
      [broker = settings.broker] { return ReplicaEditor::MainBroker{broker.IP, broker.Porta}; },
      [this](const std::string& line) {
        stl_principal_.Adicionar(line, true, common::TLogLevel::stError);
      },
      "127.0.0.1");
  replica_editor_->Load(ReadReplicaServers(platform::IniFile(settings_file)));
  replica_keeper_ = std::make_unique<ReplicaKeeper>(*replica_editor_);
  // Published last: the console's thread sees null until the editor is loaded and the keeper made,
  // and a non-null value also means that replication_ is set.
  console_replicas_ = replica_editor_.get();
}

// Both halves are tried in each pass, so a failed listen does not hold back the broker. With the
// server listening and the broker not up, the pass returns kFailed and the next comes after 3,000
// ms; with both up, after 10,000 ms. Active() is tested first because the server's Start needs an
// acceptor that is not open yet.
Outcome TunnelProgram::StartupPass() {
  // Devices first: a broker that is slow to come up does not keep them waiting.
  bool ok = server_->Active() || ActivateServer(port_);
  try {
    // The start runs in the background: a pass that finds it under way or failed comes again
    // after the short tick.
    if (!broker_->ActivateBroker()) ok = false;
  } catch (const std::exception& e) {
    stl_principal_.AdicionarErroCritico(e, "AtivarTimer.Ativando ActiveMQ", true);
    ok = false;
  }
  if (replica_keeper_) replica_keeper_->Poke();
  return ok ? Outcome::kGood : Outcome::kFailed;
}

// Turns a failed listen into a log entry and false, so it ends neither Start nor a timer pass. The
// logged port is read back from the server, so it is the one really bound.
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
  // No pass runs once this returns; a broker start under way is given up by the broker side.
  loop_.RunAndWait([this] { activation_.Stop(); });
  // Lets Stop be called twice, as when the destructor follows the shutdown step, and covers a
  // Start that threw before the server was made.
  if (!server_) return;
  const std::string marks = "<><><><><><><><><><><><><><><><><><><><><><><><><><><><><><><><><><>";
  // At error level: the main log runs at stError unless set otherwise, and these lines are
  // always in it.
  stl_principal_.Adicionar(marks, true, common::TLogLevel::stError);
  stl_principal_.Adicionar("<>             Tunel Encerrado por pedido do usuario              <>",
                           true, common::TLogLevel::stError);
  stl_principal_.Adicionar(marks, true, common::TLogLevel::stError);
  // Set before the server stops, so that a connection accepted from now on is closed at once.
  context_->fechando = true;
  replica_keeper_.reset();
  // The server goes before the broker side because the closing connections still leave notices for
  // the servers. context_ and broker_ stay allocated, so the status and window callbacks can still
  // read them.
  server_->Stop();
  server_.reset();
  broker_->Stop();
  stl_principal_.Flush();
}

std::vector<common::ShutdownStep> TunnelProgram::ShutdownSteps() {
  // On the main loop, as the stop button ran: its lines reach the screen.
  return {{"tcpsAVL", [this] { loop_.RunAndWait([this] { Stop(); }); }}};
}

void TunnelProgram::PublishStatus(platform::Console& console) {
  const bool manager = broker_ && broker_->Manager().GerenciamentoIniciado();
  console.SetStatus("Gerenciamento ActiveMQ", manager ? "Ok" : "Falhou");
  console.SetStatus("tcpsAVL",
                    server_ && server_->Active() ? fmt::format("Porta {}", Port()) : "Inativo");
  console.SetStatus("Dispositivos conectados",
                    std::to_string(context_ ? context_->registry.Count() : 0));
  TunnelStatus status;
  status.connected_since = connected_since_;
  if (context_) {
    status.accepted = context_->registry.TotalAceitas();
    status.online = context_->registry.Count();
  }
  status.info = manager ? "" : "Ativando ActiveMQ";
  if (broker_) {
    status.workers = static_cast<int>(broker_->TotalComandosTunel());
    status.waiting = broker_->Relay().TotalEnviosFila();
    status.sending = broker_->Relay().TotalEnviosPendentes();
  }
  PublishTunnelStatus(console, status);
  if (replica_editor_) {
    // replication_ can be dereferenced because it is made before the editor. A keeper status that
    // is not empty is set after the editor's text, under the same name.
    console.SetStatus("Replicação", ReplicaStatusText(*replica_editor_, *replication_));
    const std::string keeper = replica_keeper_ ? replica_keeper_->LastStatus() : std::string();
    if (!keeper.empty()) console.SetStatus("Replicação", keeper);
  }
}

std::vector<platform::ConsoleCommand> TunnelProgram::ConsoleCommands() {
  return ReplicaCommands([this] { return console_replicas_.load(); });
}

void TunnelProgram::ConfigureConsole(platform::Console& console) {
  TunnelWindowServices services;
  services.ini_file = platform::ProgramFolder() / (platform::ProgramName() + ".dat");
  services.serials = [this] {
    return context_ ? context_->registry.getListaConexao() : std::vector<std::string>{};
  };
  services.disconnect = [this](const std::string& serial) {
    return context_ && DisconnectByHand(context_->registry, serial, [this](const std::string& line) {
             stl_principal_.Adicionar(line, true, common::TLogLevel::stDebug);
           });
  };
  services.debug_log = [this](const std::string& line) {
    stl_principal_.Adicionar(line, true, common::TLogLevel::stDebug);
  };
  // Before the context exists the window gets the default settings, and settings it hands back are
  // dropped.
  services.settings = [this] { return context_ ? *context_->Settings() : TunnelSettings{}; };
  services.take_settings = [this](const TunnelSettings& settings) {
    if (context_) context_->SetSettings(settings);
  };
  if (request_stop_) services.stop = request_stop_;
  services.import_buffer = [this] {
    if (broker_) broker_->RequestBufferReplay();
  };
  DeclareTunnelWindow(console, monitor_, std::move(services));
  DeclareReplicaPage(
      console, [this] { return console_replicas_.load(); },
      [this]() -> TunnelReplication* {
        return console_replicas_.load() ? replication_.get() : nullptr;
      });
}

common::ProgramDefinition TunnelDefinition() {
  common::ProgramDefinition definition;
  definition.title = fmt::format("Tunel - Versão {}", common::GetBuildInfo());
  definition.contract_key = "tunnel";
  definition.default_console_port = kDefaultConsolePort;
  definition.unit.name = "gastrow";
  definition.unit.description = "Dornamix - Servidor Tunel Velmira";
  definition.unit.after = {"network-online.target", "activemq.service"};
  // Wanted, not required: systemd starts the tunnel even if the broker's unit fails, and the
  // start-up timer keeps trying the broker.
  definition.unit.wants = {"network-online.target", "activemq.service"};
  // The default port 739 is below 1024, so a service without root needs CAP_NET_BIND_SERVICE to
  // listen on it; the bounding set keeps out the other capabilities. LimitNOFILE sets the soft and
  // hard limits alike, so under this unit Start has nothing to raise.
  definition.unit.service_lines = {"AmbientCapabilities=CAP_NET_BIND_SERVICE",
                                   "CapabilityBoundingSet=CAP_NET_BIND_SERVICE",
                                   "LimitNOFILE=262144"};
  definition.unit.umask = "0077";  // the settings file holds the device-login password
  definition.create = [](const common::ProgramContext& context) {
    return std::make_unique<TunnelProgram>(context.loop, context.clock, context.request_stop);
  };
  return definition;
}

}  // namespace quorvel::tunnel
