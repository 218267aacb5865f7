/*
 * Starts, drives and shuts down the process server around one repeating tick on the main loop.
 * Start-up reads the settings, connects the database, builds the worker supervisor and only then
 * arms the tick. Each tick has the supervisor create missing workers, starts the broker when
 * needed and polls the database for collector events and route work, which it passes to the worker
 * threads. Workers reach each other through callbacks that look up the current worker on each
 * call, because a worker may end and be replaced. Settings, supervisor and insertion mark each
 * have their own mutex, and finishing_ tells the tick, the polls and the alarm storage to stop.
 */
#include "processes/frame/dm_principal.h"

#include <fmt/format.h>

#include <cstdio>
#include <random>
#include <stdexcept>
#include <thread>

#include "common/config/common_functions.h"
#include "common/db/funcoes_comuns_db.h"
#include "common/manager/requests.h"
#include "processes/alarms/alarm_storage.h"
#include "processes/alarms/alarm_timers.h"
#include "platform/ini/ini_file.h"
#include "processes/frame/database_polls.h"
#include "processes/frame/worker_roles.h"
#include "processes/mail/enviador_email.h"
#include "processes/periodic/processar_periodico.h"
#if QV_PROCESSES_SECTORS
#include "processes/sectors/processar_rotas.h"
#include "processes/sectors/processar_setores.h"
#endif

