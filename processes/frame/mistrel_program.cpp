/*
 * Joins the main data module, the broker kit, the request dispatcher and the operator console into
 * one runnable program. The runner calls the definition's create, then Start, which brings up the
 * data module. A broker request reaches a dispatcher object made by the processing factory, which
 * goes through the services adapter to the data module and from there to a worker. The console
 * takes the opposite path: it reads status from the data module and broker kit and sends settings
 * and reload commands back. At shutdown the data module goes down before the broker kit.
 */
#include "processes/frame/mistrel_program.h"

#include <fmt/format.h>

#include <atomic>
#include <memory>

#include "common/config/common_functions.h"
#include "common/frame/program_parts.h"
#include "common/manager/broker_kit.h"
#include "common/manager/request_forms.h"
#include "platform/clock/date_time.h"
#include "platform/ini/ini_file.h"
#include "processes/frame/dm_principal.h"
#include "processes/frame/worker_roles.h"
#include "processes/requests/dispatcher.h"
#if QV_PROCESSES_SECTORS
#include "processes/sectors/processar_setores.h"
#endif

namespace quorvel::processes {

namespace {

// The dispatcher's view of the main data module.
class MainModuleServices final : public DispatcherServices {
 public:
  // Only a reference is kept, so the data module must outlive every dispatcher call made through
  // this adapter.
  explicit MainModuleServices(TdmPrincipal& dm) : dm_(dm) {}
  common::TQuorvelLogger& LogAlarmes() override { return dm_.Logs().LogAlarmes; }
  common::TQuorvelLogger& LogSetores() override { return dm_.Logs().LogSetores; }
  common::TQuorvelLogger& LogEmails() override { return dm_.Logs().LogEmails; }
  common::TQuorvelLogger& Logger() override { return dm_.Logs().Logger; }
  std::shared_ptr<TProcessarAlarme> ThrAlarmes() override { return dm_.ThrAlarmes(); }
  void SetarProximaVerificacaoEventos() override { dm_.SetarProximaVerificacaoEventos(); }
  // Tests the switch first, then asks the worker for its SectorIntake role. A dynamic_cast of a
  // null pointer gives null, so a missing worker and one without that role both end in false and
  // the macro is not taken. The local shared_ptr keeps the worker alive until AdicionarMacro
  // returns.
  bool AdicionarMacro(const TListaSetores& sectors) override {
    if (!dm_.ServidorDisponivel().Setores) return false;
    const auto worker = dm_.Worker(WorkerId::ThrSetores);
    auto* intake = dynamic_cast<SectorIntake*>(worker.get());
    if (!intake) return false;
    intake->AdicionarMacro(sectors);
    return true;
  }
  // No switch is tested here, unlike AdicionarMacro: the address is delivered whenever the
  // ThrRotas worker exists and has the RouteWork role.
  bool ProcessarRespostaMapLink(const TEndereco& address) override {
    const auto worker = dm_.Worker(WorkerId::ThrRotas);
    auto* routes = dynamic_cast<RouteWork*>(worker.get());
    if (!routes) return false;
    routes->ProcessarRespostaMapLink(address);
    return true;
  }
  bool AtualizarListaEmail() override {
    const auto worker = dm_.Worker(WorkerId::ThrEmail);
    auto* email = dynamic_cast<EmailList*>(worker.get());
    if (!email) return false;
    email->AtualizarListaEmail();
    return true;
  }

 private:
  TdmPrincipal& dm_;
};

// The labels of the operator's configuration page, in its order.
const std::vector<std::pair<const char*, const char*>>& PageFields() {
  // Each first member is a key that must exist in the map from ConsoleFieldsOf, since the page's
  // apply refuses a name it does not find there. The ranges in the labels are text for the
  // operator; values pass through this program as strings to AtualizarVariaveis.
  static const std::vector<std::pair<const char*, const char*>> fields{
      {"IP", "Host"},
      {"Porta", "Port"},
      {"Identificador", "Identificador"},
      {"LogLevel", "Log ActiveMQ"},
      {"Level", "Log"},
      {"MinutosEntreVerificacaoAlarmes", "Verificar Reprocessamento a cada (Min., 1-5)"},
      {"MinutosEntreVerificacaoPeriodicos",
       "Verificar Periódicos Novos a cada (Min., 0-5; 0 = 15 s)"},
      {"SIMULTANEOS", "Máx. Periódicos Simultâneos (100-2000)"},
      {"MinutosEntreLimpeza", "Limpar Periódicos a cada (05-40)"},
      {"TempoAguardaProcessamento", "Aguarda processamento histórico (ms, máx. 2000)"},
      {"TimeOut", "Timeout de espera de baixa [5-30] (Min.)"},
  };
  return fields;
}

class MistrelProgram final : public common::Program {
 public:
  // Members are built in declaration order, and each step needs the one before: the ini section
  // feeds the broker kit, the kit feeds the data module, the data module feeds the services.
  // Dependencies receives this while the object is half built, so it may store the pointer but not
  // use it yet.
  explicit MistrelProgram(const common::ProgramContext& context)
      : context_(context),
        broker_settings_(
            ReadBrokerSection(platform::IniFile(common::SettingsFile(context)))),
        broker_kit_(context.clock, broker_settings_.options, "Logs", broker_settings_.log_level),
        dm_(Dependencies(context, broker_kit_, this)),
        services_(std::make_shared<MainModuleServices>(dm_)) {}

