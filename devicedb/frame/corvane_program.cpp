/*
 * Assembles the server process: it joins the broker kit, the main data module, the request
 * dispatcher services and the console window, and tells the data module how to make each kind of
 * worker. The worker factories are built while the program object is still under construction, so
 * they keep a pointer to it and look up other workers through the data module at the moment of
 * use. Work passed between workers therefore reaches the instance running at that time, and a
 * hand-over that finds none answers false where the service has a result. Window actions that
 * change the data module's settings are run on the main loop. Shutdown goes from the monitor timer
 * to the data module and then to the broker kit.
 */
#include "devicedb/frame/corvane_program.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "common/frame/program_parts.h"
#include "common/manager/broker_kit.h"
#include "devicedb/console/corvane_window.h"
#include "platform/clock/date_time.h"
#include "common/manager/request_forms.h"
#include "devicedb/frame/settings.h"
#include "devicedb/commands/processar_envio_comandos.h"
#include "devicedb/frame/dm_principal.h"
#include "devicedb/processors/accessory_processors.h"
#include "devicedb/processors/ignition_processor.h"
#include "devicedb/processors/location_processors.h"
#include "devicedb/processors/macro_download.h"
#include "devicedb/processors/macro_processor.h"
#include "devicedb/processors/mifare_processor.h"
#include "devicedb/processors/operation_assignment.h"
#include "devicedb/processors/query_macro_processor.h"
#include "devicedb/processors/statistics_processor.h"
#include "devicedb/requests/cmd_dbc_sender.h"
#include "devicedb/requests/dispatcher.h"
#include "devicedb/requests/server_requests.h"
#include "devicedb/writers/messages_writer.h"
#include "devicedb/writers/positions_writer.h"
#include "devicedb/writers/processar_alarmes_v1.h"
#include "devicedb/writers/processar_alarmes_v2.h"
#include "platform/ini/ini_file.h"

namespace quorvel::devicedb {

namespace {

// The window's actions over the data module and the broker kit, each on the main loop as the
// window's handlers ran.
class MainWindowActions final : public CorvaneWindowActions {
 public:
  MainWindowActions(platform::MainLoop& loop, TdmPrincipal& dm, common::BrokerKit& broker)
      : loop_(loop), dm_(dm), broker_(broker) {}