namespace quorvel::processes {

namespace fb = platform::firebird;
using common::TLogLevel;

namespace {

// The three intervals are equal and the tick reports kGood even after an error it caught, so
// failures do not change its pace.
constexpr platform::SupervisorTicks kTicks{TdmPrincipal::kTickInterval, TdmPrincipal::kTickInterval,
                                           TdmPrincipal::kTickInterval};
constexpr int64_t kConfigRereadMs = 60000;

// Each log starts at stDebug, so the messages written before the settings are read are not
// filtered by the configured level.
void SetUp(common::TQuorvelLogger& log, const char* prefix) {
  log.SetPrefixo(prefix);
  log.SetDiretorio("Logs/ServidorProcessos/");
  log.SetMultiThread(true);
  log.SetMaximoDias(60);
  log.SetMaximoLinhasTela(1000);
  log.SetLogLevel(TLogLevel::stDebug);
}

}  // namespace

Loggers::Loggers(platform::Clock& clock)
    : Logger(clock),
      LogPeriodicos(clock),
      LogAlarmes(clock),
      LogSetores(clock),
      LogRotas(clock),
      LogEmails(clock),
      LogAlarmesPeriodico(clock) {
  SetUp(Logger, "LogServidorProcessos_");
  SetUp(LogPeriodicos, "LogPeriodicos_");
  SetUp(LogAlarmes, "LogAlarmes_");
  SetUp(LogSetores, "LogSetores_");
  SetUp(LogRotas, "LogRotas_");
  SetUp(LogEmails, "LogEmails_");
  SetUp(LogAlarmesPeriodico, "LogAlarmesPeriodico_");
}

// The references are taken from deps_, because the parameter has already been moved from; this
// relies on deps_ being declared before them in the class. The clock, broker, broker starter and
// loop pointers must not be null. The alarm timers start here, but the tick stays idle until
// DataModuleCreate.
TdmPrincipal::TdmPrincipal(MainDependencies dependencies)
    : deps_(std::move(dependencies)),
      clock_(*deps_.clock),
      broker_(*deps_.broker),
      broker_starter_(*deps_.broker_starter),
      loop_(*deps_.loop),
      logs_(clock_),
      tick_(
          loop_, kTicks,
          [this] {
            tmrProcuraPendenciasTimer();
            return platform::SupervisorTimer::Outcome::kGood;
          },
          [this] { return finishing_.load(); }) {
  logs_.Logger.SetStringsTela(&screen_);
  AlarmTimers::Wiring timers;
  timers.clock = &clock_;
  timers.alarm_log = &logs_.LogAlarmes;
  timers.log = &logs_.Logger;
  // The alarm thread is looked up at expiry and not captured, since it may have been replaced by
  // then. Without one, the expiry wakes nobody.
  timers.expired = [this] {
    if (auto alarms = ThrAlarmes()) alarms->Wake();
  };
  timers_ = std::make_unique<AlarmTimers>(std::move(timers));
  timers_->Start();
  loop_.SetErrorHandler([this](const std::exception* e) {
    const std::string what = e ? e->what() : "";
    logs_.Logger.Adicionar(fmt::format("Erro em {} [{}] -> {}", "Exception", "", what), true,
                           TLogLevel::stDebug);
  });
  database_.Events().on_timeout = [this] {
    logs_.Logger.Adicionar("* * * * * Database Timeout", true, TLogLevel::stWarning);
  };
  database_.Events().on_lost_connection = [this] { database_connected_ = false; };
  database_.Events().on_restored_connection = [this] {
    database_connected_ = true;
    logs_.Logger.Adicionar("* * * * * * Conexão Restaurada", true, TLogLevel::stError);
  };
}

// Runs the full shutdown only if DataModuleDestroy has not been called yet, with finishing_ as the
// marker. The supervisor goes before the loop's error handler, and that handler must be cleared
// because it captures this object. The process-wide default database is reset only while it still
// points to this object's database.
TdmPrincipal::~TdmPrincipal() {
  if (!finishing_) DataModuleDestroy();
  timers_->Stop();
  supervisor_.reset();
  loop_.SetErrorHandler({});
  if (common::DataBaseDefault() == &database_) common::SetarDataBaseDefault(nullptr, 0, nullptr);
}

std::string TdmPrincipal::Title() {
  return fmt::format("GPS_QuorvelGeoCode - Versão {}", common::GetBuildInfo());
}

std::filesystem::path TdmPrincipal::ProgramFile(const std::string& extension) const {
  return deps_.program_folder / (deps_.program_name + extension);
}

void TdmPrincipal::Pausa(int ms) {
  if (deps_.pause)
    deps_.pause(platform::Milliseconds(ms));
  else
    clock_.SleepFor(platform::Milliseconds(ms));
}

// The text is moved into the closure, so the caller's string may go away before the loop writes
// the line. The broker start uses this for its progress reports.
void TdmPrincipal::ScreenLog(std::string text, TLogLevel level) {
  loop_.Forward(
      [this, text = std::move(text), level] { logs_.Logger.Adicionar(text, true, level); });
}

// Poll deadlines are kept on the steady clock, so a change of the system time neither delays a
// poll nor triggers one early.
int64_t TdmPrincipal::SteadyMs() const {
  return std::chrono::duration_cast<platform::Milliseconds>(clock_.SteadyNow().time_since_epoch())
      .count();
}

// LogAlarmesPeriodico takes its level from LogPeriodicos, so it has to be set after the loop.
// LogEmails is not in the list and keeps the level given by SetUp.
void TdmPrincipal::ApplyLogLevel(TLogLevel level) {
  for (common::TQuorvelLogger* log :
       {&logs_.Logger, &logs_.LogAlarmes, &logs_.LogSetores, &logs_.LogPeriodicos, &logs_.LogRotas})
    log->SetLogLevel(level);
  logs_.LogAlarmesPeriodico.SetLogLevel(logs_.LogPeriodicos.LogLevel());
}

// Prepares everything the tick uses, in order of dependence, while step holds the name of the
// current stage for the error text. An exception is logged first, then the insertion mark and the
// default database are still set, and only afterwards does the method throw if the tick was never
// armed. A caller therefore sees either a running tick or an exception.
void TdmPrincipal::DataModuleCreate() {
  common::SetDefaultRoleName(common::kUnnamedRole);
  std::string step = "Iniciando Carga";
  auto& log = logs_.Logger;
  std::string connection_text;
  bool armed = false;
  try {
    finishing_ = false;
    // A deadline of 0 has already passed, so the first tick runs both polls without waiting for an
    // interval.
    next_events_ms_ = 0;
    next_routes_ms_ = 0;
    log.Adicionar("Lendo arquivo de configurações", true, TLogLevel::stDebug);

    step = "Ler arquivo configuracao";
    const std::filesystem::path con = ProgramFile(".con");
    std::error_code ignored;
    if (std::filesystem::exists(con, ignored))
      connection_text = common::ReadConnectionFile(con, &log);
    else
      log.Adicionar(fmt::format("Não encontrou arquivo de configuração : {}", con.string()), true,
                    TLogLevel::stDebug);

    step = "Ler Arquivo Ini";
    platform::IniFile ini(ProgramFile(".dat"));
    ProgramSettings read = ReadProgramSettings(ini);
    {
      // The file is read into a local copy first, so the lock covers only the assignment and other
      // threads do not wait for the disk.
      std::lock_guard lock(settings_mutex_);
      settings_ = read;
    }
    log.Adicionar(
        fmt::format("Recarregar configuração de operações a cada {} hora(s)", read.DeltaOperacao),
        true, TLogLevel::stDebug);
    // A negative LevelIndex means that no level is applied: the logs stay at the one they already
    // have.
    if (read.LevelIndex >= 0) ApplyLogLevel(read.Level());
    if (deps_.broker_log_level) deps_.broker_log_level(read.BrokerLogLevel);

    step = "IdentificarBD-";
    auto& s = database_.Settings();
    s.sql_dialect = 3;
    s.timeout_ms = 16000;
    s.wait_for_restore_connect_ms = 1000;
    database_.SetAutoReconnect(true);
    common::IdentificarBD(connection_text, &log, database_);
    database_connected_ = database_.Connected();

    step = "CarregarConfigServers";
    platform::IniFile switch_file(deps_.program_folder / "ConfigQuorvelServers.dat");
    switches_ = CarregarConfigServers(switch_file);

    step = "ProcessMessages";
    // switches_ has to be loaded by now, because MakeSupervisor uses it to choose the supervisor's
    // rows.
    auto supervisor = MakeSupervisor();
    {
      std::lock_guard lock(supervisor_mutex_);
      supervisor_ = std::move(supervisor);
    }
    log.Adicionar(fmt::format("Aguardar {} ms para Iniciar Servidor", kTickInterval.count()), true,
                  TLogLevel::stDebug);
    // Arming comes last: a tick needs the settings, the database and the supervisor prepared
    // above. An exception in any earlier step leaves armed false.
    tick_.Start();
    armed = true;
  } catch (const std::exception& e) {
    log.AdicionarErroCritico(e, "Erro em dmPrincipal.DataModuleCreate -> " + step, true);
  }
  {
    std::lock_guard lock(mark_mutex_);
    // With the default date as the mark, the first poll takes the rows left in the buffer table
    // with a later insertion time, not just those inserted from now on.
    last_insertion_ = platform::TDateTime();
  }
  common::SetarDataBaseDefault(&database_, 16, &log, clock_);
  // Without the tick nothing would ever start: the program ends instead of seeming to run.
  if (!armed)
    throw std::runtime_error("início interrompido em \"" + step + "\": nenhuma thread será criada");
}

namespace {

// "hh:nn:ss" of Alarmes/TimeOutAlarmes_Sem_Motorista; a text that is not a time gives a minute.
platform::Milliseconds DriverAlarmInterval(const std::string& text) {
  int h = 0, m = 0, sec = 0;
  // Two fields are enough and missing seconds count as 0: "00:05" gives 300000 ms and "00:01:30"
  // gives 90000 ms. The fields have no upper limit, so "00:90:00" is accepted as 90 minutes.
  if (std::sscanf(text.c_str(), "%d:%d:%d", &h, &m, &sec) < 2 || h < 0 || m < 0 || sec < 0)
    return platform::Milliseconds{60000};
  return platform::Milliseconds{((h * 60 + m) * 60 + sec) * 1000LL};
}

}  // namespace

// Fills a table of factories that run later, when the supervisor creates a worker. Values read
// from Settings() directly in a factory are fixed for that worker's life, while those read inside
// a nested callback follow later changes. The closures capture this object, so the workers must
// have ended before it is destroyed; DataModuleDestroy joins them for that reason.
std::unique_ptr<common::WorkerSupervisor> TdmPrincipal::MakeSupervisor() {
  std::map<WorkerId, ProcessWorkerFactory> factories;
  factories[WorkerId::RegrasAlarmes] = [this](std::function<void()>) {
    RuleContext context;
    context.clock = &clock_;
    context.log = &logs_.Logger;
    context.alarm_log = &logs_.LogAlarmes;
    context.periodic_log = &logs_.LogAlarmesPeriodico;
    // The reload interval and the distance URL are copied when the rules are created. The
    // itinerary timeout is passed as a callback, so a changed setting reaches rules that already
    // exist.
    context.delta_hours = Settings().DeltaOperacao;
    context.road_distance_url = Settings().RoadDistanceBaseUrl;
    context.itinerary_timeout_minutes = [this] { return getItinerarioTime(); };
    context.request_history = [this](const std::string& serial) {
      common::InserirPendenciaBaixaHistorico(broker_, serial, "00", "10",
                                             "Baixa Historico - Servidor Processos [Regras Alarmes]");
    };
    context.timers = timers_.get();
    // The result tells the rules whether the positions were handed over: false means that sectors
    // are switched off or that no sector worker exists at the moment.
    context.sectors = [this](const ListaPontoPeriodico& positions) {
      if (!switches_.Setores) return false;
      const auto sectors = WorkerAs<SectorIntake>(WorkerId::ThrSetores);
      if (!sectors) return false;
      sectors->AdicionarPeriodico(positions);
      return true;
    };
    context.driver_alert = [this](const contracts::TipoGeoReferenciamento_Intf::TComandoDispositivo&
                                      command) {
      if (!switches_.Setores) return false;
      const auto sectors = WorkerAs<SectorIntake>(WorkerId::ThrSetores);
      if (!sectors) return false;
      sectors->EnviarAlertaMotorista(command);
      return true;
    };
    return std::make_shared<RulesHolder>(deps_.rules(context));
  };
  factories[WorkerId::ThrAlarmes] = [this](std::function<void()> end_notice) {
    TProcessarAlarme::Wiring wiring;
    wiring.clock = &clock_;
    wiring.log = &logs_.LogAlarmes;
    wiring.periodic_log = &logs_.LogAlarmesPeriodico;
    wiring.rules = [this] { return RegrasAlarmes(); };
    // The alarm worker calls this when a reload ends; posting moves the update of the reload flag
    // and its log line onto the main loop.
    wiring.reload_done = [this] { loop_.Post([this] { HabilitarReinicializacao(); }); };
    wiring.end_notice = std::move(end_notice);
    // Each call builds a new store from a fresh snapshot of the settings, so changed driver alarm
    // values apply from the next store the alarm worker asks for. The lambdas inside still look up
    // the rules and the email worker on every use.
    wiring.store = [this] {
      const ProgramSettings settings = Settings();
      AlarmStorageSettings storage;
      storage.clock = &clock_;
      storage.log = &logs_.LogAlarmes;
      storage.driver_days = settings.QtdeDiasAlarmesSemMotorista;
      storage.driver_interval = DriverAlarmInterval(settings.TimerProcAlarmesMotorista);
      storage.terminated = [this] { return finishing_.load(); };
      storage.synchronised_events = true;
      storage.end_events = [this](int operation, const std::string& end_event) {
        const auto rules = RegrasAlarmes();
        // The rules may be absent, or may not implement AlarmValidation. Either case answers
        // false, meaning that no end event is known, and the alarm is then not tied to one.
        auto* validation = dynamic_cast<AlarmValidation*>(rules.get());
        return validation && validation->TemEventoFim(operation, end_event);
      };
      storage.pause = [](platform::Milliseconds ms) { std::this_thread::sleep_for(ms); };
      storage.email.send = [this](const TNovoAlarme& alarm) {
        // False tells the store that no sender took the alarm, which happens while the email
        // worker is missing and waiting for a tick to create it again.
        const auto email = WorkerAs<EmailList>(WorkerId::ThrEmail);
        if (!email) return false;
        email->InformarNovoAlarme(alarm);
        return true;
      };
      // The sender ends; the tick creates a new one.
      storage.email.drop = [this] {
        if (const auto worker = Worker(WorkerId::ThrEmail)) worker->RequestStop();
      };
      return std::unique_ptr<AlarmStore>(std::make_unique<FirebirdAlarmStore>(storage));
    };
    wiring.history_wait_ms = [this] { return getItinerarioAguardo(); };
    wiring.report_reprocessing = [this](const std::vector<int>& vehicles) {
      contracts::ServidorDataBase_Intf::ListaInteiro list;
      for (int vehicle : vehicles) list.Add(vehicle);
      common::InformarReprocessamentoAlarmes(broker_, list);
    };
    wiring.reprocess_periodic = [this] { return Settings().ReprocessarAlarmesPeriodicos; };
    wiring.reprocessing_minutes = [this] { return Settings().TempoMaximoEsperaAlarme; };
    wiring.distance_wait_hours = [this] { return Settings().HorasMaximasEsperaDistancia; };
    wiring.timers = timers_.get();
    wiring.report = [this](const ListaAvisoNovosAlarmes& list) {
      common::InformarNovosAlarmes(broker_, list);
    };
    auto worker = std::make_shared<TProcessarAlarme>(std::move(wiring));
    worker->Start();
    return worker;
  };
  // The certificate file and the map address are copied here, so a change to either takes effect
  // only when a new sender is created.
  factories[WorkerId::ThrEmail] = [this](std::function<void()> end_notice) {
    TEnviadorEmail::Wiring wiring;
    wiring.clock = &clock_;
    wiring.log = &logs_.LogEmails;
    wiring.options.smtp.ca_file = Settings().EmailCaFile;
    wiring.options.map_base_url = Settings().EmailMapBaseUrl;
    wiring.end_notice = std::move(end_notice);
    auto worker = std::make_shared<TEnviadorEmail>(std::move(wiring));
    worker->Start();
    return worker;
  };
  factories[WorkerId::ThrPeriodicos] = [this](std::function<void()> end_notice) {
    TProcessarPeriodico::Wiring wiring;
    wiring.clock = &clock_;
    wiring.log = &logs_.LogPeriodicos;
    wiring.main_log = &logs_.Logger;
    wiring.settings = [this] {
      const ProgramSettings s = Settings();
      PeriodicSettings p;
      p.MaxPeriodicosProcessados = s.MaxPeriodicosProcessados;
      p.TempoMaximoEsperaPeriodico = s.TempoMaximoEsperaPeriodico;
      p.TempoMinimoEsperaLimpezaPeriodico = s.TempoMinimoEsperaLimpezaPeriodico;
      p.Setores = switches_.Setores;
      return p;
    };
    wiring.sectors = [this](const ListaPontoPeriodico& list) {
      if (const auto sectors = WorkerAs<SectorIntake>(WorkerId::ThrSetores))
        sectors->AdicionarPeriodico(list);
    };
    wiring.alarms = [this](const ListaPontoPeriodico& list) {
      if (auto alarms = ThrAlarmes()) alarms->GerarAlarmesPeriodico(list);
    };
    wiring.report = [this](const ListaPontoPeriodico& list) {
      if (deps_.broker) common::InformarNovosPeriodicos(*deps_.broker, list);
    };
    wiring.end_notice = std::move(end_notice);
    auto worker = std::make_shared<TProcessarPeriodico>(std::move(wiring));
    worker->Start();
    return worker;
  };
#if QV_PROCESSES_SECTORS
  factories[WorkerId::ThrSetores] = [this](std::function<void()> end_notice) {
    sectors::TProcessarSetores::Wiring wiring;
    wiring.clock = &clock_;
    wiring.log = &logs_.LogSetores;
    wiring.main_log = &logs_.Logger;
    wiring.broker = &broker_;
    wiring.database = [] { return common::CriarDatabase(); };
    wiring.max_dias_setores_antigos = Settings().MaxDiasSetoresAntigos;
    wiring.integracao = Settings().IntegracaoTarvo;
    wiring.ini = ProgramFile(".dat");
    // The false result lets the sector worker know that no alarm thread received the alarm. The
    // point is passed by address and belongs to the caller.
    wiring.alarme_pacman = [this](int32_t codigo, const sectors::TPontoPeriodico& ponto) {
      auto alarms = ThrAlarmes();
      if (!alarms) return false;
      alarms->GerarAlarmesPacman(codigo, &ponto);
      return true;
    };
    wiring.alarme_atraso = [this](const sectors::TSetorRealizado& e, int tipo,
                                  platform::TDateTime quando) {
      auto alarms = ThrAlarmes();
      if (!alarms) return false;
      alarms->GerarAlarmesCumprimento(e.CodigoSetorCumprimento, e.CodigoVeiculo,
                                      e.CodigoDispositivo, tipo, quando);
      return true;
    };
    wiring.end_notice = std::move(end_notice);
    auto worker = std::make_shared<sectors::TProcessarSetores>(std::move(wiring));
    worker->Start();
    return worker;
  };
  factories[WorkerId::ThrRotas] = [this](std::function<void()> end_notice) {
    sectors::TProcessarRotas::Wiring wiring;
    wiring.clock = &clock_;
    wiring.log = &logs_.LogRotas;
    wiring.broker = &broker_;
    wiring.database = [] { return common::CriarDatabase(); };
    wiring.geocode = Settings().FazerRequisicaoGeoCode;
    wiring.espera = std::chrono::seconds(Settings().GeoCodeEsperaSegundos);
    wiring.end_notice = std::move(end_notice);
    auto worker = std::make_shared<sectors::TProcessarRotas>(std::move(wiring));
    worker->Start();
    return worker;
  };
#endif
  // This runs after the built-in entries so that a factory supplied through the dependencies
  // replaces the one with the same id.
  for (const auto& [id, factory] : deps_.worker_factories) factories[id] = factory;

  common::SupervisorHooks hooks;
  hooks.log = &logs_.Logger;
  hooks.post = [this](std::function<void()> task) { loop_.Post(std::move(task)); };
  hooks.pause = [this](platform::Milliseconds ms) { Pausa(static_cast<int>(ms.count())); };
  return std::make_unique<common::WorkerSupervisor>(SupervisorRows(switches_, factories),
                                                    std::move(hooks));
}

// Runs the periodic work in a fixed order: connection, workers, broker, one setting, the two polls
// and the commit. An exception ends this pass only; the steps after it are skipped until the next
// tick, and step names the place in the log. Workers come before the polls because a poll needs
// its worker to pass the result to.
void TdmPrincipal::tmrProcuraPendenciasTimer() {
  if (finishing_) return;
  auto& log = logs_.Logger;
  std::string step = "Verificando Conexao existente";
  try {
    if (!connection_) {
      // The generator is seeded once per thread and kept between calls. The connection name gets a
      // suffix from 0 to 4999.
      static thread_local std::minstd_rand random(std::random_device{}());
      connection_ =
          common::CriarConexao(fmt::format("ServidorProcessos_{}", random() % 5000), &database_);
    }
    step = "Criando Objetos";
    std::string last;
    if (supervisor_) supervisor_->CreateMissing(last);

    step = "Gerenciamento ActiveMQ";
    // Starting() covers an attempt still in progress, so successive ticks do not launch a second
    // one beside it.
    if (!broker_.GerenciamentoIniciado() && !broker_starter_.Starting()) StartBroker();

    step = "ReprocessarAlarmesPeriodicos";
    const int64_t now = SteadyMs();
    // A negative time means the file has not been read yet. Afterwards the flag is refreshed once
    // a minute: a read at 5000 ms is followed by the first tick at or after 65000 ms. Only this
    // one key is reread, and a missing key counts as true.
    if (last_config_read_ms_ < 0 || now - last_config_read_ms_ >= kConfigRereadMs) {
      platform::IniFile ini(ProgramFile(".dat"));
      const bool value = ini.ReadBool("CONFIGURACAO", "ReprocessarAlarmesPeriodicos", true);
      std::lock_guard lock(settings_mutex_);
      settings_.ReprocessarAlarmesPeriodicos = value;
      last_config_read_ms_ = now;
    }

    step = "verificarEventosColetor";
    if (now >= next_events_ms_.load() && !finishing_) {
      log.Adicionar("Procurando Eventos de Coletor no Banco", true, TLogLevel::stDebug);
      // A poll that fails is tried again a little later, not on every tick.
      next_events_ms_ = now + kFailedPollRetry.count();
      verificarEventosColetor();
    }
    step = "verificarRotas";
    if (now >= next_routes_ms_.load() && switches_.Rotas && !finishing_) {
      log.Adicionar("Procurando Rotas no Banco", true, TLogLevel::stDebug);
      next_routes_ms_ = now + kFailedPollRetry.count();
      verificarRotas();
    }
    step = "Commit";
    // Neither poll ends its transaction: the event poll commits retaining and the route poll does
    // not commit. This closes it, so no transaction stays open between ticks.
    if (connection_ && connection_->InTransaction()) connection_->Commit();
  } catch (const std::exception& e) {
    log.AdicionarErroCritico(e, "tmrProcuraPendenciasTimer." + step, true);
    common::ReverterTransacao(connection_.get());
  }
}

// The broker settings are read again for each attempt, so a corrected address is used the next
// time a tick tries to connect. A processing class from the dependencies takes precedence over the
// default one.
void TdmPrincipal::StartBroker() {
  logs_.Logger.Adicionar("Tentando conectar no Active MQ", true, TLogLevel::stError);
  common::BrokerStartPass pass;
  pass.processing =
      deps_.processing ? deps_.processing : common::ClasseDe<common::TProcessarSolicitacoes>();
  pass.connection = Settings().Broker;
  pass.failure_log = &logs_.Logger;
  pass.report = [this](const std::string& line) { ScreenLog(line); };
  broker_starter_.Start(std::move(pass));
}

// Without an alarm thread nothing is read and the mark stays where it was, so the events wait in
// the table for a later poll. The next poll is scheduled in that case too.
void TdmPrincipal::verificarEventosColetor() {
  auto alarms = ThrAlarmes();
  if (alarms && connection_) {
    const CollectorPoll poll =
        LerEventosColetor(*connection_, UltimaVerificacaoApontamento(), finishing_);
    logs_.Logger.Adicionar(
        fmt::format("Encontrado {} Eventos de Terminal Remoto", poll.events.GetCount()), true,
        TLogLevel::stDebug);
    if (!finishing_ && poll.events.GetCount() > 0) {
      logs_.LogAlarmes.Adicionar(
          fmt::format("Notificado {} Eventos Encontrados no BD", poll.events.GetCount()), false,
          TLogLevel::stWarning);
      // The mark moves only after the events have been handed over. If the handover throws, the
      // old mark stays and the same rows are read again on the retry.
      alarms->AdicionarEventosColetor(poll.events);
      std::lock_guard lock(mark_mutex_);
      last_insertion_ = poll.high_water;
    }
  }
  if (!finishing_) SetarProximaVerificacaoEventos();
}

void TdmPrincipal::verificarRotas() {
  auto routes = Worker(WorkerId::ThrRotas);
  if (routes && connection_) {
    const bool work = RotasComTrabalho(*connection_, platform::TDateTime::FromLocal(clock_.Now()));
    if (work && !finishing_ && switches_.Rotas) {
      // The worker is asked for the RouteWork interface and not for a concrete class, so a
      // substituted route worker can be woken as well, provided it implements it.
      if (auto* waker = dynamic_cast<RouteWork*>(routes.get())) waker->AcordarThread();
    }
  }
  if (!finishing_) SetarProximaVerificacaoRotas();
}

void TdmPrincipal::SetarProximaVerificacaoEventos() {
  // The interval counts from the end of the poll, so a slow query does not bring the next one
  // closer.
  next_events_ms_ = SteadyMs() + kPollInterval.count();
}

void TdmPrincipal::SetarProximaVerificacaoRotas() {
  next_routes_ms_ = SteadyMs() + kPollInterval.count();
}

platform::TDateTime TdmPrincipal::UltimaVerificacaoApontamento() const {
  std::lock_guard lock(mark_mutex_);
  return last_insertion_;
}

int TdmPrincipal::getItinerarioAguardo() {
  std::lock_guard lock(settings_mutex_);
  return settings_.ItinerarioAguardaProcessamento;
}

int TdmPrincipal::getItinerarioTime() {
  std::lock_guard lock(settings_mutex_);
  // The limited value is written back, which is why this getter needs the lock for more than
  // reading: 2 becomes 5 and 45 becomes 30, and later snapshots from Settings() show the limited
  // number.
  settings_.ItinerarioTempoTimeout = std::clamp(settings_.ItinerarioTempoTimeout, 5, 30);
  return settings_.ItinerarioTempoTimeout;
}

ProgramSettings TdmPrincipal::Settings() const {
  std::lock_guard lock(settings_mutex_);
  return settings_;
}

// Returns an empty string on success and the error text on failure. If reading or converting the
// fields throws, the old settings stay; an exception after the assignment leaves the new ones in
// place. The lock is held throughout, including the broker callbacks, so threads that call
// Settings() wait until those return.
std::string TdmPrincipal::AtualizarVariaveis(const ConsoleFields& fields) {
  std::lock_guard lock(settings_mutex_);
  try {
    platform::IniFile ini(ProgramFile(".dat"));
    ProgramSettings next = processes::AtualizarVariaveis(ini, settings_, fields);
    settings_ = next;
    if (next.LevelIndex >= 0) ApplyLogLevel(next.Level());
    if (deps_.apply_broker) deps_.apply_broker(next.Broker, next.BrokerLogLevel);
    if (deps_.broker_log_level) deps_.broker_log_level(next.BrokerLogLevel);
    return {};
  } catch (const std::exception& e) {
    logs_.Logger.AdicionarErroCritico(e, "Erro em DMPrincipal.AtualizarVariaveis", true);
    return e.what();
  }
}

// The enum value doubles as the supervisor's row index. The lock covers only the lookup, and the
// returned shared pointer keeps the worker alive for the caller even if the supervisor replaces it
// meanwhile. Null means that there is no supervisor or no such worker now, so callers have to test
// it.
std::shared_ptr<common::SupervisedWorker> TdmPrincipal::Worker(WorkerId id) const {
  std::lock_guard lock(supervisor_mutex_);
  return supervisor_ ? supervisor_->Get(static_cast<std::size_t>(id)) : nullptr;
}

std::shared_ptr<TProcessarAlarme> TdmPrincipal::ThrAlarmes() const {
  return std::dynamic_pointer_cast<TProcessarAlarme>(Worker(WorkerId::ThrAlarmes));
}

std::shared_ptr<RuleReloads> TdmPrincipal::RegrasAlarmes() const {
  auto holder = std::dynamic_pointer_cast<RulesHolder>(Worker(WorkerId::RegrasAlarmes));
  return holder ? holder->Rules() : nullptr;
}

std::vector<std::string> TdmPrincipal::WorkerSummaries() const {
  std::lock_guard lock(supervisor_mutex_);
  return supervisor_ ? supervisor_->Resumo() : std::vector<std::string>{};
}

bool TdmPrincipal::RecarregarOperacoes() {
  logs_.Logger.Adicionar("RECARREGANDO OPERAÇÕES", true, TLogLevel::stError);
  auto alarms = ThrAlarmes();
  if (!alarms || !RegrasAlarmes()) return false;
  // The flag is set before the request because the reload finishes on another thread; setting it
  // afterwards could overwrite the reset made by HabilitarReinicializacao and leave it on.
  reload_running_ = true;
  alarms->ReinicializarRegras();
  return true;
}

void TdmPrincipal::HabilitarReinicializacao() {
  reload_running_ = false;
  logs_.Logger.Adicionar("OPERAÇÕES RECARREGADAS", true, TLogLevel::stDebug);
}

bool TdmPrincipal::RecarregarSetores() {
  auto sectors = Worker(WorkerId::ThrSetores);
  if (!sectors || finishing_) return false;
  constexpr const char* kText = "PRESSIONADO PARA RECARREGAR SETORES";
  logs_.LogSetores.Adicionar(kText, true, TLogLevel::stDebug);
  // The sector thread ends; the tick creates a new one, which loads everything again.
  sectors->RequestStop();
  logs_.Logger.Adicionar(kText, true, TLogLevel::stDebug);
  return true;
}

// Takes the server down from the outside in: no new ticks, then the workers, the rules, the broker
// and finally the database. Workers are joined before the rules are released because their
// callbacks use them. The connection goes before the database it belongs to.
void TdmPrincipal::DataModuleDestroy() {
  auto& log = logs_.Logger;
  // Every step runs even when an earlier one failed.
  auto step = [&](const std::string& name, const std::function<void()>& f, bool pause = true) {
    log.Adicionar("[DESTROY] " + name, true, TLogLevel::stDebug);
    try {
      f();
    } catch (const std::exception& e) {
      log.AdicionarErroCritico(e, "dmPrincipal." + name, true);
    }
    if (pause) Pausa(100);
  };
  // This comes first so that a poll in progress leaves its loop and alarm storage sees the end
  // request. It also keeps the destructor from running the shutdown a second time.
  step("Desativar Servidor", [this] { finishing_ = true; });
  step("Desligar AutoReconenct FIB", [this] { database_.SetAutoReconnect(false); });
  step("Desligar Timers", [this] { tick_.Stop(); });
  for (const StopStep& stop : StopSteps()) {
    step(
        stop.step,
        [this, id = stop.id] {
          // The local shared pointer keeps the worker alive until its thread has been joined.
          if (auto worker = Worker(id)) {
            worker->RequestStop();
            worker->JoinThread();
          }
        },
        stop.id != WorkerId::ThrEmail);
  }
  // The tick runs on this loop too, so none is running while these steps run.
  step("Aguardar Fim Execução Timer", [] {});
  step("Liberar RegrasAlarmes", [this] {
    if (!supervisor_) return;
    std::vector<std::size_t> order;
    for (const StopStep& stop : StopSteps()) order.push_back(static_cast<std::size_t>(stop.id));
    // The rules are added after the workers that call into them, so StopAll receives them as the
    // last entry.
    order.push_back(static_cast<std::size_t>(WorkerId::RegrasAlarmes));
    supervisor_->StopAll(order);
    timers_->Stop();
  });
  step("Terminar Comunicação AMQ", [this] { broker_starter_.Stop(); });
  step("Liberar Qrys", [] {});
  step("Liberar Seções Críticas", [] {});
  step(
      "Verificar Conexão",
      [&] {
        if (connection_) {
          // The commit and the release are separate nested steps: a failed commit is logged, yet
          // the connection is still released and the database still disconnected.
          step(
              "Commitar",
              [this] {
                if (connection_->InTransaction()) connection_->Commit();
              },
              false);
          step(
              "Liberar FConexao",
              [this] {
                Pausa(0);
                connection_.reset();
              },
              false);
        }
        database_.Disconnect();
        database_connected_ = false;
        if (common::DataBaseDefault() == &database_)
          common::SetarDataBaseDefault(nullptr, 0, nullptr);
      },
      false);
  Pausa(1000);
  log.Adicionar("[DESTROY] THE END", true, TLogLevel::stDebug);
}

}  // namespace quorvel::processes
