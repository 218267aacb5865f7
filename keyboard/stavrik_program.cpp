/*
 * Runs the keyboard server as a program of the common frame. Construction sets up the logs, the
 * timers and the loop's error handler; Start then reads the settings and builds the broker kit,
 * the device control module and the terminal services, in that order because each needs the one
 * before. From then on two timers drive the work on the main loop, one bringing the broker up and
 * asking for server data, the other sweeping time-outs. The console reads and changes the settings
 * through the same loop, and stopping_ keeps the timers from being armed again once shutdown has
 * begun.
 */
#include "keyboard/stavrik_program.h"

#include <fmt/format.h>

#include "common/config/common_functions.h"
#include "common/manager/message_body.h"
#include "keyboard/bytes/byte_utils.h"
#include "keyboard/requests/dispatcher.h"
#include "keyboard/tools/test_tools.h"
#include "platform/clock/date_time.h"
#include "platform/crash/crash_settings.h"
#include "platform/ini/ini_file.h"

namespace quorvel::keyboard {

namespace {

// The year is cut to its last two digits, so 5 March 2024 at 07:08:09 reads 05.03.24 07:08:09.
std::string DateText(platform::SystemTime t) {
  const auto p = platform::LocalParts(t);
  return fmt::format("{:02}.{:02}.{:02} {:02}:{:02}:{:02}", p.day, p.month, p.year % 100, p.hour,
                     p.minute, p.second);
}

}  // namespace

StavrikProgram::StavrikProgram(const common::ProgramContext& context)
    : context_(context),
      loop_(context.loop),
      clock_(context.clock),
      log_(context.clock),
      log_processar_(context.clock),
      tmr_registrar_(context.loop.CreateTimer(kFirstRegistration, [this] { RegistrationTick(); })),
      tmr_timeout_(context.loop.CreateTimer(kSweepInterval, [this] { SweepTick(); })),
      started_at_(context.clock.Now()) {
  // Both logs begin at stError and take the configured level only in Start, once the settings have
  // been read.
  log_.SetPrefixo("logDMPrincipal_");
  log_.SetDiretorio("Logs/Velmira/Teclado");
  log_.SetLogLevel(common::TLogLevel::stError);
  log_.SetMaximoDias(60);
  log_.SetMultiThread(true);
  log_.SetMaximoLinhasTela(1000);
  log_processar_.SetPrefixo("LogProcessar_");
  log_processar_.SetDiretorio("Logs/Velmira/Teclado");
  log_processar_.SetLogLevel(common::TLogLevel::stError);
  log_processar_.SetMaximoDias(60);
  log_processar_.SetMultiThread(true);
  log_processar_.SetMaximoLinhasTela(1000);
  // The handler captures this and writes to log_, so the destructor has to clear it before the
  // members go.
  loop_.SetErrorHandler(
      [this](const std::exception* e) { AdicionarErroCriticoProcedimento(log_, e); });
}

// The timers go off first because their callbacks use dm_. After an ordinary shutdown Finalizar
// has already run in the first shutdown step, so it has to tolerate this second call.
StavrikProgram::~StavrikProgram() {
  tmr_registrar_.SetEnabled(false);
  tmr_timeout_.SetEnabled(false);
  if (dm_) dm_->Finalizar();
  loop_.SetErrorHandler({});
}

void StavrikProgram::Log(const std::string& line) {
  log_.Adicionar(line, true, common::TLogLevel::stError);
}

// Builds what the constructor leaves empty. An exception on the way leaves the later pointers
// null, which is why the shutdown, status and console methods test dm_ and broker_kit_ before
// using them.
void StavrikProgram::Start() {
  log_.SetStringsTela(&screen_lines_);
  log_.InicioProcedimento("Configurando servidor do Dispositivo", false);
  platform::IniFile ini(context_.folder / (context_.name + ".dat"));
  settings_ = LerConfiguracoes(ini, context_.name, [this](const std::string& warning) {
    log_.Adicionar(warning, true, common::TLogLevel::stWarning);
  });
  platform::ConfigurarEurekaLog(
      ini,
      platform::CrashReportTarget{context_.folder / "Logs" / "Velmira" / "Teclado", context_.name,
                                  common::GetBuildInfo()},
      clock_, [this](const std::string& notice) { Log(notice); });
  log_.TerminoProcedimento(false);
  log_.SetLogLevel(NivelDeTexto(settings_.LogLevel));
  log_processar_.SetLogLevel(log_.LogLevel());
  broker_kit_ = std::make_unique<common::BrokerKit>(clock_, settings_.broker.options, "Logs",
                                                    settings_.broker.log_level);
  // The module gets a function that posts to the main loop, so tasks it hands over run between the
  // timer ticks and not beside them.
  dm_ = std::make_unique<TDMControleDispositivo>(
      clock_, broker_kit_->Manager(), log_, settings_.control,
      [this](std::function<void()> task) { loop_.Post(std::move(task)); });
  // terminal_ keeps references to the broker manager, the log and dm_; being declared after them,
  // it is destroyed first.
  terminal_ = std::make_unique<TerminalKeyboard>(clock_, broker_kit_->Manager(), log_, *dm_,
                                                 settings_);
  log_.Adicionar(std::string(51, '-'), true, common::TLogLevel::stError);
  log_.Adicionar(fmt::format("Servidor Iniciado em {}", DateText(started_at_)), true,
                 common::TLogLevel::stError);
  // Armed last, since the ticks use dm_ and broker_kit_ without testing for null.
  tmr_timeout_.SetEnabled(true);
  tmr_registrar_.SetEnabled(true);
}

// Each pass looks at the broker's state: down, it starts it; up, it asks the other servers for
// data; while a start is in progress, it does neither. For example, the tick 1.5 s after Start
// launches the broker, and if that is running 10 s later, the next tick sends the requests.
void StavrikProgram::RegistrationTick() {
  tmr_registrar_.SetEnabled(false);
  if (stopping_) return;
  bool failed = false;
  try {
    auto& manager = broker_kit_->Manager();
    // Read before the start below, so a broker launched in this pass gets no requests until a
    // later one.
    const bool running = manager.GerenciamentoIniciado();
    if (!running && !broker_kit_->Starting()) {
      log_.Adicionar("Iniciando gerenciamento ActiveMQ", true, common::TLogLevel::stError);
      common::BrokerStartPass pass;
      pass.processing = TProcessarSolicitacoesTeclado::Classe(*dm_, terminal_.get());
      pass.connection = settings_.broker.connection;
      pass.failure_log = &log_;
      pass.failure_place = "Iniciar comunicação com o ActiveMQ";
      pass.report = [this](const std::string& line) {
        log_.Adicionar(line, true, common::TLogLevel::stError);
      };
      pass.report_text = [](bool started) {
        return fmt::format("Gerenciamento de ActiveMQ {}", started ? "OK" : "FALHOU");
      };
      broker_kit_->Start(std::move(pass));
    }
    if (running) {
      // The time table is asked for on each pass with a running broker, the ignored list only
      // until it has been received.
      dm_->PedirHorarioGMT();
      if (!dm_->ListaIgnoradosRecebida())
        manager.EnviarMensagemServidores("", "Tarnwell", "SolicitarListaIgnorados", "");
    }
  } catch (const std::exception& e) {
    failed = true;
    log_.AdicionarErroCritico(e, "Iniciar comunicação com o ActiveMQ", true);
  }
  // Only an exception caught above shortens the wait to 3 s; other passes wait 10 s, even while
  // the broker is still starting.
  tmr_registrar_.SetInterval(failed ? kRegistrationRetry : kRegistrationInterval);
  // Shutdown may have begun during this pass, so the flag is tested again before arming.
  if (!stopping_) tmr_registrar_.SetEnabled(true);
}

// Off during the work and armed again afterwards, like the registration timer; the catch keeps a
// failed sweep from leaving it off for good.
void StavrikProgram::SweepTick() {
  tmr_timeout_.SetEnabled(false);
  try {
    dm_->VerificarTimeOut();
  } catch (const std::exception& e) {
    log_.AdicionarErroCritico(e, "tmrVerificarTimeOut", false);
  }
  if (!stopping_) tmr_timeout_.SetEnabled(true);
}

// The control module ends before the broker because its last reports still need a running one. The
// wait for the queue is at most 100 sleeps of 50 ms, so messages that do not drain delay the
// shutdown by about 5 s.
std::vector<common::ShutdownStep> StavrikProgram::ShutdownSteps() {
  return {
      {"TDMPrincipal",
       [this] {
         // Set before the loop is asked to act: a tick running at this moment either sees the flag
         // or arms its timer before the loop gets to switch both off.
         stopping_ = true;
         loop_.RunAndWait([this] {
           tmr_registrar_.SetEnabled(false);
           tmr_timeout_.SetEnabled(false);
         });
         // Off the main loop: the threads' end notices are posted to it.
         if (dm_) dm_->Finalizar();
         // The commands' final reports go out before the broker stops (what is still queued
         // after the wait goes to the spool file).
         if (broker_kit_ && broker_kit_->Manager().GerenciamentoIniciado())
           for (int i = 0; i < 100 && broker_kit_->Manager().QueuedMessages() > 0; ++i)
             clock_.SleepFor(platform::Milliseconds(50));
       }},
      {"Gerenciamento ActiveMQ",
       [this] {
         if (broker_kit_) broker_kit_->Stop();
       }},
  };
}

void StavrikProgram::PublishStatus(platform::Console& console) {
  console.SetStatus("Conectado desde", DateText(started_at_));
  // Until Start has built both objects, only the start time is published.
  if (!dm_ || !broker_kit_) return;
  console.SetStatus("Tópico de Leitura", "TecladoVelmira");
  console.SetStatus("Identificador Único Servidor", settings_.control.Identificador);
  console.SetStatus("ActiveMQ",
                    broker_kit_->Manager().GerenciamentoIniciado() ? "conectado" : "desconectado");
  console.SetStatus("Replicado", settings_.control.Replicado ? "Sim" : "Não");
  const auto threads = dm_->ThreadsResumo();
  // The count comes first and then one entry per thread, so two running commands read "2; first;
  // second".
  std::string text = std::to_string(threads.size());
  for (const std::string& line : threads) text += "; " + line;
  console.SetStatus("Comandos em execução", text);
  const auto table = dm_->TabelaGMT();
  console.SetStatus("Lista de Horário de Verão", table ? table->Resumo() : "não carregada");
  console.SetStatus("Lista de Ignorados",
                    dm_->ListaIgnoradosRecebida() ? "recebida" : "aguardando");
}

std::vector<platform::ConsoleCommand> StavrikProgram::ConsoleCommands() {
  std::vector<platform::ConsoleCommand> commands{
      {"atualizar-gmt", "Atualizar (Forçar Atualização da Lista)", false,
       [this](const std::string&) -> std::string {
         if (!dm_) return "Servidor ainda não iniciado";
         loop_.Post([this] { dm_->ForcarRecargaGMT(); });
         return "Lista de horário GMT será recarregada";
       }}};
  // The tools get a function instead of a pointer, so commands made before Start still find the
  // broker once it exists.
  for (auto& tool : ComandosTeste(
           [this]() -> common::BrokerLink* {
             return broker_kit_ ? &broker_kit_->Manager() : nullptr;
           },
           log_, context_.folder))
    commands.push_back(std::move(tool));
  return commands;
}

void StavrikProgram::ConfigureConsole(platform::Console& console) {
  // Loading and applying both run on the main loop and so cannot overlap each other; the captures
  // by reference stay valid because RunAndWait returns after the work is done.
  console.AddSettingsGroup(GrupoConfiguracoes(
      context_.folder / (context_.name + ".dat"),
      [this] {
        ValoresJanela v;
        loop_.RunAndWait([&] { v = CarregarInterface(); });
        return v;
      },
      [this](const ValoresJanela& v) { loop_.RunAndWait([&] { AplicarConfiguracao(v); }); }));
}

ValoresJanela StavrikProgram::CarregarInterface() {
  ValoresJanela v;
  v.IP = settings_.broker.connection.Ip;
  v.Porta = settings_.broker.connection.Porta;
  v.Identificador = settings_.broker.connection.IdentificadorDestinatario;
  v.NivelBroker = settings_.broker.log_level;
  v.Nivel = log_.LogLevel();
  const DeviceControlSettings control = dm_ ? dm_->Settings() : settings_.control;
  // Milliseconds become whole minutes with the remainder cut off: 150000 ms shows as 2, and
  // applying the page unchanged then stores 2 minutes.
  v.TimeOutTWL = static_cast<int>(control.TimeOutDB.count() / 60000);
  v.TimeOutTunel = static_cast<int>(control.TimeOut.count() / 60000);
  v.TempoConsulta = control.TempoConsulta;
  v.Replicado = control.Replicado;
  return v;
}

// Starts from a copy of the current control settings, so that fields the page does not show keep
// their values, and then brings settings_, dm_, both logs and the broker manager in line with the
// page.
void StavrikProgram::AplicarConfiguracao(const ValoresJanela& v) {
  DeviceControlSettings control = dm_ ? dm_->Settings() : settings_.control;
  control.TimeOut = std::chrono::minutes(v.TimeOutTunel);
  control.TimeOutDB = std::chrono::minutes(v.TimeOutTWL);
  control.Replicado = v.Replicado;
  // The page has one identifier, which serves the control module here and the broker connection
  // further down.
  control.Identificador = v.Identificador;
  control.TempoConsulta = v.TempoConsulta;
  control.NivelDispositivo = v.Nivel;  // [Log] Level is written with it
  settings_.control = control;
  settings_.Replicado = v.Replicado;
  settings_.TempoConsulta = v.TempoConsulta;
  if (dm_) dm_->SetSettings(control);
  log_.SetLogLevel(v.Nivel);
  log_processar_.SetLogLevel(v.Nivel);
  settings_.broker.connection.Ip = v.IP;
  settings_.broker.connection.Porta = v.Porta;
  settings_.broker.connection.IdentificadorDestinatario = v.Identificador;
  settings_.broker.log_level = v.NivelBroker;
  log_.AdicionarFmt(true, common::TLogLevel::stError,
                    "Configurações aplicadas: ActiveMQ {}:{} [{}], TimeOut TWL {} min, TimeOut "
                    "Tunel {} min, Replicado {}",
                    v.IP, v.Porta, v.Identificador, v.TimeOutTWL, v.TimeOutTunel,
                    v.Replicado ? "Sim" : "Não");
  if (broker_kit_)
    broker_kit_->Manager().AplicarAlteracaoGerenteComunicacao(settings_.broker.connection,
                                                              v.NivelBroker);
}

common::ProgramDefinition StavrikDefinition() {
  common::ProgramDefinition definition;
  definition.title = fmt::format("GPS_VelmiraKBD - Versão {}", common::GetBuildInfo());
  definition.contract_key = "keyboard";
  definition.default_console_port = kDefaultConsolePort;
  definition.unit.name = "stavrik";
  definition.unit.description = "Dornamix - Servidor Teclado Velmira";
  // In systemd, After only orders the start and Wants only pulls units in, so the network and the
  // broker have to stand in both lists.
  definition.unit.after = {"network-online.target", "activemq.service"};
  definition.unit.wants = {"network-online.target", "activemq.service"};
  definition.create = [](const common::ProgramContext& context) {
    return std::make_unique<StavrikProgram>(context);
  };
  return definition;
}

}  // namespace quorvel::keyboard