  // Read straight from the logger, without a turn on the main loop; Replicado and EnvioCGDesligado
  // below are direct reads too.
  common::TLogLevel Level() override { return dm_.Log().LogLevel(); }
  void AjustarNivelLog(common::TLogLevel level) override {
    // The lambda refers to this call's own parameter, so the call has to stay blocked until the
    // loop has run it. The other RunAndWait calls in this class depend on the same rule.
    loop_.RunAndWait([&] { dm_.AjustarNivelLog(level); });
  }
  int TimeOutTransacao() override {
    int seconds = 0;
    // The value is copied out on the main loop, where the window's changes to the same settings
    // are made, so a read cannot fall in the middle of one of those changes.
    loop_.RunAndWait([&] { seconds = dm_.Config().TimeOutTransacao; });
    return seconds;
  }
  void SetTimeOutTransacao(int seconds) override {
    loop_.RunAndWait([&] { dm_.SetTimeOutTransacao(seconds); });
  }
  bool Replicado() override { return dm_.Replicado(); }
  void AtualizarListaIgnorados(bool replicated, bool force) override {
    loop_.RunAndWait([&] { dm_.AtualizarListaIgnorados(replicated, force); });
  }
  bool ControleGC() override {
    bool on = false;
    loop_.RunAndWait([&] { on = dm_.Config().ControleGC; });
    return on;
  }
  void SetControleGC(bool on) override {
    loop_.RunAndWait([&] { dm_.SetControleGC(on); });
  }
  common::TConfigServidoresStomp BrokerRecord() override {
    common::TConfigServidoresStomp record;
    // The whole record is copied on the loop, so the window edits its own copy and nothing changes
    // until AplicarConexao brings it back.
    loop_.RunAndWait([&] { record = dm_.Config().Broker; });
    return record;
  }
  void AplicarConexao(const common::TConfigServidoresStomp& record, common::TLogLevel level) override {
    loop_.RunAndWait([&] {
      // The timer is held off while the stored record and the running manager change one after the
      // other. It is switched on again on both paths, because a timer left off after an exception
      // would stay off. The exception then goes on to the caller, and the record already stored by
      // SetBrokerRecord is not put back here.
      dm_.TmrLigaServidor().SetEnabled(false);
      try {
        dm_.SetBrokerRecord(record);
        broker_.Manager().AplicarAlteracaoGerenteComunicacao(record, level);
      } catch (...) {
        dm_.TmrLigaServidor().SetEnabled(true);
        throw;
      }
      dm_.TmrLigaServidor().SetEnabled(true);
    });
  }
  void RecarregarListas() override {
    loop_.RunAndWait([&] { dm_.RecarregarListas(); });
  }
  bool TestarConexaoDB() override {
    // The cast gives null both when no worker runs in that row and when the worker is of another
    // type. The shared pointer keeps the worker alive for the length of the call even if the
    // supervisor lets go of it meanwhile.
    auto sender = std::dynamic_pointer_cast<TProcessarCMD>(dm_.Worker(WorkerId::ProcessarCMD_DBC));
    if (!sender) return false;
    sender->TestarConexaoDB();
    return true;
  }
  bool EnvioCGDesligado() override { return dm_.EnvioCGDesligado(); }
  void SetEnvioCGDesligado(bool off) override { dm_.SetEnvioCGDesligado(off); }
  std::vector<std::pair<std::string, std::string>> ThreadLines() override {
    std::vector<std::pair<std::string, std::string>> lines;
    // The sender contributes two lines, one for its DBC side and one for its status side. When it
    // is not running, neither line appears.
    if (auto sender = std::dynamic_pointer_cast<TProcessarCMD>(dm_.Worker(WorkerId::ProcessarCMD_DBC))) {
      lines.emplace_back("Comandos DBC", sender->ResumoDBC());
      lines.emplace_back("Comando Status", sender->ResumoStatus());
    }
    const std::pair<const char*, WorkerId> watched[] = {
        {"Comando Envio", WorkerId::ProcessarEnvioComandos}, {"Alarmes V1", WorkerId::ProcessarAlarme},
        {"Periódico", WorkerId::ProcessarPeriodico},         {"Estatístico", WorkerId::ProcessarEstatistico},
        {"Alarmes V2", WorkerId::ProcessarAlarmes_V2}};
    // The order of the table is the order of the lines. A worker that is not running is left out
    // instead of being shown empty, so the number of lines varies from call to call.
    for (const auto& [label, id] : watched)
      if (auto worker = dm_.Worker(id)) lines.emplace_back(label, worker->Resumo());
    return lines;
  }
  void LogCritical(const std::exception& e, const std::string& where) override {
    dm_.Log().AdicionarErroCritico(e, where, true);
  }

 private:
  // Plain references: the window object must not be used after the program that owns the data
  // module and the broker kit is gone.
  platform::MainLoop& loop_;
  TdmPrincipal& dm_;
  common::BrokerKit& broker_;
};

// Owns the parts of the process and hands the runner its start, status, console and shutdown
// hooks. Construction only wires the parts together; settings are loaded, the database is opened
// and the start-up timer is started from Start.
class CorvaneProgram final : public common::Program {
 public:
  // The initialisers run in the order in which the members are declared, and each one uses earlier
  // ones: the broker settings feed the kit, the kit feeds the data module, and both feed the
  // dispatcher services and the window. Reordering the member declarations would pass
  // unconstructed objects along.
  explicit CorvaneProgram(const common::ProgramContext& context)
      : context_(context),
        broker_settings_(ReadBrokerSection(platform::IniFile(common::SettingsFile(context)))),
        broker_kit_(context.clock, broker_settings_.options, "Logs", broker_settings_.log_level),
        dm_(Dependencies(context, broker_kit_, this)),
        services_(MainModuleServices(dm_, broker_kit_.Manager())),
        window_(std::make_shared<MainWindowActions>(context.loop, dm_, broker_kit_)) {
    // The stamp is the time this object was constructed, not the time the database answered. It
    // has to exist before ConfigureConsole, which passes it to the window.
    connected_since_ = "Conectado desde : " + common::LocalStamp(context.clock);
  }

  common::ScreenLines& Screen() override { return dm_.Screen(); }