  common::ScreenLines& Screen() override { return dm_.Screen(); }

  void Log(const std::string& line) override {
    dm_.Logs().Logger.Adicionar(line, true, common::TLogLevel::stError);
  }

  // The starting line is logged before DataModuleCreate, so it is on record even when creation
  // raises. DataModuleCreate is called directly, which means Start itself has to run on the main
  // loop.
  void Start() override {
    Log(common::StartingLine(TdmPrincipal::Title(), context_.mode));
    dm_.DataModuleCreate();
  }

  // DataModuleDestroy is sent to the main loop because the tick runs there too, so the two cannot
  // overlap. RunAndWait holds the step until the teardown is done; the broker stop is listed after
  // it because the data module still refers to the broker manager. Both steps capture this, so the
  // program must live until they have run.
  std::vector<common::ShutdownStep> ShutdownSteps() override {
    return {
        {"TdmPrincipal", [this] { context_.loop.RunAndWait([this] { dm_.DataModuleDestroy(); }); }},
        {"Gerenciamento ActiveMQ", [this] { broker_kit_.Stop(); }},
    };
  }

  void PublishStatus(platform::Console& console) override {
    // exchange returns the earlier value: false on the first call, which adds the group, and true
    // on later ones, so the page gets it once even if two calls overlap.
    if (!settings_added_.exchange(true)) console.AddSettingsGroup(SettingsPage());
    console.SetStatus("Conectado desde", started_at_);
    console.SetStatus("Gerenciamento ActiveMQ",
                      broker_kit_.Manager().GerenciamentoIniciado() ? "Ok" : "Falhou");
    console.SetStatus("Leitor ActiveMQ", common::ResumoLeitor(broker_kit_.Manager()));
    console.SetStatus("Banco de dados", dm_.DatabaseConnected() ? "Conectado" : "Desconectado");
    const Switches& switches = dm_.ServidorDisponivel();
    console.SetStatus("Setores", switches.Setores ? "Ligado" : "Desligado");
    console.SetStatus("Rotas", switches.Rotas ? "Ligado" : "Desligado");
    console.SetStatus("Recarregar Operações",
                      dm_.ReinicializacaoEmAndamento() ? "Recarregando" : "Disponível");
    // One shared_ptr serves all the alarm entries below, so the alarm object cannot go away
    // between the null test and the last use.
    const auto alarms = dm_.ThrAlarmes();
    console.SetStatus("Alarmes", alarms ? alarms->Resumo() : "Sem Informação");
    if (alarms) {
      console.SetStatus("Alarmes (fontes)",
                        alarms->ResumoServidor() + "\n" + alarms->ResumoColetor() + "\n" +
                            alarms->ResumoPacMan() + "\n" + alarms->ResumoCumprimentos() + "\n" +
                            alarms->ResumoReprocessamento());
    }
    console.SetStatus("Eventos coletor aguardando",
                      alarms ? std::to_string(alarms->PendingCollectorEvents()) : "Sem Informação");
    // Holds the worker while its Resumo runs and gives the fallback text when the table has none.
    const auto summary = [this](WorkerId id, const char* none) {
      const auto worker = dm_.Worker(id);
      return worker ? worker->Resumo() : std::string(none);
    };
    console.SetStatus("Rotas (thread)", summary(WorkerId::ThrRotas, "Sem Informação Rotas"));
    console.SetStatus("Setores (thread)", summary(WorkerId::ThrSetores, "Sem Informação Setores"));
#if QV_PROCESSES_SECTORS
    if (switches.Setores) {
      const auto worker = dm_.Worker(WorkerId::ThrSetores);
      std::string progress;
      // The variable may share the namespace's name because lookup before :: ignores variables. A
      // missing worker or one of another type leaves progress empty, which shows the idle text.
      if (const auto* sectors = dynamic_cast<const sectors::TProcessarSetores*>(worker.get()))
        for (const std::string& line : sectors->Progresso()) progress += line + "\n";
      console.SetStatus("Setores (progresso)",
                        progress.empty() ? "Nenhum setor em execução" : progress);
    }
#endif
    console.SetStatus("Periódicos", summary(WorkerId::ThrPeriodicos, "Sem Informação"));
    console.SetStatus("E-mails", summary(WorkerId::ThrEmail, "Sem Informação"));
    std::string workers;
    for (const auto& line : dm_.WorkerSummaries()) workers += line + "\n";
    console.SetStatus("Threads", workers.empty() ? "Nenhuma thread em execução" : workers);
  }

