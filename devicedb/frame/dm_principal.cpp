/*
 * Holds the main database connection, the worker supervisor, the cached time-zone list and the
 * list of ignored devices, and drives them from timers on the main loop. DataModuleCreate loads
 * the settings, opens the database and starts the start-up timer; each tick then runs StartupPass,
 * which retries the connection, makes missing workers, sends requests that are due and starts the
 * broker. A failed part is thus made good by a later tick and not by the code that failed. The
 * flag finishing_ turns this off, and DataModuleDestroy sets it before it stops the broker and the
 * workers and closes the database.
 */
#include "devicedb/frame/dm_principal.h"

#include <fmt/format.h>

#include "platform/firebird/error.h"

#include <algorithm>
#include <fstream>
#include <sstream>


#include "common/config/common_functions.h"
#include "common/db/funcoes_comuns_db.h"
#include "contracts/generated/Tarnwell_Intf.h"
#include "devicedb/requests/notifications.h"
#include "platform/crash/crash_settings.h"
#include "platform/ini/ini_file.h"

namespace quorvel::devicedb {

namespace fb = platform::firebird;
using common::TLogLevel;

namespace {

// First tick, tick after a good pass, tick after a failed one.
constexpr platform::SupervisorTicks kStartupTicks{platform::Milliseconds(500),
                                                  platform::Milliseconds(10000),
                                                  platform::Milliseconds(3000)};

// The result is text for the log line alone. A null pointer, which the loop's error handler may
// receive, gives "Exception", as does an exception that is not a database error.
std::string ClassNameOf(const std::exception* e) {
  if (e == nullptr) return "Exception";
  if (dynamic_cast<const fb::DatabaseError*>(e) != nullptr) return "EFIBError";
  return "Exception";
}

std::string ShortDateTime(platform::TDateTime t) {
  const platform::DateParts p = t.ToParts();
  return fmt::format("{:02}/{:02}/{:02} {:02}:{:02}:{:02}", p.day, p.month, p.year % 100, p.hour,
                     p.minute, p.second);
}

void SetUpLogger(common::TQuorvelLogger& log, const char* prefix, const char* folder, bool multi,
                 int days, TLogLevel level) {
  log.SetPrefixo(prefix);
  log.SetDiretorio(folder);
  log.SetMultiThread(multi);
  log.SetMaximoDias(days);
  log.SetLogLevel(level);
}

}  // namespace

// Clock, broker, broker starter and loop are dereferenced in the initialiser list, so those four
// pointers must be set in the dependencies. The timers and handlers created here keep `this`,
// which ties them to the object's life and address.
TdmPrincipal::TdmPrincipal(MainDependencies dependencies)
    : deps_(std::move(dependencies)),
      clock_(*deps_.clock),
      broker_(*deps_.broker),
      broker_starter_(*deps_.broker_starter),
      loop_(*deps_.loop),
      log_(clock_),
      gc_log_(clock_),
      time_zone_cache_(platform::TDateTime::FromLocal(clock_.Now())),
      ignored_semaphore_("ListaDispositivosIgnorados", common::TQuorvelSemaphore::kSemLimite,
                         clock_),
      collector_(broker_, log_, database_mutex_),
      startup_timer_(
          loop_, kStartupTicks, [this] { return StartupPass(); },
          [this] { return finishing_.load(); }) {
  SetUpLogger(log_, "LogServidorDB_", "Logs/Tarnwell/", true, 60, TLogLevel::stError);
  log_.SetMaximoLinhasTela(1000);
  log_.SetStringsTela(&screen_);
  SetUpLogger(gc_log_, "logGC_", "Logs/Tarnwell/", false, 60, TLogLevel::stDebug);
  // Points at the timer inside startup_timer_, so that ThreadFinalizada can switch on the same
  // timer that runs the passes.
  start_timer_ = &startup_timer_.timer();
  alarm_timer_ = &loop_.CreateTimer(platform::Milliseconds(1000), [this] { TmrAlarmesTimer(); });
  connection_test_timer_ =
      &loop_.CreateTimer(platform::Milliseconds(1000), [this] { tmrTestConexTimer(); });
  // The hour set here (3600000 ms) is just the initial interval; DataModuleCreate replaces it with
  // the one from the settings.
  gc_timer_ =
      &loop_.CreateTimer(platform::Milliseconds(3600000), [this] { tmrGarbageCollectorTimer(); });
  loop_.SetErrorHandler([this](const std::exception* e) {
    log_.AdicionarErroCritico(e, "Erro Crítico em " + ClassNameOf(e), true);
  });
  database_.Events().on_timeout = [this] {
    log_.Adicionar("* * * * * Database Timeout", true, TLogLevel::stError);
  };
  // Clears the flag and does nothing more. The reconnect is left to the next start-up tick, where
  // CheckMainConnection finds the flag down.
  database_.Events().on_lost_connection = [this] { database_connected_ = false; };
  database_.Events().on_restored_connection = [this] {
    log_.Adicionar("* * * * * * Conexão Restaurada", true, TLogLevel::stError);
  };
}

TdmPrincipal::~TdmPrincipal() {
  // DataModuleDestroy sets finishing_, so an orderly shutdown is not run a second time from here.
  if (!finishing_) DataModuleDestroy();
  // The shared database functions must not keep pointing at this connection.
  if (common::DataBaseDefault() == &database_) common::SetarDataBaseDefault(nullptr, 0, nullptr);
}

std::string TdmPrincipal::Title() {
  return fmt::format("GPS_QuorvelTarnwell - Versão {}", common::GetBuildInfo());
}

std::filesystem::path TdmPrincipal::ProgramFile(const std::string& extension) const {
  return deps_.program_folder / (deps_.program_name + extension);
}

void TdmPrincipal::Pausa(int ms) {
  // A pause function given in the dependencies replaces the sleep on the clock, so code that must
  // wait should go through this method.
  if (deps_.pause)
    deps_.pause(platform::Milliseconds(ms));
  else
    clock_.SleepFor(platform::Milliseconds(ms));
}

void TdmPrincipal::ScreenLog(std::string text) {
  // The text is moved into the task because the caller may be the reconnect thread or the broker
  // start, whose locals can be gone when the main loop gets to it.
  loop_.Forward([this, text = std::move(text)] { log_.Adicionar(text, true, TLogLevel::stError); });
}

void TdmPrincipal::DataModuleCreate() {
  finishing_ = false;
  common::SetDefaultRoleName(common::kUnnamedRole);
  new_alarms_ = true;  // the first alarm tick sends one "NovosAlarmes"
  alarm_timer_->SetEnabled(false);
  try {
    // With an error code these file calls do not throw for a folder that cannot be made or a path
    // that cannot be checked, so start-up goes on.
    std::error_code ignored;
    std::filesystem::create_directories(deps_.program_folder / "Buffer", ignored);
    const std::filesystem::path con = ProgramFile(".con");
    // Without the file the connection text stays empty, and CheckMainConnection then makes no
    // attempts to connect.
    if (std::filesystem::exists(con, ignored))
      connection_text_ = common::ReadConnectionFile(con, &log_);
    // Must come before OpenDatabase, which passes the configured transaction time-out on to the
    // shared database functions.
    CarregarConfigIni();
    OpenDatabase();
    // The supervisor does not exist yet at this point. CreateWorkers checks for that, so a tick
    // that came early would make no workers and leave them to the next one.
    startup_timer_.Start();
    gc_timer_->SetInterval(platform::Milliseconds(config_.AtomCleanupIntervalMs()));
    if (config_.ControleGC) gc_timer_->SetEnabled(true);
    // Read before MakeSupervisor, which builds its rows from these switches; loading them later
    // would have no effect on the rows.
    platform::IniFile switches(deps_.program_folder / "ConfigQuorvelServers.dat");
    switches_ = CarregarHabilitados(switches);
  } catch (const std::exception& e) {
    log_.AdicionarErroCritico(e, "TdmPrincipal.DataModuleCreate.", true);
  }
  // Placed outside the try block so that the look-ups and the supervisor exist even when settings
  // or database failed, and later ticks can still make workers. The null checks keep existing
  // objects when the method is called again.
  if (!lookups_) lookups_ = std::make_unique<MainLookups>(database_, database_mutex_, log_, clock_);
  if (!supervisor_) supervisor_ = MakeSupervisor();
}

void TdmPrincipal::CarregarConfigIni() {
  log_.Adicionar("CarregarConfigIni", true, TLogLevel::stError);
  try {
    platform::IniFile ini(ProgramFile(".dat"));
    config_ = ReadProgramSettings(ini);
    platform::ConfigurarEurekaLog(
        ini,
        platform::CrashReportTarget{deps_.program_folder / "Logs" / "Tarnwell", deps_.program_name,
                                    common::GetBuildInfo()},
        clock_,
        [this](const std::string& notice) { log_.Adicionar(notice, true, TLogLevel::stError); });
    // Applied after the settings are read. If reading throws, the logger keeps the level it had,
    // and the statement after the try block copies that level to the clean-up log in both cases.
    log_.SetLogLevel(config_.Level);
    AtualizarListaIgnorados(config_.Replicado, false);
  } catch (const std::exception& e) {
    log_.AdicionarErroCritico(e, "TdmPrincipal.CarregarConfigIni", true);
  }
  gc_log_.SetLogLevel(log_.LogLevel());
}

void TdmPrincipal::OpenDatabase() {
  // database_mutex_ guards the connection object against the reconnect thread and the workers'
  // make_database function.
  std::lock_guard lock(database_mutex_);
  auto& s = database_.Settings();
  s.sql_dialect = 3;
  s.timeout_ms = 16000;
  s.wait_for_restore_connect_ms = 1000;
  database_.SetAutoReconnect(true);
  // The result is not used: a failure is logged inside, and the state is taken from Connected()
  // below. Starting without a database is allowed.
  common::IdentificarBD(connection_text_, &log_, database_);
  common::SetarDataBaseDefault(&database_, config_.TimeOutTransacao, &log_, clock_);
  database_connected_ = database_.Connected();
  // Remembers that the connection is owed, so that the first success afterwards is announced once
  // as restored.
  database_missing_ = !database_connected_;
}

bool TdmPrincipal::DatabaseConnected() { return database_connected_.load(); }

// The main connection is retried by the supervisor, off the main loop.
void TdmPrincipal::CheckMainConnection() {
  // Without a connection text there is nothing to try, and while an attempt is under way a second
  // one must not start, since ticks can come faster than a connection attempt ends.
  if (connection_text_.empty() || reconnecting_) return;
  if (DatabaseConnected()) {
    // Connected again, by this retry or by a look-up's own reconnect.
    if (database_missing_.exchange(false))
      log_.Adicionar("* * * * * * Conexão Restaurada", true, TLogLevel::stError);
    return;
  }
  database_missing_ = true;
  // The earlier thread clears reconnecting_ as its last statement, so once the check above has
  // passed this join has next to nothing left to wait for.
  if (reconnect_thread_.joinable()) reconnect_thread_.join();
  reconnecting_ = true;
  reconnect_thread_ = std::jthread([this] {
    try {
      {
        // The lock covers the connection attempt alone and is released before the flags are set
        // and the line is forwarded to the screen.
        std::lock_guard lock(database_mutex_);
        database_.Connect();
      }
      database_connected_ = true;
      reconnect_failure_logged_ = false;
      if (database_missing_.exchange(false)) ScreenLog("* * * * * * Conexão Restaurada");
    } catch (const std::exception& e) {
      // One failure is logged per outage: the exchange returns true for the following attempts,
      // and a success resets the flag.
      if (!reconnect_failure_logged_.exchange(true))
        log_.AdicionarErroCritico(e, "TdmPrincipal.ReconectarBanco", true);
    }
    reconnecting_ = false;
  });
}

void TdmPrincipal::tmrLigaServidorTimer() { startup_timer_.Tick(); }

platform::SupervisorTimer::Outcome TdmPrincipal::StartupPass() {
  bool succeeded = true;
  std::string last_step_text;
  try {
    CheckMainConnection();
    // Both this call and StartBroker write the name of the step they are at into last_step_text,
    // which the handler below puts into the log line.
    CreateWorkers(last_step_text);
    Pausa(100);
    // While the main connection is down the list is not loaded here: the main loop never waits
    // for a connection attempt.
    const TGMT list = DatabaseConnected() ? getListaHorarioGMT() : TGMT{};
    // Due once per load of the list; while the broker is not running it stays due, so the
    // request is not lost to the start-up ticks that come before the manager.
    bool due = false;
    // Example: while the broker is down RequestedAt stays 0 and nothing is sent. On the first tick
    // with a manager running the time is stored and the request goes to each topic; later ticks
    // see a value other than 0 and send nothing.
    if (!ListIsEmpty(list) && broker_.GerenciamentoIniciado()) {
      std::lock_guard lock(time_zone_mutex_);
      due = time_zone_cache_.RequestedAt().Value() == 0;
      if (due) time_zone_cache_.SetRequestedAt(platform::TDateTime::FromLocal(clock_.Now()));
    }
    // Sent after the mutex is released, so a slow broker does not hold up other users of the
    // time-zone list.
    if (due) {
      for (const char* topic : kTechnologyTopics)
        SolicitarInformacao(broker_, "", topic, "PedirListaHorarioGMT", "");
    }
    // Delivers a list that SendIgnoredList had to put off. The semaphore is taken because
    // AtualizarListaIgnorados may be rebuilding the same list.
    if (ignored_list_due_ && broker_.GerenciamentoIniciado()) {
      common::SemaphoreGuard guard(ignored_semaphore_);
      SendIgnoredList(ignored_list_);
    }
    if (!broker_.GerenciamentoIniciado()) StartBroker(last_step_text);
    // The tag lets the alarm timer be switched on here once, at the first pass that gets this far.
    // Later passes leave it alone, because TmrAlarmesTimer switches it off and on by itself.
    if (alarm_timer_->Tag == 0) {
      alarm_timer_->Tag = 1;
      alarm_timer_->SetEnabled(true);
    }
  } catch (const std::exception& e) {
    succeeded = false;
    log_.AdicionarErroCritico(e, "LigarServidor." + last_step_text, true);
  }
  // The outcome picks the wait until the next tick: 10 seconds after a good pass, 3 seconds after
  // a failed one.
  return succeeded ? platform::SupervisorTimer::Outcome::kGood
                   : platform::SupervisorTimer::Outcome::kFailed;
}

std::unique_ptr<common::WorkerSupervisor> TdmPrincipal::MakeSupervisor() {
  auto environment = [this] {
    WorkerEnvironment env;
    env.clock = &clock_;
    env.main_log = &log_;
    // Workers call this later from their own side, so it takes the mutex itself; calling it with
    // database_mutex_ already held would deadlock.
    env.make_database = [this] {
      std::lock_guard lock(database_mutex_);
      return common::CriarDatabase();
    };
    return env;
  };
  common::SupervisorHooks hooks;
  hooks.log = &log_;
  hooks.post = [this](std::function<void()> task) { loop_.Post(std::move(task)); };
  hooks.pause = [this](platform::Milliseconds ms) { Pausa(static_cast<int>(ms.count())); };
  hooks.ended = [this](std::size_t, common::SupervisedWorker& worker) {
    ThreadFinalizada(static_cast<TProcessar&>(worker));
  };
  // The macro workers' process-server notices share one buffer transaction.
  hooks.created = [this](std::size_t row) {
    // The supervisor numbers its rows by the value of WorkerId, a rule that Worker and StopWorkers
    // rely on as well. The first of the three macro workers to be made creates the buffer
    // connection, and the others find it present.
    const auto id = static_cast<WorkerId>(row);
    if ((id == WorkerId::ProcessarMacros1 || id == WorkerId::ProcessarMacros2 ||
         id == WorkerId::ProcessarMacrosConsulta) &&
        !collector_.HasBufferConnection()) {
      collector_.SetBufferConnection(common::CriarConexao("ConexaoBuffer", &database_));
    }
  };
  return std::make_unique<common::WorkerSupervisor>(
      SupervisorRows(switches_, config_, deps_.worker_factories, environment), std::move(hooks));
}

void TdmPrincipal::CreateWorkers(std::string& last_text) {
  // The check on finishing_ keeps a late tick from making a worker again after StopWorkers has
  // ended it.
  if (supervisor_ && !finishing_) supervisor_->CreateMissing(last_text);
}

void TdmPrincipal::StartBroker(std::string& last_text) {
  // A start already under way is left to finish; the ticks keep calling until the manager reports
  // that it is running.
  if (broker_starter_.Starting()) return;
  last_text = "Iniciando Gerenciamento ActiveMQ";
  log_.Adicionar(last_text, true, TLogLevel::stError);
  common::BrokerStartPass pass;
  pass.processing =
      deps_.processing ? deps_.processing : common::ClasseDe<common::TProcessarSolicitacoes>();
  pass.connection = config_.Broker;
  pass.failure_log = &log_;
  pass.report = [this](const std::string& row) { ScreenLog(row); };
  broker_starter_.Start(std::move(pass));
}

std::shared_ptr<TProcessar> TdmPrincipal::Worker(WorkerId id) const {
  // Null before DataModuleCreate has made the supervisor. Callers must check the result on each
  // use and should not store it.
  if (!supervisor_) return nullptr;
  // Every row's factory makes a TProcessar.
  return std::static_pointer_cast<TProcessar>(supervisor_->Get(static_cast<std::size_t>(id)));
}

void TdmPrincipal::ThreadFinalizada(TProcessar& worker) {
  // The row is freed before the timer is switched on, so that the pass which follows finds it
  // empty and can make a new worker.
  if (supervisor_) supervisor_->Release(worker);
  if (!finishing_ && start_timer_->Tag == 0) {
    start_timer_->Tag = 1;
    start_timer_->SetEnabled(true);
  } else {
    ++start_timer_->Tag;
  }
}

void TdmPrincipal::TmrAlarmesTimer() {
  // Off for the length of the tick, so a slow send is not followed by a tick that was already
  // waiting.
  alarm_timer_->SetEnabled(false);
  // Cleared before the send: alarms stored meanwhile raise the flag for a later tick. Without a
  // broker writer the notice would go nowhere, so the flag waits for one.
  if (broker_.HasWriter() && new_alarms_.exchange(false)) ProcessarAlarmesNovos();
  alarm_timer_->SetEnabled(true);
}

void TdmPrincipal::ProcessarAlarmesNovos() {
  try {
    NovosAlarmes(broker_);
  } catch (const std::exception& e) {
    log_.AdicionarErroCritico(e, "ProcessarAlarmesNovos.Notificar novos Alarmes", true);
  }
}

void TdmPrincipal::RecordConnectionTest(int origin) {
  // Origins are bits: 1 for AVL and 2 for DBC. Two tests that arrive before the timer fires
  // combine to 3, and a single line reports "AVL & DBC".
  connection_test_tag_ |= origin;
  connection_test_timer_->SetEnabled(true);
}

void TdmPrincipal::tmrTestConexTimer() {
  connection_test_timer_->SetEnabled(false);
  // Reads and clears in one step, so an origin recorded just after it is kept for the next tick
  // and not wiped.
  const int tag = connection_test_tag_.exchange(0);
  const char* origin = tag == 1   ? "AVL"
                       : tag == 2 ? "DBC"
                       : tag == 3 ? "AVL & DBC"
                                  : "Desconhecido";
  log_.AdicionarFmt(true, TLogLevel::stError, "Conexão vinda de {} às {} - Ok", origin,
                    ShortDateTime(platform::TDateTime::FromLocal(clock_.Now())));
}

void TdmPrincipal::tmrGarbageCollectorTimer() {
  gc_timer_->SetEnabled(false);
  // The leaked window atoms this clean-up removes exist only on the original window platform.
  gc_log_.Adicionar(
      "Verificando Garbage Colector: nenhuma tabela global de átomos nesta plataforma", false,
      TLogLevel::stDebug);
  if (!finishing_ && config_.ControleGC) gc_timer_->SetEnabled(true);
}

platform::TDateTime TdmPrincipal::PedidoGMT() {
  std::lock_guard lock(time_zone_mutex_);
  return time_zone_cache_.RequestedAt();
}

platform::TDateTime TdmPrincipal::ValidadeGMT() {
  std::lock_guard lock(time_zone_mutex_);
  return time_zone_cache_.ValidUntil();
}

TGMT TdmPrincipal::getListaHorarioGMT() {
  TGMT result;
  if (finishing_) return result;
  // time_zone_mutex_ is taken first and database_mutex_ second. Code that needs both must keep
  // this order, or two threads could wait for each other.
  std::lock_guard lock(time_zone_mutex_);
  const platform::TDateTime now = platform::TDateTime::FromLocal(clock_.Now());
  if (!time_zone_cache_.NeedsLoad(now)) return *time_zone_cache_.List();
  std::string step;
  std::lock_guard database(database_mutex_);
  try {
    // `step` follows the progress of the load, and its last value becomes the end of the log text
    // if something throws.
    step = "Criar nova conexão";
    log_.Adicionar(step, false, TLogLevel::stDebug);
    if (!time_zone_transaction_)
      time_zone_transaction_ = common::CriarConexao("getListaHorarioGMT", &database_);
    step = "IniciarTransacao";
    log_.Adicionar(step, false, TLogLevel::stDebug);
    // The transaction object is kept from one load to the next, while its database transaction is
    // started and committed for each load.
    if (!time_zone_transaction_->InTransaction()) time_zone_transaction_->Start();
    LoadTimeZoneList(*time_zone_transaction_, result, step);
    time_zone_transaction_->Commit();
    log_.AdicionarFmt(false, TLogLevel::stError,
                      "{:02} Horários baseados em Mapas e {:02} veículos carregados",
                      result.ListaEmpresas->Count(), result.ListaVeiculos->Count());
    // The cache takes the list after the commit, so a load that throws earlier leaves the previous
    // list in place.
    time_zone_cache_.Loaded(result, now);
  } catch (const std::exception& e) {
    common::ReverterTransacao(time_zone_transaction_.get());
    log_.AdicionarErroCritico(e, "TdmPrincipal.getListaHorarioGMT." + step, true);
    // A failed load answers with the last good list when there is one.
    if (time_zone_cache_.List()) return *time_zone_cache_.List();
  }
  return result;
}

void TdmPrincipal::AtualizarListaIgnorados(bool replicated, bool force) {
  // With force the given mode is ignored and the list is rebuilt for the mode already held, which
  // rereads the file after an edit. Without force, a call that does not change the mode does
  // nothing.
  if (!force && replicated == replicated_) return;
  if (!force) replicated_ = replicated;
  common::SemaphoreGuard guard(ignored_semaphore_);
  // Leaving replicated mode ends with an empty list, and that empty list is still sent, so the
  // receivers are told of the change.
  ignored_list_.clear();
  ignored_list_made_ = true;
  if (replicated_) {
    platform::IniFile ini(ProgramFile(".dat"));
    int total = 0;
    if (ini.SectionExists("IGNORADOS")) {
      total = ini.ReadInteger("IGNORADOS", "TOTAL", 0);
    } else {
      ini.WriteInteger("IGNORADOS", "TOTAL", 0);
    }
    if (!ini.ValueExists("IGNORADOS", "DISPOSITIVO_0")) ini.WriteString("IGNORADOS", "DISPOSITIVO_0", "");
    // With TOTAL=3 and the entries "A", "A" and an empty one, the list becomes just "A": blanks
    // and duplicates are dropped. Entries numbered from TOTAL upwards are not read.
    for (int i = 0; i < total; ++i) {
      const std::string serial = ini.ReadString("IGNORADOS", fmt::format("DISPOSITIVO_{}", i), "");
      if (!serial.empty() &&
          std::find(ignored_list_.begin(), ignored_list_.end(), serial) == ignored_list_.end())
        ignored_list_.push_back(serial);
    }
  }
  // Called with the semaphore held, as in StartupPass, so the list cannot change while it is being
  // copied into the message.
  SendIgnoredList(ignored_list_);
}

void TdmPrincipal::SendIgnoredList(const std::vector<std::string>& list) {
  // Before the manager runs, a message would leave without this server's own topic as its reply
  // topic: the list then waits for the first tick that finds the manager running.
  if (!broker_.GerenciamentoIniciado()) {
    ignored_list_due_ = true;
    return;
  }
  ignored_list_due_ = false;
  contracts::Tarnwell_Intf::ListaVeiculoCRC items;
  for (const std::string& serial : list) items.Add().NumeroSerie = serial;
  for (const char* topic : kTechnologyTopics)
    SolicitarInformacao(broker_, "", topic, "ListaIgnorados", items);
}

bool TdmPrincipal::VerificarReplicado(const std::string& serial) {
  // In replicated mode with "100" on the list, "100" gives false and "200" gives true. With an
  // empty list the answer is true for every serial, and outside replicated mode it is false for
  // every serial without touching the semaphore.
  if (!replicated_) return false;
  common::SemaphoreGuard guard(ignored_semaphore_);
  if (ignored_list_.empty()) return true;
  return std::find(ignored_list_.begin(), ignored_list_.end(), serial) == ignored_list_.end();
}

void TdmPrincipal::NotificarAtualizarVeiculos() {
  log_.Adicionar("Notificar AtualizarVeiculos", true, TLogLevel::stError);
  static constexpr WorkerId kOrder[] = {WorkerId::ProcessarAlarmes_V2,
                                        WorkerId::ProcessarPeriodico,
                                        WorkerId::ProcessarEstatistico,
                                        WorkerId::ProcessarMacros2,
                                        WorkerId::ProcessarMacrosConsulta,
                                        WorkerId::ProcessarMacros1,
                                        WorkerId::ProcessarIgnicao,
                                        WorkerId::ProcessarRFID,
                                        WorkerId::ProcessarCan,
                                        WorkerId::ProcessarMifare,
                                        WorkerId::ProcessarAPC,
                                        WorkerId::ProcessarSerial,
                                        WorkerId::ProcessarDadosTempoReal};
  for (WorkerId id : kOrder) {
    // Reached are the workers that run at this moment and implement VehicleListHolder; the rest
    // are passed over without a log line.
    if (auto w = Worker(id)) {
      if (auto* target = dynamic_cast<VehicleListHolder*>(w.get())) target->AtualizarVeiculos();
    }
  }
  // The look-ups are absent before DataModuleCreate and after the connection step of the shutdown,
  // hence the check.
  if (lookups_) lookups_->ClearVehicleMacros();
}

void TdmPrincipal::RecarregarListas() {
  NotificarAtualizarVeiculos();
  // Taken after the workers have been notified, so the time-zone lock is not held while their own
  // code runs.
  std::lock_guard lock(time_zone_mutex_);
  time_zone_cache_.Reload();
}

void TdmPrincipal::SetControleGC(bool on) {
  config_.ControleGC = on;
  // The setting is stored even during shutdown, but the timer is not started again then.
  gc_timer_->SetEnabled(on && !finishing_);
}

void TdmPrincipal::AjustarNivelLog(TLogLevel level) {
  log_.SetLogLevel(level);
  for (WorkerId id : {WorkerId::ProcessarCMD_DBC, WorkerId::ProcessarEnvioComandos,
                      WorkerId::ProcessarAlarme, WorkerId::ProcessarPeriodico,
                      WorkerId::ProcessarEstatistico}) {
    if (auto w = Worker(id)) w->Log().SetLogLevel(TLogLevel::stError);
  }
  gc_log_.SetLogLevel(level);
}

void TdmPrincipal::AtualizarVersaoFW_Key(const std::string& serial, const std::string& version) {
  log_.Adicionar("AtualizarVersaoFW_Key", false, TLogLevel::stDebug);
  for (WorkerId id : {WorkerId::ProcessarEstatistico, WorkerId::ProcessarMacros1}) {
    if (auto w = Worker(id)) {
      // The worker is asked through an interface, so one that does not keep keyboard versions is
      // skipped without this method knowing its class.
      if (auto* target = dynamic_cast<FirmwareVersionHolder*>(w.get()))
        target->AtualizarVersaoFW_Key(serial, version);
    }
  }
}

void TdmPrincipal::StopWorkers() {
  if (!supervisor_) return;
  // Writers hand commands to the command worker and stored records to the batching sender while
  // they end, so those two end after them, the sender last.
  std::vector<std::vector<std::size_t>> stages(3);
  for (WorkerId id : StopOrder()) {
    // Stage 2 holds the batching sender, stage 1 the command worker and stage 0 the other workers
    // in StopOrder. Within a stage the ids keep the order that StopOrder gives.
    const std::size_t stage =
        id == WorkerId::ProcessarCMD_DBC ? 2 : id == WorkerId::ProcessarEnvioComandos ? 1 : 0;
    stages[stage].push_back(static_cast<std::size_t>(id));
  }
  supervisor_->StopInStages(stages);
}

void TdmPrincipal::DataModuleDestroy() {
  // Every step runs even when an earlier one failed.
  auto step = [this](const char* name, const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      log_.AdicionarErroCritico(e, std::string("DM_Destroy: ") + name, true);
    } catch (...) {
      log_.AdicionarErroCritico(nullptr, std::string("DM_Destroy: ") + name, true);
    }
  };
  step("Finalizando", [this] {
    // Set before anything is stopped, because ThreadFinalizada and CreateWorkers look at it:
    // workers that end from here on are not made again.
    finishing_ = true;
    log_.Adicionar("Finalizando servidor", true, TLogLevel::stError);
    {
      // The reconnect thread holds this mutex during an attempt, so the shutdown may wait here
      // until that attempt ends.
      std::lock_guard lock(database_mutex_);
      database_.SetAutoReconnect(false);
    }
    startup_timer_.Stop();
    alarm_timer_->SetEnabled(false);
    connection_test_timer_->SetEnabled(false);
    gc_timer_->SetEnabled(false);
  });
  step("Gerenciamento ActiveMQ", [this] {
    Pausa(100);
    if (broker_.GerenciamentoIniciado())
      log_.Adicionar("Terminando Gerenciamento ActiveMQ", true, TLogLevel::stError);
    // The broker stops before the workers, so requests from it do not arrive while the workers
    // they would need are being taken down.
    broker_starter_.Stop();
  });
  step("Workers", [this] { StopWorkers(); });
  step("Conexão", [this] {
    Pausa(100);
    // The join must come before database_mutex_ is locked below: the reconnect thread needs that
    // mutex to finish, and joining it while holding the lock would block both for good.
    if (reconnect_thread_.joinable()) reconnect_thread_.join();
    // The look-ups, the buffer connection and the time-zone transaction all use database_, so they
    // are released before it disconnects.
    lookups_.reset();
    collector_.ReleaseBufferConnection();
    std::lock_guard lock(database_mutex_);
    common::ReverterTransacao(time_zone_transaction_.get());
    time_zone_transaction_.reset();
    database_.Disconnect();
    // The shared database functions hold this address for the process, so it is cleared once the
    // connection is closed, provided no other database has been set in the meantime.
    if (common::DataBaseDefault() == &database_) common::SetarDataBaseDefault(nullptr, 0, nullptr);
    database_connected_ = false;
    log_.Adicionar("Conexão principal encerrada", true, TLogLevel::stError);
  });
  step("Travas", [this] {
    Pausa(100);
    log_.Adicionar("Servidor finalizado", true, TLogLevel::stError);
  });
}

}  // namespace quorvel::devicedb