  void Log(const std::string& line) override {
    // This ordinary line is written at stError too, so that level does not by itself mark a
    // failure in the log.
    dm_.Log().Adicionar(line, true, common::TLogLevel::stError);
  }

  void Start() override {
    Log(common::StartingLine(TdmPrincipal::Title(), context_.mode));
    // The declared field-service web service: its service attributes, for the process's life.
    const ProgramSettings settings =
        ReadProgramSettings(platform::IniFile(common::SettingsFile(context_)));
    // The attributes are set before DataModuleCreate starts the start-up timer, so the workers
    // made by its ticks find them in place.
    contracts::ApplyFieldServiceSettings(settings.FieldService, contracts::ProgramServiceAttributes());
    dm_.DataModuleCreate();
  }

  std::vector<common::ShutdownStep> ShutdownSteps() override {
    // The steps capture this object and run after the method has returned, so the program must
    // outlive them. The broker kit is also the data module's broker_starter, which
    // DataModuleDestroy stops as well; Stop must therefore bear being called a second time.
    return {
        // The monitor reads the workers the data module takes down: it stops first, and a check
        // under way finishes before.
        {"tmrThreads",
         [this] {
           // Null when ConfigureConsole was not called, in which case there is no monitor to stop.
           if (monitor_timer_ != nullptr)
             context_.loop.RunAndWait([this] { monitor_timer_->SetEnabled(false); });
         }},
        {"TdmPrincipal", [this] { context_.loop.RunAndWait([this] { dm_.DataModuleDestroy(); }); }},
        // The broker threads log to the main data module's loggers: they end before it goes.
        {"Gerenciamento ActiveMQ", [this] { broker_kit_.Stop(); }},
    };
  }

  void PublishStatus(platform::Console& console) override {
    PublishCorvaneStatus(console, *window_);
    // There are two texts for this state, so "Falhou" also shows while the manager has not been
    // started yet, for example during the first start-up ticks.
    console.SetStatus("Gerenciamento ActiveMQ", broker_kit_.Manager().GerenciamentoIniciado() ? "Ok" : "Falhou");
    // DatabaseConnected reads a flag and sends nothing to the server, so publishing the status
    // does not wait on a slow or missing database.
    console.SetStatus("Banco de dados", dm_.DatabaseConnected() ? "Conectado" : "Desconectado");
    console.SetStatus("Replicado", dm_.Replicado() ? "Sim" : "Não");
  }

  // The window's pages: log, settings, connection and the hidden debug page.
  void ConfigureConsole(platform::Console& console) override {
    // The monitor comes first because the timer created below is given it. Both are kept as
    // members: the shared pointer for the monitor's life and the plain pointer so that the first
    // shutdown step can switch the timer off.
    monitor_ = DeclareCorvaneWindow(console, common::SettingsFile(context_), window_,
                         [this](const std::string& line) {
                           dm_.Log().Adicionar(line, false, common::TLogLevel::stError);
                         },
                         connected_since_);
    monitor_timer_ = &CreateThreadMonitorTimer(
        context_.loop, console, window_, monitor_,
        [this] { return common::ResumoLeitor(broker_kit_.Manager()); },
        [this] {
          // With the clock at 7:08:09 on 5 March 2024 this gives "05/03/24 07:08:09"; the
          // remainder by 100 leaves the last two digits of the year.
          const auto p = platform::LocalParts(context_.clock.Now());
          return fmt::format("{:02}/{:02}/{:02} {:02}:{:02}:{:02}", p.day, p.month, p.year % 100, p.hour,
                             p.minute, p.second);
        });
  }

 private:
  // Hands a command request to the command worker running at the time; false when none runs.
  static bool ToCommandWorker(CorvaneProgram* program,
                              const contracts::Tarnwell_Intf::TEnvioComandos& request) {
    // The worker is looked up for each request, because the supervisor can replace a worker that
    // ended and a stored pointer would go on addressing the old one. The false result tells the
    // caller that nobody took the request.
    auto builder = std::dynamic_pointer_cast<TProcessarEnvioComandos>(
        program->dm_.Worker(WorkerId::ProcessarEnvioComandos));
    if (!builder) return false;
    builder->ProcessarComando(request);
    return true;
  }