  // The text each handler returns is the operator's answer. For the operations it confirms that
  // the reload was accepted, not that it has ended: the alarm thread reports the end through
  // HabilitarReinicializacao, and the status shows "Recarregando" until then.
  std::vector<platform::ConsoleCommand> ConsoleCommands() override {
    return {{"RecarregarOperacoes", "Recarregar Operações", false,
             [this](const std::string&) {
               return std::string(dm_.RecarregarOperacoes()
                                      ? "RECARREGANDO OPERAÇÕES"
                                      : "Regras de alarme ou thread de alarmes não existem");
             }},
            {"RecarregarSetores", "Recarregar Setores", false, [this](const std::string&) {
               return std::string(dm_.RecarregarSetores() ? "PRESSIONADO PARA RECARREGAR SETORES"
                                                          : "Thread de setores não existe");
             }}};
  }

 private:
  platform::ConsoleSettingsGroup SettingsPage() {
    platform::ConsoleSettingsGroup group;
    group.name = "Configurações";
    for (const auto& [name, label] : PageFields()) {
      platform::ConsoleSetting setting{name, label, {}};
      // The name is a const char*, so it is turned into a string first; == on the raw pointers
      // would compare addresses.
      if (std::string(name) == "Level") setting.choices = {"stError", "stDebug", "stWarning"};
      if (std::string(name) == "LogLevel") setting.choices = {"stError", "stWarning", "stDebug"};
      group.settings.push_back(std::move(setting));
    }
    group.read = [this] { return ConsoleFieldsOf(dm_.Settings()); };
    // Lays the submitted values over a copy of the current settings, so a field left out keeps its
    // value. An unknown name returns before anything is applied: with TimeOut=15 and Zona=1,
    // TimeOut is already in the copy when Zona is refused, and the copy is dropped.
    group.apply = [this](const std::map<std::string, std::string>& values) {
      ConsoleFields fields = ConsoleFieldsOf(dm_.Settings());
      for (const auto& [name, value] : values) {
        if (!fields.count(name)) return "configuração desconhecida: " + name;
        fields[name] = value;
      }
      return dm_.AtualizarVariaveis(fields);
    };
    return group;
  }

  // Static because it runs while dm_ is still being built. The clock, loop and broker are passed
  // by address or reference, so they must outlive the data module.
  static MainDependencies Dependencies(const common::ProgramContext& context,
                                       common::BrokerKit& broker, MistrelProgram* program) {
    MainDependencies dependencies;
    dependencies.clock = &context.clock;
    dependencies.broker = &broker.Manager();
    dependencies.broker_starter = &broker;
    dependencies.loop = &context.loop;
    dependencies.program_folder = context.folder;
    dependencies.program_name = context.name;
    // Requests are read only once the tick starts the broker, after construction.
    dependencies.processing = [program](common::TDadosSolicitacao dados) {
      // Each request gets its own processing object, while the services are shared. They are read
      // through program at request time because services_ does not exist yet when this lambda is
      // made.
      return std::shared_ptr<common::TProcessarSolicitacoes>(
          std::make_shared<TProcessarSolicitacoesServProcessos>(std::move(dados),
                                                                program->services_));
    };
    dependencies.apply_broker = [&broker](const common::TConfigServidoresStomp& settings,
                                          common::TLogLevel level) {
      broker.Manager().AplicarAlteracaoGerenteComunicacao(settings, level);
    };
    dependencies.broker_log_level = [&broker](common::TLogLevel level) {
      broker.SetLogLevel(level);
    };
    return dependencies;
  }

  // Keep this order: it fixes construction, and destruction runs in reverse, so dm_ goes before
  // the broker_kit_ it points into.
  common::ProgramContext context_;
  common::BrokerSettings broker_settings_;
  common::BrokerKit broker_kit_;
  TdmPrincipal dm_;
  std::shared_ptr<DispatcherServices> services_;
  std::atomic<bool> settings_added_{false};
  // Taken once, when the program object is built; it reads context_, which must therefore be
  // declared earlier.
  std::string started_at_ = common::LocalStamp(context_.clock);
};

}  // namespace

common::ProgramDefinition MistrelDefinition() {
  common::ProgramDefinition definition;
  definition.title = TdmPrincipal::Title();
  definition.contract_key = "processes";
  definition.default_console_port = kDefaultConsolePort;
  definition.unit.name = "mistrel";
  definition.unit.description = "Dornamix - Servidor de Processos";
  common::StartAfterDatabaseAndBroker(definition.unit);
  // Nothing is opened or built until the runner calls this; the fields above can be read without a
  // program object.
  definition.create = [](const common::ProgramContext& context) {
    return std::make_unique<MistrelProgram>(context);
  };
  return definition;
}

}  // namespace quorvel::processes
