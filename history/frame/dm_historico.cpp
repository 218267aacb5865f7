/*
 * Runs the history service from start to end. DataModuleCreate reads the settings and sets up the
 * database, then starts a timer whose StartupPass creates whatever part is still absent and
 * replaces senders that have ended. Broker requests enter through the functions in
 * request_services_: batches and downloads go to the distributor, whose workers call back through
 * WorkerServices for commands, bus sending and replication. threads_mutex_ guards the pointers to
 * these parts, and database_mutex_ is the inner lock wherever it is taken together with another.
 * DataModuleDestroy sets finishing_, stops the timers, then ends the threads before it
 * disconnects.
 */
#include "history/frame/dm_historico.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include "common/db/funcoes_comuns_db.h"
#include "common/config/common_functions.h"
#include "devicedb/requests/cmd_dbc_sender.h"
#include "common/manager/request_forms.h"
#include "contracts/runtime/class_attributes.h"
#include "history/workers/history_worker_handle.h"
#include "platform/crash/crash_settings.h"
#include "platform/firebird/query.h"
#include "platform/ini/ini_file.h"

namespace quorvel::history {

using common::TLogLevel;

namespace {

// The technology servers asked to fetch the time-zone list again.
constexpr const char* kTechnologyTopics[] = {"AvlVelmira",  "CanVelmira",    "MifareVelmira",
                                             "APCVelmira",  "RfidVelmira",   "SerialVelmira",
                                             "TecladoVelmira"};

constexpr platform::SupervisorTicks kStartupTicks{platform::Milliseconds(500),
                                                  platform::Milliseconds(10000),
                                                  platform::Milliseconds(3000)};

// Both loggers write to the same folder and differ by prefix. The level given here holds only
// until DataModuleCreate applies the configured one.
void SetUpLogger(common::TQuorvelLogger& log, const char* prefix, const char* folder, bool multi,
                 TLogLevel level) {
  log.SetPrefixo(prefix);
  log.SetDiretorio(folder);
  log.SetMultiThread(multi);
  log.SetMaximoDias(60);
  log.SetLogLevel(level);
}

// Group or other permission bits on a file that holds the database password.
bool OthersMayRead(const std::filesystem::path& file, mode_t* mode) {
  struct stat info {};
  // A file that cannot be examined gives false and leaves `mode` untouched, which is why the
  // callers start it at 0.
  if (::stat(file.c_str(), &info) != 0) return false;
  *mode = info.st_mode & 0777;
  // Any single bit for group or others is enough: 0640 leaves 040 and gives true, 0600 leaves 0
  // and gives false.
  return (info.st_mode & (S_IRWXG | S_IRWXO)) != 0;
}

// Copies `from` to a new file `to` made owner-only; an existing `to` is kept.
bool CopyOwnerOnly(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return false;
  // O_EXCL makes the open fail when `to` exists, in one step with the creation. The 0600 applies
  // from that moment, so there is no time at which others could open the new file.
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return false;
  char buffer[4096];
  bool ok = true;
  while (in && ok) {
    in.read(buffer, sizeof buffer);
    // The last read usually comes up short and sets the stream's fail state, yet gcount still
    // tells how much arrived. A file of 10000 bytes is written as 4096, 4096 and 1808, and then
    // the loop ends.
    const auto n = in.gcount();
    if (n > 0) ok = ::write(fd, buffer, static_cast<size_t>(n)) == n;
  }
  ::close(fd);
  return ok;
}

}  // namespace

// Members are initialised in the order of their declaration, so deps_ has to come before clock_
// and the timers, which read from it. The argument itself is already moved from by then. The five
// minutes of commands_timer_ are replaced by the configured interval in DataModuleCreate.
TdmPrincipal::TdmPrincipal(HistoryDependencies dependencies)
    : deps_(std::move(dependencies)),
      clock_(*deps_.clock),
      log_(clock_),
      distributor_log_(clock_),
      commands_timer_(deps_.loop->CreateTimer(platform::Milliseconds(5 * 60000),
                                              [this] { tmrComandosBaixaTimer(); })),
      connection_test_timer_(deps_.loop->CreateTimer(platform::Milliseconds(1000),
                                                     [this] { tmrTestConexTimer(); })),
      time_zone_cache_(platform::TDateTime::FromLocal(clock_.Now())),
      startup_timer_(
          *deps_.loop, kStartupTicks, [this] { return StartupPass(); },
          [this] { return finishing_.load(); }) {
  SetUpLogger(log_, "LogServidorDB_", "Logs/TarnwellHistorico/", true, TLogLevel::stError);
  log_.SetMaximoLinhasTela(1000);
  log_.SetStringsTela(&screen_);
  SetUpLogger(distributor_log_, "logDistribuidor_", "Logs/TarnwellHistorico/", true,
              TLogLevel::stError);

  request_services_ = std::make_shared<HistoryRequestServices>();
  request_services_->broker = deps_.broker;
  // The lock is held across the call so that DataModuleDestroy cannot take the distributor away in
  // the middle of it. That stays cheap because ProcessarHistorico only appends. False means the
  // batch was not queued, either before the first StartupPass or while finishing; the second case
  // is logged.
  request_services_->queue_batch = [this](const tw::THistoricoRastreamento& batch) {
    std::lock_guard lock(threads_mutex_);
    if (!distributor_ || finishing_) {
      if (finishing_)
        log_.AdicionarFmt(false, TLogLevel::stError,
                          "Lote recebido durante a finalização não armazenado: [{}] pacote {} com "
                          "{} pontos", batch.NumeroSerie, batch.IDPacotes,
                          const_cast<tw::THistoricoRastreamento&>(batch).GetPontosLista().Count());
      return false;
    }
    distributor_->ProcessarHistorico(batch);
    return true;
  };
  // Three kinds of answer: no value when there is no distributor, a negative number when the
  // request was not queued or no code could be drawn, otherwise the new command code.
  request_services_->queue_download =
      [this](const TSolicitacaoBaixa& request) -> std::optional<int32_t> {
    int32_t queued = 0;
    {
      std::lock_guard lock(threads_mutex_);
      if (!distributor_) return std::nullopt;
      // The 0 stands in for a code, so that the distributor does no database work while
      // threads_mutex_ is held. The caller gets the real code from the generator below.
      queued = distributor_->InserirBaixaHistorico(request, [] { return 0; });
    }
    // The code comes from the database, with no lock of the threads held.
    return queued < 0 ? queued : getCodigoComandoDispositivo();
  };
  request_services_->download_finished = [this](const std::string& serial, int32_t code) {
    auto commands = Commands();
    if (!commands) return false;
    commands->NotificarFinalizacaoBHR(serial, code);
    return true;
  };
  request_services_->reload_lists = [this] { RecarregarListas(); };
  request_services_->connection_test = [this](int origin) { RecordConnectionTest(origin); };
}

// A drain time of 0 skips the wait for queued batches. After an explicit DataModuleDestroy this
// second call finds finishing_ set and nothing left to end, and returns at once.
TdmPrincipal::~TdmPrincipal() { DataModuleDestroy(platform::Milliseconds(0)); }

std::string TdmPrincipal::Title() {
  return fmt::format("GPS_QuorvelTarnwellHistorico - Versão {}", common::GetBuildInfo());
}

std::filesystem::path TdmPrincipal::ProgramFile(const std::string& extension) const {
  return deps_.program_folder / (deps_.program_name + extension);
}

void TdmPrincipal::CopiarConfiguracaoPadrao() {
  // The device database server's files, from this program's own folder (never the working
  // folder), each copied owner-only and only when missing.
  const auto con = ProgramFile(".con");
  const auto source_con = deps_.program_folder / "corvane.con";
  // With an error code passed in, `exists` answers false on an error instead of throwing, so a
  // path that cannot be checked counts as missing.
  std::error_code ignored;
  // With a connection file of its own the program keeps its own settings too.
  if (std::filesystem::exists(con, ignored)) return;
  if (std::filesystem::exists(source_con, ignored)) {
    mode_t mode = 0;
    if (OthersMayRead(source_con, &mode))
      log_.AdicionarFmt(true, TLogLevel::stError,
                        "CopiarConfiguracaoPadrao: {} não copiado: pode ser lido por outros "
                        "usuários (permissões {:o})", source_con.string(), mode);
    else
      CopyOwnerOnly(source_con, con);
  }
  const auto dat = ProgramFile(".dat");
  const auto source_dat = deps_.program_folder / "corvane.dat";
  if (!std::filesystem::exists(dat, ignored) && std::filesystem::exists(source_dat, ignored))
    std::filesystem::copy_file(source_dat, dat, ignored);
}

// TOTAL says how many numbered keys are read, from DISPOSITIVO_0 up to TOTAL - 1. With TOTAL = 3
// and DISPOSITIVO_1 blank, two serials are added. The first two lines write the default keys into
// a file that lacks them, so there is an entry to edit.
void TdmPrincipal::CarregarIgnorados(platform::IniFile& ini) {
  if (!ini.SectionExists("IGNORADOS")) ini.WriteInteger("IGNORADOS", "TOTAL", 0);
  if (!ini.ValueExists("IGNORADOS", "DISPOSITIVO_0")) ini.WriteString("IGNORADOS", "DISPOSITIVO_0", "");
  const int total = ini.ReadInteger("IGNORADOS", "TOTAL", 0);
  // Workers look serials up through VerificarReplicado on their own threads, possibly while the
  // console loads the list again.
  std::lock_guard lock(ignored_mutex_);
  for (int i = 0; i < total; ++i) {
    const auto serial = ini.ReadString("IGNORADOS", fmt::format("DISPOSITIVO_{}", i), "");
    if (!serial.empty()) ignored_.insert(serial);
  }
}

void TdmPrincipal::SetReplicado(bool on) {
  replicated_ = on;
  config_.Replicado = on;
  if (!on) return;
  platform::IniFile ini(ProgramFile(".dat"));
  CarregarIgnorados(ini);
}

// Switching off is temporary: the timer runs only while the commands are off, and its tick calls
// this method with true, which stops it again. With MinutosComandosBaixa = 5, commands switched
// off at 10:00 come back at 10:05.
void TdmPrincipal::SetInserirComandoHistorico(bool on) {
  download_commands_on_ = on;
  commands_timer_.SetEnabled(!on);
  if (on)
    log_.Adicionar("Inserir Comando Historico ligado", false, TLogLevel::stWarning);
  else
    log_.AdicionarFmt(false, TLogLevel::stWarning,
                      "Inserir Comando Historico desligado por {} minutos",
                      config_.MinutosComandosBaixa);
}

void TdmPrincipal::tmrComandosBaixaTimer() { SetInserirComandoHistorico(true); }

// Runs `step` while no StartupPass can be fired by the timer, then puts the timer back as it was.
// A timer that was already off stays off, so calls may be nested.
void TdmPrincipal::ComTimerLigaServidorDesligado(const std::function<void()>& step) {
  platform::Timer& timer = startup_timer_.timer();
  const bool was_on = timer.Enabled();
  timer.SetEnabled(false);
  const auto switch_on = [&] {
    // finishing_ is read after the step, because a shutdown begun meanwhile must not get its
    // startup timer switched on again.
    if (was_on && !finishing_) timer.SetEnabled(true);
  };
  try {
    step();
  } catch (...) {
    // The timer has to come back after a failed step too, otherwise ended senders would no longer
    // be replaced.
    switch_on();
    throw;
  }
  switch_on();
}

void TdmPrincipal::RecordConnectionTest(int origin) {
  // Origins are bits: 1 and 2 recorded before the timer fires make 3, and one log row then names
  // both.
  connection_test_tag_ |= origin;
  connection_test_timer_.SetEnabled(true);
}

void TdmPrincipal::tmrTestConexTimer() {
  // The timer goes off before the tag is taken. In the other order, an origin recorded between the
  // two would have its own timer switched off and stay unreported.
  connection_test_timer_.SetEnabled(false);
  // Reading and clearing in one step keeps an origin recorded at the same moment from being wiped
  // unseen.
  const int tag = connection_test_tag_.exchange(0);
  const char* origin = tag == 1   ? "AVL"
                       : tag == 2 ? "DBC"
                       : tag == 3 ? "AVL & DBC"
                                  : "Desconhecido";
  // The process's short date and long time.
  const auto p = platform::TDateTime::FromLocal(clock_.Now()).ToParts();
  log_.AdicionarFmt(true, TLogLevel::stError, "Conexão vinda de {} às {:02}/{:02}/{:02} {:02}:{:02}:{:02} - Ok",
                    origin, p.day, p.month, p.year % 100, p.hour, p.minute, p.second);
}

bool TdmPrincipal::TestarConexaoDB() {
  std::shared_ptr<devicedb::TProcessarCMD_DBC> sender;
  {
    std::lock_guard lock(threads_mutex_);
    // The copy keeps the sender alive after the lock is released, even if StartupPass replaces it,
    // and the test runs without holding up request handlers.
    sender = cmd_dbc_;
  }
  if (!sender || sender->Ended()) return false;
  sender->TestarConexaoDB();
  // True says the test was requested from a running sender, not what the test found.
  return true;
}

// A missing or refused file leaves connection_text_ as it was, and DataModuleCreate goes on to
// OpenDatabase with that text. A mode of 0640 is refused and shown in the log as 640; 0600 is
// read.
void TdmPrincipal::ReadConnection() {
  const auto con = ProgramFile(".con");
  std::error_code ignored;
  if (!std::filesystem::exists(con, ignored)) return;
  mode_t mode = 0;
  if (OthersMayRead(con, &mode)) {
    log_.AdicionarFmt(true, TLogLevel::stError,
                      "Arquivo de conexão {} não lido: pode ser lido por outros usuários "
                      "(permissões {:o}); restrinja com chmod 600",
                      con.string(), mode);
    return;
  }
  connection_text_ = common::ReadConnectionFile(con, &log_);
}

void TdmPrincipal::OpenDatabase() {
  std::lock_guard lock(database_mutex_);
  auto& s = database_.Settings();
  s.sql_dialect = 3;
  s.timeout_ms = 16000;
  database_.SetAutoReconnect(true);
  common::IdentificarBD(connection_text_, &log_, database_);
  common::SetarDataBaseDefault(&database_, config_.TimeOutTransacao, &log_, clock_);
}

bool TdmPrincipal::DatabaseConnected() {
  std::lock_guard lock(database_mutex_);
  return database_.Connected();
}

// `step` names the stage in the log: a failure while opening the database appears as
// TdmPrincipal.DataModuleCreate.Conectar. The first exception skips the stages after it, whose
// settings then keep the values they had.
void TdmPrincipal::DataModuleCreate() {
  finishing_ = false;
  common::SetDefaultRoleName(common::kUnnamedRole);
  std::string step = "Arquivo de conexão";
  try {
    CopiarConfiguracaoPadrao();
    ReadConnection();
    step = "CarregarConfigIni";
    log_.Adicionar("CarregarConfigIni", false, TLogLevel::stDebug);
    platform::IniFile ini(ProgramFile(".dat"));
    config_ = CarregarConfigIni(ini);
    platform::ConfigurarEurekaLog(
        ini,
        platform::CrashReportTarget{deps_.program_folder / "Logs" / "TarnwellHistorico",
                                    deps_.program_name, common::GetBuildInfo()},
        clock_,
        [this](const std::string& notice) { log_.Adicionar(notice, true, TLogLevel::stError); });
    log_.SetLogLevel(config_.Level);
    distributor_log_.SetLogLevel(config_.Level);
    level_ = config_.Level;
    // Workers get these two through WorkerServices, not from config_, so a change made while they
    // run reaches them at their next question.
    km_cut_ = config_.KMCorteHistorico;
    replicated_ = config_.Replicado;
    // Widened before the multiplication, since 32 bits would overflow above 35791 minutes. 5
    // minutes give 300000 ms.
    commands_timer_.SetInterval(platform::Milliseconds(int64_t{config_.MinutosComandosBaixa} * 60000));
    if (config_.Replicado) CarregarIgnorados(ini);
    // The bus-fleet records name the service's namespace, a setting of the installation.
    contracts::SetUnitAttributeValue("ServidorDobrel_Intf", "ImportedFromNamespace",
                                     config_.TargetNamespace);
    step = "Conectar";
    OpenDatabase();
    step = "CarregarHabilitados";
    platform::IniFile switch_file(deps_.program_folder / "ConfigQuorvelServers.dat");
    switches_ = CarregarHabilitados(switch_file);
    bus_sending_on_ = history::ServidorDobrelLigado(config_.BusLigado, switches_);
    log_.AdicionarFmt(false, TLogLevel::stWarning,
                      "ServidorDobrelLigado [{}] => fServidorDisponivel.BUS [{}] or "
                      "fServidorDisponivel.EnvioHistoricos [{}]",
                      bus_sending_on_ ? "T" : "F", switches_.BUS ? "T" : "F",
                      switches_.EnvioHistoricos ? "T" : "F");
  } catch (const std::exception& e) {
    log_.AdicionarErroCritico(e, "TdmPrincipal.DataModuleCreate." + step, true);
  }
  // Outside the try block, so the passes begin even after a failed stage above.
  startup_timer_.Start();
}

// The result points at clock_ and log_ of this object, so threads built from it must have ended
// before the object goes. make_database runs later, whenever a worker asks for its connection, and
// takes the lock at that time.
devicedb::WorkerEnvironment TdmPrincipal::Environment(const char* log_folder) {
  devicedb::WorkerEnvironment env;
  env.clock = &clock_;
  env.main_log = &log_;
  env.log_folder = log_folder;
  env.make_database = [this] {
    std::lock_guard lock(database_mutex_);
    return common::CriarDatabase();
  };
  return env;
}

// Each function looks up the current state when it is called. A worker thus follows a replaced
// command or bus sender and changed switches without being created again.
HistoryServices TdmPrincipal::WorkerServices() {
  HistoryServices s;
  s.broker = deps_.broker;
  s.replicated = [this](const std::string& serial) { return VerificarReplicado(serial); };
  s.download_commands_on = [this] { return InserirComandoHistorico(); };
  s.queue_command = [this](const tw::TEnvioComandos& request) {
    auto commands = Commands();
    if (!commands) return false;
    commands->ProcessarComando(request);
    return true;
  };
  s.bus_on = [this] { return ServidorDobrelLigado(); };
  s.to_bus = [this](int32_t vehicle, const tw::ListaPontosBaixaHistorico& points,
                    const tw::TLocalizacaoAVLS& position) {
    auto bus = Bus();
    // Without a running bus sender the answer is false and nothing is handed over.
    return bus && bus->RecebeHistorico(vehicle, points, position);
  };
  s.km_cut = [this] { return km_cut_.load(); };
  return s;
}

// Callers get a shared pointer and use it after the lock is released, so the sender outlives a
// replacement made meanwhile. An ended sender counts as absent even before StartupPass clears it.
std::shared_ptr<ThreadBus> TdmPrincipal::Bus() {
  std::lock_guard lock(threads_mutex_);
  return bus_ && !bus_->Ended() ? bus_ : nullptr;
}

std::shared_ptr<TProcessarEnvioComandos> TdmPrincipal::Commands() {
  std::lock_guard lock(threads_mutex_);
  // A sender told to end is refused as well, although its thread may still be running.
  return commands_ && !commands_->Ended() && !commands_->getTerminated() ? commands_ : nullptr;
}

// Each block acts only when its part is absent, so a pass can be repeated freely. If creating one
// part throws, the earlier ones stay, and the next pass goes on from the absent one.
// threads_mutex_ is released on that path by the lock's destructor.
platform::SupervisorTimer::Outcome TdmPrincipal::StartupPass() {
  std::string step = "Início";
  try {
    std::unique_lock lock(threads_mutex_);
    // A sender that ended after its failures, or whose settings the console changed, is
    // replaced here and never used again.
    const bool restart = restart_bus_.exchange(false);
    if (bus_ && (bus_->Ended() || restart)) {
      log_.Adicionar("Terminar ThreadServidorBus", false, TLogLevel::stWarning);
      bus_->Terminate();
      bus_.reset();
    }
    // Checked after the removal above, so a sender switched off at the console is dropped here
    // without a successor.
    if (!bus_ && BusSenderWanted(config_.BusLigado, switches_)) {
      step = "Criar ThreadBus";
      BusSettings settings;
      // SOAP needs both the BUS switch and the RO connection type. With BUS off, `soap` is false
      // even when RO is configured, and the log names the ActiveMQ visit control instead.
      settings.soap = switches_.BUS && config_.ConexaoRO();
      settings.url = config_.UrlDobrel;
      settings.envio_historicos = switches_.EnvioHistoricos;
      settings.target_namespace = config_.TargetNamespace;
      if (!switches_.BUS)
        log_.Adicionar("Ativar Servidor Controle Visitas - ActiveMQ", true, TLogLevel::stError);
      else if (settings.soap)
        log_.Adicionar("Ativar Servidor Dobrel - " + settings.url, true, TLogLevel::stError);
      else
        log_.Adicionar("Ativar Servidor Dobrel - ActiveMQ", true, TLogLevel::stError);
      bus_ = std::make_shared<ThreadBus>(clock_, deps_.broker, settings,
                                         [this] { return ServidorDobrelLigado(); }, log_,
                                         deps_.bus_soap);
      bus_->Start();
    }
    if (!distributor_) {
      step = "Criando thrProcessarHistorico";
      log_.Adicionar("Criando thrProcessarHistorico", false, TLogLevel::stDebug);
      distributor_ = std::make_unique<TDistribuidorHistoricoVeiculos>(
          clock_, config_.MaximumWorkers(),
          [this](uint16_t number, WorkerReports reports) -> std::shared_ptr<HistoryWorker> {
            // Runs each time the distributor needs another worker, not in this pass, and gives
            // every worker its own environment and services.
            return std::make_shared<HistoryWorkerHandle>(
                Environment(), number, WorkerServices(), std::move(reports),
                TDistribuidorHistoricoVeiculos::kWorkerIntervalMs);
          },
          distributor_log_, &log_);
      distributor_->Start();
    }
    if (cmd_dbc_ && cmd_dbc_->Ended()) {
      // The thread has already ended, so this join does not keep threads_mutex_ for long. The new
      // sender is created in the same pass.
      cmd_dbc_->Join();
      cmd_dbc_.reset();
    }
    if (!cmd_dbc_ && deps_.broker) {
      step = "Criando thrProcessarCMD_DBC";
      log_.Adicionar("Criando thrProcessarCMD_DBC", false, TLogLevel::stDebug);
      cmd_dbc_ = devicedb::TProcessar::Create<devicedb::TProcessarCMD_DBC>(Environment(), 1000,
                                                                           *deps_.broker);
    }
    if (commands_ && commands_->Ended()) {
      commands_->Join();
      commands_.reset();
    }
    if (!commands_) {
      step = "Criando thrProcessarEnvioComandos";
      log_.Adicionar("Criando thrProcessarEnvioComandos", false, TLogLevel::stDebug);
      commands_ = devicedb::TProcessar::Create<TProcessarEnvioComandos>(
          Environment(), 0, [this](const TProcessarEnvioComandos::TComandoDispositivo& command) {
            std::shared_ptr<devicedb::TProcessarCMD_DBC> sender;
            {
              std::lock_guard lock(threads_mutex_);
              // Looked up for every command because StartupPass may have replaced the DBC sender
              // since. Sending happens outside the lock, and without a broker there is no sender,
              // so the answer is false.
              sender = cmd_dbc_;
            }
            if (!sender) return false;
            sender->EnviarComandoDBC(command);
            return true;
          });
    }
    // The database read and the broker start below can take long, and request handlers need
    // threads_mutex_ to queue their batches.
    lock.unlock();
    step = "PedirListaHorarioGMT";
    AskForTimeZones();
    step = "Iniciando Gerenciamento ActiveMQ";
    // Once management runs, later passes skip this. While a start is still under way, StartBroker
    // itself returns early, so passes do not start it twice.
    if (deps_.broker && deps_.broker_starter && !deps_.broker->GerenciamentoIniciado())
      StartBroker();
    return platform::SupervisorTimer::Outcome::kGood;
  } catch (const std::exception& e) {
    log_.AdicionarErroCritico(e, "LigarServidor." + step, true);
    return platform::SupervisorTimer::Outcome::kFailed;
  }
}

void TdmPrincipal::AskForTimeZones() {
  // Once per run. It stays due while the broker manager does not run yet (the first passes come
  // before it starts), so the request is not lost to them.
  if (time_zones_asked_ || !DatabaseConnected()) return;
  const auto list = getListaHorarioGMT();
  // An empty list also leaves the request due, so a failed load is tried again on a later pass.
  if (devicedb::ListIsEmpty(list) || !deps_.broker || !deps_.broker->GerenciamentoIniciado()) return;
  time_zones_asked_ = true;
  for (const char* topic : kTechnologyTopics)
    common::SolicitarInformacao(*deps_.broker, "", topic, "PedirListaHorarioGMT", "");
}

// Returns a copy, so callers use the list without a lock. time_zone_mutex_ is held through the
// load, so callers arriving together wait for one load and then read the cache. While finishing,
// the answer is an empty list.
tw::TGMT TdmPrincipal::getListaHorarioGMT() {
  tw::TGMT result;
  if (finishing_) return result;
  std::lock_guard lock(time_zone_mutex_);
  // One reading of the clock serves the age check and the mark of the new load, so the list's age
  // counts from the start of the load.
  const auto now = platform::TDateTime::FromLocal(clock_.Now());
  if (!time_zone_cache_.NeedsLoad(now)) return *time_zone_cache_.List();
  std::string step = "Criar nova conexão";
  std::lock_guard database(database_mutex_);
  try {
    if (!time_zone_transaction_)
      time_zone_transaction_ = common::CriarConexao("getListaHorarioGMT", &database_);
    step = "IniciarTransacao";
    if (!time_zone_transaction_->InTransaction()) time_zone_transaction_->Start();
    devicedb::LoadTimeZoneList(*time_zone_transaction_, result, step);
    time_zone_transaction_->Commit();
    // The cache takes the list only after the commit, so a load that throws leaves the previous
    // list in place.
    time_zone_cache_.Loaded(result, now);
  } catch (const std::exception& e) {
    common::ReverterTransacao(time_zone_transaction_.get());
    log_.AdicionarErroCritico(e, "TdmPrincipal.getListaHorarioGMT." + step, true);
    // After a failed load an older list is preferred to none.
    if (time_zone_cache_.List()) return *time_zone_cache_.List();
  }
  return result;
}

// Takes up bus settings edited in the file. If the bus is on over RO and the url is blank, as with
// two spaces, it returns false and the running settings stay.
bool TdmPrincipal::ReiniciarBus() {
  platform::IniFile ini(ProgramFile(".dat"));
  const HistorySettings read = CarregarConfigIni(ini);
  if (read.BusLigado && read.ConexaoRO() &&
      read.UrlDobrel.find_first_not_of(" \t\r\n") == std::string::npos)
    return false;
  TakeBusSettings(read.BusLigado, read.TipoConexao, read.UrlDobrel);
  return true;
}

void TdmPrincipal::TakeBusSettings(bool ligado, std::string tipo, std::string url) {
  config_.BusLigado = ligado;
  config_.UrlDobrel = std::move(url);
  config_.TipoConexao = std::move(tipo);
  bus_sending_on_ = history::ServidorDobrelLigado(config_.BusLigado, switches_);
  // The sender is not touched here: the next StartupPass takes the flag and replaces it, whereas
  // bus_sending_on_ already has its new value.
  restart_bus_ = true;
  log_.AdicionarFmt(false, TLogLevel::stWarning,
                    "ReiniciarBus: ligado [{}] TipoConexao [{}] url [{}]",
                    config_.BusLigado ? "T" : "F", config_.TipoConexao, config_.UrlDobrel);
}

bool TdmPrincipal::AplicarConexaoBus(bool ligado, bool ro, const std::string& url) {
  if (ligado && ro && url.find_first_not_of(" \t\r\n") == std::string::npos) return false;
  // Unchanged settings count as success without writing the file or restarting the sender.
  if (ligado == config_.BusLigado && url == config_.UrlDobrel && ro == config_.ConexaoRO())
    return true;
  platform::IniFile ini(ProgramFile(".dat"));
  // Written to the file before they take effect, so a later ReiniciarBus or program start reads
  // the same values.
  ini.WriteBool("ServidorProcessosDobrel", "ligado", ligado);
  ini.WriteString("ServidorProcessosDobrel", "TipoConexao", ro ? "RO" : "AMQ");
  ini.WriteString("ServidorProcessosDobrel", "url", url);
  TakeBusSettings(ligado, ro ? "RO" : "AMQ", url);
  return true;
}

// Expects broker_starter to be set, which StartupPass checks before calling. The broker section is
// read from the file at each start, so edited values apply without a program restart.
void TdmPrincipal::StartBroker() {
  if (deps_.broker_starter->Starting()) return;
  log_.Adicionar("Iniciando Gerenciamento ActiveMQ", true, TLogLevel::stError);
  const auto broker_settings = ReadHistoryBrokerSection(platform::IniFile(ProgramFile(".dat")));
  common::BrokerStartPass pass;
  pass.processing = HistoryDispatcherClass(request_services_);
  pass.connection = broker_settings.connection;
  pass.failure_log = &log_;
  pass.report = [this](const std::string& row) { log_.Adicionar(row, true, TLogLevel::stError); };
  deps_.broker_starter->Start(std::move(pass));
}

// Gives a new command code, or -1 while finishing or after a database error. code_mutex_ lets one
// caller at a time use the kept transaction; database_mutex_ is taken inside it and only while
// that transaction is created.
int32_t TdmPrincipal::getCodigoComandoDispositivo() {
  if (finishing_) return -1;
  std::lock_guard lock(code_mutex_);
  std::string step = "Criar Transação";
  try {
    if (!code_transaction_) {
      std::lock_guard db(database_mutex_);
      code_transaction_ = common::CriarConexao("getCodigoComandoDispositivo", &database_);
    }
    step = "Iniciar Transação";
    if (!code_transaction_->InTransaction()) code_transaction_->Start();
    step = "Gerar Código";
    // RDB$DATABASE has exactly one row, so the generator advances once per query: from 41 it gives
    // 42. Generators stand outside transactions, so a rollback leaves a gap but does not make a
    // number come twice.
    platform::firebird::Query q(&database_, code_transaction_.get(),
                                "SELECT GEN_ID(GEN_COMANDOS_DISPOSITIVOS, 1) AS CODIGO FROM RDB$DATABASE");
    q.ExecQuery();
    const int32_t code = q.FieldByName("CODIGO").AsInteger();
    q.Close();
    code_transaction_->Commit();
    return code;
  } catch (const std::exception& e) {
    log_.AdicionarErroCritico(e, "getCodigoComandoDispositivo." + step, false);
    // A failing rollback must not replace the -1 with an exception, since the request handler
    // expects a number.
    try {
      if (code_transaction_ && code_transaction_->InTransaction()) code_transaction_->Rollback();
    } catch (const std::exception&) {
    }
    return -1;
  }
}

// The list names the exceptions: with only "123" in it, "123" gives false and "456" gives true.
// With replication off every serial gives false, whatever the list holds.
bool TdmPrincipal::VerificarReplicado(const std::string& serial) {
  if (!replicated_) return false;
  std::lock_guard lock(ignored_mutex_);
  return ignored_.empty() || ignored_.count(serial) == 0;
}

void TdmPrincipal::RecarregarListas() {
  log_.Adicionar("Notificar AtualizarVeiculos", false, TLogLevel::stDebug);
  {
    // This lock is released before threads_mutex_ is taken. A time-zone load in progress can hold
    // it for a while, and batches would have to wait if both were held.
    std::lock_guard lock(time_zone_mutex_);
    time_zone_cache_.Reload();
  }
  std::lock_guard lock(threads_mutex_);
  if (distributor_) distributor_->AtualizarListaVeiculos();
}

void TdmPrincipal::AjustarNivelLog(TLogLevel level) {
  level_ = level;
  log_.SetLogLevel(level);
  std::lock_guard lock(threads_mutex_);
  if (distributor_) distributor_->AjustarNivelLog(level);
  // Both senders stay at stError whatever level is chosen; only the main log and the distributor
  // follow it.
  if (cmd_dbc_) cmd_dbc_->AjustarNivelLog(TLogLevel::stError);
  if (commands_) commands_->AjustarNivelLog(TLogLevel::stError);
}

// Parts not running leave no line, so a line's position is not fixed: four lines with everything
// up, two without the DBC sender.
std::vector<std::string> TdmPrincipal::Summaries() {
  std::vector<std::string> lines;
  std::lock_guard lock(threads_mutex_);
  if (distributor_) lines.push_back(distributor_->Resumo());
  if (cmd_dbc_) {
    lines.push_back(cmd_dbc_->ResumoDBC());
    lines.push_back(cmd_dbc_->ResumoStatus());
  }
  if (commands_) lines.push_back(commands_->Resumo());
  return lines;
}

void TdmPrincipal::DataModuleDestroy(platform::Milliseconds drain) {
  // The flag goes up first, so that request handlers stop queueing. The first call always goes on,
  // even with nothing started, because the database still has to be disconnected.
  if (finishing_.exchange(true) && !distributor_ && !bus_ && !cmd_dbc_ && !commands_) return;
  {
    std::lock_guard lock(database_mutex_);
    database_.SetAutoReconnect(false);
  }
  // Stopped before the pointers are emptied below, since a later pass would see them as absent and
  // create the threads again.
  startup_timer_.Stop();
  commands_timer_.SetEnabled(false);
  connection_test_timer_.SetEnabled(false);
  std::unique_ptr<TDistribuidorHistoricoVeiculos> distributor;
  std::shared_ptr<ThreadBus> bus;
  std::shared_ptr<devicedb::TProcessarCMD_DBC> cmd_dbc;
  std::shared_ptr<TProcessarEnvioComandos> commands;
  {
    // Only the move is done under the lock. Workers take threads_mutex_ in Bus and Commands, so
    // joining them while holding it could wait forever.
    std::lock_guard lock(threads_mutex_);
    distributor = std::move(distributor_);
    bus = std::move(bus_);
    cmd_dbc = std::move(cmd_dbc_);
    commands = std::move(commands_);
  }
  // The workers still store what is queued; they hand commands and bus entries on meanwhile,
  // so the distributor ends first and the senders after it.
  if (distributor) {
    // Running out of time is only logged; Finalizar follows in either case and ends the workers.
    if (drain.count() > 0 && !distributor->Drain(drain))
      log_.Adicionar("Finalizar: tempo esgotado aguardando históricos", true, TLogLevel::stError);
    distributor->Finalizar();
    distributor.reset();
  }
  if (bus) {
    // One last pass sends what the workers handed over.
    bus->Pass();
    bus->Terminate();
  }
  if (commands) {
    commands->Finalizar();
    commands->Join();
  }
  if (cmd_dbc) {
    cmd_dbc->Finalizar();
    cmd_dbc->Join();
  }
  {
    // Both kept transactions belong to database_, so they go before it disconnects. Taking each
    // one's mutex lets a call that is still using it finish first.
    std::lock_guard lock(code_mutex_);
    code_transaction_.reset();
  }
  {
    std::lock_guard lock(time_zone_mutex_);
    time_zone_transaction_.reset();
  }
  std::lock_guard lock(database_mutex_);
  try {
    database_.Disconnect();
  } catch (const std::exception& e) {
    // Logged and not passed on, because the destructor runs this method and an exception leaving a
    // destructor ends the process.
    log_.AdicionarErroCritico(e, "DM_Destroy: TdmPrincipal", false);
  }
}

}  // namespace quorvel::history