  // Called while the members are being made: the factories only keep `program` and reach its dm_
  // when the start-up pass calls them.
  static MainDependencies Dependencies(const common::ProgramContext& context,
                                       common::BrokerKit& broker, CorvaneProgram* program) {
    // The members declared after the broker kit do not exist yet while this runs, so nothing here
    // may read through `program`; only the bodies of the lambdas may. What is needed at once comes
    // from the two reference parameters instead.
    MainDependencies dependencies;
    // Requests are read only once the start-up timer starts the broker, after construction.
    dependencies.processing = [program](common::TDadosSolicitacao dados) {
      // A new processor is made for every request and takes over its data. services_ is read
      // inside the lambda because it is still unset when the lambda is made; capturing its value
      // here would store an empty pointer for good.
      return std::shared_ptr<common::TProcessarSolicitacoes>(
          std::make_shared<TProcessarSolicitacoesTWL>(std::move(dados), program->services_));
    };
    dependencies.clock = &context.clock;
    // The data module stores the address of the manager and of the kit. That holds because
    // broker_kit_ is declared before dm_ and so is destroyed after it.
    dependencies.broker = &broker.Manager();
    dependencies.broker_starter = &broker;
    dependencies.loop = &context.loop;
    dependencies.program_folder = context.folder;
    dependencies.program_name = context.name;
    // The capture binds to the manager object itself and not to the `broker` parameter, so it
    // stays valid after this function returns.
    dependencies.worker_factories[WorkerId::ProcessarCMD_DBC] =
        [&manager = broker.Manager()](WorkerEnvironment environment, int interval_ms) {
          // The factory answers with the base type. Code that needs the sender asks the data
          // module for this row and casts to TProcessarCMD, so whatever is made here must derive
          // from that class or every hand-over to the sender answers false.
          return std::shared_ptr<TProcessar>(
              TProcessar::Create<TProcessarCMD_DBC>(std::move(environment), interval_ms, manager));
        };
    // The command worker finds the batching sender anew for every command it hands over.
    dependencies.worker_factories[WorkerId::ProcessarEnvioComandos] =
        [program](WorkerEnvironment environment, int interval_ms) {
          auto sender = [program] {
            return std::dynamic_pointer_cast<TProcessarCMD>(
                program->dm_.Worker(WorkerId::ProcessarCMD_DBC));
          };
          return std::shared_ptr<TProcessar>(TProcessar::Create<TProcessarEnvioComandos>(
              std::move(environment), interval_ms, TProcessarEnvioComandos::SenderLookup(sender)));
        };
    // The collector is fetched when the worker is made, not here, because it belongs to the data
    // module that is still to be constructed.
    dependencies.worker_factories[WorkerId::ProcessarRequisicaoServidores] =
        [program, &manager = broker.Manager()](WorkerEnvironment environment, int interval_ms) {
          return std::shared_ptr<TProcessar>(TProcessar::Create<TProcessarRequisicaoServidores>(
              std::move(environment), interval_ms, manager, program->dm_.Collector()));
        };
    // Configuration-group commands go to the command worker running at the time.
    dependencies.worker_factories[WorkerId::ProcessarPeriodico] =
        [program](WorkerEnvironment environment, int interval_ms) {
          auto commands = [program](const TProcessarPeriodico::TEnvioComandos& request) {
            return ToCommandWorker(program, request);
          };
          // Asked again at each use, so a change made in the window reaches the running worker
          // without making it anew.
          auto cg_off = [program] { return program->dm_.EnvioCGDesligado(); };
          return std::shared_ptr<TProcessar>(TProcessar::Create<TProcessarPeriodico>(
              std::move(environment), interval_ms, std::move(commands), std::move(cg_off)));
        };
    // Stored messages go to the batching sender running at the time.
    dependencies.worker_factories[WorkerId::ProcessarMensagens] =
        [program](WorkerEnvironment environment, int interval_ms) {
          // The true result means that the message was added to the sender's batch, not that it
          // has been sent.
          auto sink = [program](const TProcessarMensagens::TMensagem& message) {
            auto sender = std::dynamic_pointer_cast<TProcessarCMD>(
                program->dm_.Worker(WorkerId::ProcessarCMD_DBC));
            if (!sender) return false;
            sender->AdicionarMensagem(message);
            return true;
          };
          return std::shared_ptr<TProcessar>(TProcessar::Create<TProcessarMensagens>(
              std::move(environment), interval_ms, std::move(sink)));
        };
    dependencies.worker_factories[WorkerId::ProcessarAlarmes_V2] =
        [program](WorkerEnvironment environment, int interval_ms) {
          AlarmWriterServices services;
          // Runs on the worker's side and ends in VerificarReplicado, which takes the ignored-list
          // semaphore in replicated mode, so it can wait while that list is being rebuilt.
          services.replicated = [program](const std::string& serial) {
            return program->dm_.VerificarReplicado(serial);
          };
          // The worker reports here that there are new alarms; the notice to the broker goes out
          // from the data module's alarm tick, which merges reports made between two ticks into
          // one notice.
          services.new_alarms = [program] { program->dm_.RaiseNewAlarms(); };
          services.download = [program](const contracts::Tarnwell_Intf::TEnvioComandos& request) {
            return ToCommandWorker(program, request);
          };
          return std::shared_ptr<TProcessar>(TProcessar::Create<TProcessarAlarmes_V2>(
              std::move(environment), interval_ms, std::move(services)));
        };
    dependencies.worker_factories[WorkerId::ProcessarAlarme] =
        [program](WorkerEnvironment environment, int interval_ms) {
          return std::shared_ptr<TProcessar>(TProcessar::Create<TProcessarAlarmes>(
              std::move(environment), interval_ms, [program] { program->dm_.RaiseNewAlarms(); }));
        };
    // The device-data processors: downloads and configuration commands go to the command
    // worker running at the time.
    auto processor_services = [program] {
      // A fresh set is built for each worker. Its functions hold just the program pointer, so the
      // sets can be copied and moved freely between the factories and the workers.
      ProcessorServices services;
      services.replicated = [program](const std::string& serial) {
        return program->dm_.VerificarReplicado(serial);
      };
      services.command = [program](const TEnvioComandos& request) {
        return ToCommandWorker(program, request);
      };
      return services;
    };
    // The unused argument exists to carry the type T into the lambda. The inner lambda copies
    // processor_services because it runs long after this function's locals are gone; a capture by
    // reference would dangle.
    auto processor = [processor_services]<typename T>(std::type_identity<T>) {
      return [processor_services](WorkerEnvironment environment, int interval_ms) {
        return std::shared_ptr<TProcessar>(
            TProcessar::Create<T>(std::move(environment), interval_ms, processor_services()));
      };
    };
    dependencies.worker_factories[WorkerId::ProcessarAPC] = processor(std::type_identity<TProcessarAPC>());
    dependencies.worker_factories[WorkerId::ProcessarRFID] = processor(std::type_identity<TProcessarRFID>());
    dependencies.worker_factories[WorkerId::ProcessarSerial] =
        processor(std::type_identity<TProcessarSerial>());
    dependencies.worker_factories[WorkerId::ProcessarCan] = processor(std::type_identity<TProcessarCAN>());
    // Real-time positions go to the batching sender; locations and calibration points find
    // their vehicles through the real-time processor running at the time.
    auto location_services = [program, processor_services] {
      LocationServices services;
      // Assigns the base part alone and leaves the fields added by LocationServices untouched. The
      // same form is used for the other service sets that extend ProcessorServices, so a service
      // added there reaches them without further code.
      static_cast<ProcessorServices&>(services) = processor_services();
      services.real_time_status = [program](const LocationServices::TStatusComando& status) {
        auto sender = std::dynamic_pointer_cast<TProcessarCMD>(
            program->dm_.Worker(WorkerId::ProcessarCMD_DBC));
        if (!sender) return false;
        sender->AdicionarTempoReal(status);
        return true;
      };
      // Gives a shared pointer that is null while the real-time processor is not running, so users
      // must check it on each use. The real-time processor is made with this same set and would
      // find itself through it.
      services.real_time = [program] {
        return std::dynamic_pointer_cast<TProcessarDadosTempoReal>(
            program->dm_.Worker(WorkerId::ProcessarDadosTempoReal));
      };
      return services;
    };
    auto location_processor = [location_services]<typename T>(std::type_identity<T>) {
      return [location_services](WorkerEnvironment environment, int interval_ms) {
        return std::shared_ptr<TProcessar>(
            TProcessar::Create<T>(std::move(environment), interval_ms, location_services()));
      };
    };
    dependencies.worker_factories[WorkerId::ProcessarDadosTempoReal] =
        location_processor(std::type_identity<TProcessarDadosTempoReal>());
    dependencies.worker_factories[WorkerId::ProcessarLocalizacao] =
        location_processor(std::type_identity<TProcessarLocalizacao>());
    dependencies.worker_factories[WorkerId::ProcessarCalibrarHodometro] =
        location_processor(std::type_identity<TProcessarCalibrarHodometro>());
    // Sector statuses go to the batching sender running at the time, collector events to the
    // process server through the shared buffer connection.
    auto macro_services = [program, processor_services](MacroServices& services) {
      // The set is filled through a reference so that one lambda serves both MacroServices and
      // MacroDownloadServices; returning a value would lose the fields of the second. Fields
      // special to one worker are set by its factory afterwards.
      static_cast<ProcessorServices&>(services) = processor_services();
      services.sector = [program](const TSetor& sector) {
        auto sender = std::dynamic_pointer_cast<TProcessarCMD>(
            program->dm_.Worker(WorkerId::ProcessarCMD_DBC));
        if (!sender) return false;
        sender->AdicionarSetor(sector);
        return true;
      };
      // Unlike the sector hand-over, this one returns nothing. The list is passed on by non-const
      // reference, so the collector works on the caller's own list.
      services.collector = [program](MacroServices::ListaNotificacaoColetor& events) {
        program->dm_.Collector().NotificarEventosColetor(events);
      };
    };
    dependencies.worker_factories[WorkerId::ProcessarMacros2] =
        [program, macro_services](WorkerEnvironment environment, int interval_ms) {
          MacroServices services;
          macro_services(services);
          // Copied when the worker is made: a later change of the setting reaches this worker only
          // when the supervisor makes it again.
          services.verifica_troca_teclado = program->dm_.Config().VerificaTrocaTeclado;
          return std::shared_ptr<TProcessar>(TProcessar::Create<TProcessarMacrosInformarDados>(
              std::move(environment), interval_ms, std::move(services)));
        };
    dependencies.worker_factories[WorkerId::ProcessarMacros1] =
        [program, macro_services](WorkerEnvironment environment, int interval_ms) {
          MacroDownloadServices services;
          macro_services(services);
          // Also a copy taken at creation, with the same effect for a changed setting.
          services.processa_macros_data_anterior = program->dm_.Config().ProcessaMacrosDataAnterior;
          return std::shared_ptr<TProcessar>(TProcessar::Create<TProcessarMacrosInserirBaixa>(
              std::move(environment), interval_ms, std::move(services)));
        };
    // Mobile queries are answered over the broker, to the topic and receiver of the asker.
    dependencies.worker_factories[WorkerId::ProcessarMacrosConsulta] =
        [processor_services, &manager = broker.Manager()](WorkerEnvironment environment,
                                                          int interval_ms) {
          QueryMacroServices services;
          static_cast<ProcessorServices&>(services) = processor_services();
          // The reply needs no other worker, just the broker manager, so this lambda captures the
          // manager and not the program.
          services.answer = [&manager](const QueryMacroServices::TConsultaMacrosMobile& asker,
                                       const TRetornoConsulta& answer) {
            // Names and values are paired by position in the lists, so a field added to one must
            // be added to the other. `answer` is passed by address and has to stay alive until the
            // call returns.
            common::SolicitarInformacao(manager, asker.Solicitante, asker.TopicoOrigem,
                                        asker.Funcao, {"GUID"}, {common::MessageValue(asker.GUID)},
                                        {"ListaMacrosMobile"}, {&answer});
          };
          return std::shared_ptr<TProcessar>(TProcessar::Create<TProcessarMacrosConsulta>(
              std::move(environment), interval_ms, std::move(services)));
        };
    // Badge lists go to the batching sender running at the time.
    dependencies.worker_factories[WorkerId::ProcessarMifare] =
        [program, processor_services](WorkerEnvironment environment, int interval_ms) {
          MifareServices services;
          static_cast<ProcessorServices&>(services) = processor_services();
          services.device_command = [program](const MifareServices::TComandoDispositivo& command) {
            auto sender = std::dynamic_pointer_cast<TProcessarCMD>(
                program->dm_.Worker(WorkerId::ProcessarCMD_DBC));
            if (!sender) return false;
            // The command goes straight to the sender and not through ToCommandWorker, which the
            // base services use for TEnvioComandos requests.
            sender->EnviarComandoDBC(command);
            return true;
          };
          return std::shared_ptr<TProcessar>(TProcessar::Create<TProcessarMifare>(
              std::move(environment), interval_ms, std::move(services)));
        };
    dependencies.worker_factories[WorkerId::ProcessarEstatistico] =
        processor(std::type_identity<TProcessarEstatistico>());
    // This worker gets nothing besides its environment and interval, so its factory captures
    // nothing and does not go through the helpers above.
    dependencies.worker_factories[WorkerId::ProcessarEstatisticoOpTempoReal] =
        [](WorkerEnvironment environment, int interval_ms) {
          return std::shared_ptr<TProcessar>(TProcessar::Create<TProcessarEstatisticoOpTempoReal>(
              std::move(environment), interval_ms));
        };
    // Vehicle statuses go to the batching sender running at the time.
    dependencies.worker_factories[WorkerId::ProcessarIgnicao] =
        [program, processor_services](WorkerEnvironment environment, int interval_ms) {
          IgnitionServices services;
          static_cast<ProcessorServices&>(services) = processor_services();
          services.status = [program](const IgnitionServices::TStatusVeiculo& status) {
            auto sender = std::dynamic_pointer_cast<TProcessarCMD>(
                program->dm_.Worker(WorkerId::ProcessarCMD_DBC));
            if (!sender) return false;
            sender->AdicionarStatusVeiculo(status);
            return true;
          };
          services.firmware_version = [program](const std::string& serial,
                                                const std::string& version) {
            // When the statistics worker is not running the version is dropped here without a sign
            // to the caller, since the service has no result.
            if (auto statistics = std::dynamic_pointer_cast<TProcessarEstatistico>(
                    program->dm_.Worker(WorkerId::ProcessarEstatistico)))
              statistics->AtualizarVersaoFW(serial, version);
          };
          services.keyboard_version = [program](const std::string& serial,
                                                const std::string& version) {
            // Goes through the data module because two workers may want the keyboard version,
            // while the firmware version above concerns the statistics worker alone.
            program->dm_.AtualizarVersaoFW_Key(serial, version);
          };
          // The data module's list of workers to refresh includes the ignition worker itself. The
          // call can therefore come back into the worker that made it, on the same thread, so it
          // must not be made while holding a lock that its own AtualizarVeiculos takes.
          services.reload_all = [program] { program->dm_.NotificarAtualizarVeiculos(); };
          return std::shared_ptr<TProcessar>(TProcessar::Create<TProcessarIgnicao>(
              std::move(environment), interval_ms, std::move(services)));
        };
    return dependencies;
  }

