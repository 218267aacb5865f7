/*
 * Joins the data module and the broker kit into one program that the runner can create, start,
 * show on the console and stop. The broker settings are read first, the kit is built from them,
 * and the data module gets pointers into the kit. Console commands and settings groups come from a
 * window object built on request around the same data module. Shutdown runs the other way: the
 * data module ends its threads before the broker stops.
 */
#include "history/frame/pellith_program.h"

#include <fmt/format.h>

#include <memory>
#include <stdexcept>

#include "common/frame/program_parts.h"
#include "common/manager/broker_kit.h"
#include "common/manager/request_forms.h"
#include "history/frame/dm_historico.h"
#include "history/frame/pellith_window.h"
#include "platform/ini/ini_file.h"

namespace quorvel::history {

namespace {

class PellithProgram final : public common::Program {
 public:
  explicit PellithProgram(const common::ProgramContext& context)
      : context_(context),
        broker_settings_(
            ReadHistoryBrokerSection(platform::IniFile(common::SettingsFile(context)))),
        broker_kit_(context.clock, broker_settings_.options, "Logs", broker_settings_.log_level),
        dm_(Dependencies(context, broker_kit_)) {}

  common::ScreenLines& Screen() override { return dm_.Screen(); }
  void Log(const std::string& line) override {
    dm_.Log().Adicionar(line, true, common::TLogLevel::stError);
  }

  void Start() override {
    // Logged before DataModuleCreate, so this line precedes whatever the data module logs while it
    // starts.
    Log(common::StartingLine(TdmPrincipal::Title(), context_.mode));
    dm_.DataModuleCreate();
  }

  std::vector<common::ShutdownStep> ShutdownSteps() override {
    return {
        // Queued batches are stored first; the broker threads log to the data module's loggers
        // and still take the notices the workers send meanwhile.
        {"TdmPrincipal",
         [this] { context_.loop.RunAndWait([this] { dm_.DataModuleDestroy(); }); }},
        {"Gerenciamento ActiveMQ", [this] { broker_kit_.Stop(); }},
    };
  }

  void PublishStatus(platform::Console& console) override {
    console.SetStatus("Leitor ActiveMQ", common::ResumoLeitor(broker_kit_.Manager()));
    // "Falhou" stands for any state in which the manager is not started, so it also shows before
    // the start-up pass has started it.
    console.SetStatus("Gerenciamento ActiveMQ",
                      broker_kit_.Manager().GerenciamentoIniciado() ? "Ok" : "Falhou");
    console.SetStatus("Banco de dados", dm_.DatabaseConnected() ? "Conectado" : "Desconectado");
    console.SetStatus("Servidor Dobrel", dm_.ServidorDobrelLigado() ? "Ligado" : "Desligado");
    console.SetStatus("Inserir Comando Historico", dm_.InserirComandoHistorico() ? "Sim" : "Não");
    std::string workers;
    for (const auto& line : dm_.Summaries()) workers += line + "\n";
    console.SetStatus("Threads", workers.empty() ? "Nenhuma thread em execução" : workers);
  }

  std::vector<platform::ConsoleCommand> ConsoleCommands() override { return Window().Commands(); }

  void ConfigureConsole(platform::Console& console) override {
    console.AddSettingsGroup(Window().SettingsGroup());
    console.AddSettingsGroup(Window().ConnectionGroup());
  }

 private:
  // Static because it runs in the constructor's initializer list, before dm_ exists. bus_soap
  // stays empty, which makes the bus-fleet sender use the configured url.
  static HistoryDependencies Dependencies(const common::ProgramContext& context,
                                          common::BrokerKit& broker) {
    HistoryDependencies d;
    d.clock = &context.clock;
    d.broker = &broker.Manager();
    d.broker_starter = &broker;
    d.loop = &context.loop;
    d.program_folder = context.folder;
    d.program_name = context.name;
    return d;
  }

  // A new window for each call is enough, since its groups and commands keep their own copy of it.
  // They still refer to dm_ and this program, so they must not be used after it is destroyed.
  PellithWindow Window() {
    return PellithWindow{context_.loop, dm_,
                         [this](const common::TConfigServidoresStomp& record, common::TLogLevel level) {
                           broker_kit_.Manager().AplicarAlteracaoGerenteComunicacao(record, level);
                           broker_kit_.SetLogLevel(level);
                         },
                         common::SettingsFile(context_)};
  }

  common::ProgramContext context_;
  // The order of these members matters: the kit is built from the settings, and dm_ holds pointers
  // to the kit. Destruction runs in reverse, so dm_ goes while the kit still exists.
  common::BrokerSettings broker_settings_;
  common::BrokerKit broker_kit_;
  TdmPrincipal dm_;
};

}  // namespace

common::ProgramDefinition PellithDefinition() {
  common::ProgramDefinition definition;
  definition.title = TdmPrincipal::Title();
  definition.contract_key = "history";
  definition.default_console_port = kDefaultConsolePort;
  definition.unit.name = "pellith";
  definition.unit.description = "Dornamix - Tarnwell Histórico";
  common::StartAfterDatabaseAndBroker(definition.unit);
  // This assigns the whole list, so a further service line belongs inside these braces.
  definition.unit.service_lines = {"LimitNOFILE=65536"};
  definition.create = [](const common::ProgramContext& context) {
    return std::make_unique<PellithProgram>(context);
  };
  return definition;
}

}  // namespace quorvel::history