  // The order of these members is part of the design: construction follows it, and destruction
  // runs backwards, so the window and the services go before the data module, and the data module
  // before the broker kit it points to.
  common::ProgramContext context_;
  common::BrokerSettings broker_settings_;
  common::BrokerKit broker_kit_;
  TdmPrincipal dm_;
  std::shared_ptr<DispatcherServices> services_;
  std::shared_ptr<MainWindowActions> window_;
  std::shared_ptr<ThreadMonitor> monitor_;  // the debug page's, once the console is made
  platform::Timer* monitor_timer_ = nullptr;  // its timer, on the main loop
  std::string connected_since_;
};

}  // namespace

// Describes the program to the runner without creating anything; the program object comes into
// being when the runner calls `create`.
common::ProgramDefinition CorvaneDefinition() {
  common::ProgramDefinition definition;
  definition.title = TdmPrincipal::Title();
  definition.contract_key = "devicedb";
  definition.default_console_port = kDefaultConsolePort;
  definition.unit.name = "corvane";
  definition.unit.description = "Dornamix - Tarnwell";
  common::StartAfterDatabaseAndBroker(definition.unit);
  // Raises the limit on open files in the systemd unit, which counts sockets as well as files.
  definition.unit.service_lines = {"LimitNOFILE=65536"};
  definition.create = [](const common::ProgramContext& context) {
    return std::make_unique<CorvaneProgram>(context);
  };
  return definition;
}

}  // namespace quorvel::devicedb
