#include "devicedb/frame/dm_principal.h"

#include <fmt/format.h>

#include "platform/firebird/error.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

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

std::string ClasseDe(const std::exception* e) {
  if (e == nullptr) return "Exception";
  if (dynamic_cast<const fb::DatabaseError*>(e) != nullptr) return "EFIBError";
  return "Exception";
}

std::string DataHoraCurta(platform::TDateTime t) {
  const platform::DateParts p = t.ToParts();
  return fmt::format("{:02}/{:02}/{:02} {:02}:{:02}:{:02}", p.day, p.month, p.year % 100, p.hour,
                     p.minute, p.second);
}

void ConfigurarLogger(common::TQuorvelLogger& log, const char* prefixo, const char* pasta,
                      bool multi, int dias, TLogLevel level) {
  log.SetPrefixo(prefixo);
  log.SetDiretorio(pasta);
  log.SetMultiThread(multi);
  log.SetMaximoDias(dias);
  log.SetLogLevel(level);
}

}  // namespace

TdmPrincipal::TdmPrincipal(DependenciasPrincipal dependencias)
    : dep_(std::move(dependencias)),
      clock_(*dep_.clock),
      broker_(*dep_.broker),
      broker_starter_(*dep_.broker_starter),
      laco_(*dep_.laco),
      log_(clock_),
      log_gc_(clock_),
      cache_gmt_(platform::TDateTime::FromLocal(clock_.Now())),
      semaforo_ignorados_("ListaDispositivosIgnorados", common::TQuorvelSemaphore::kSemLimite, clock_),
      coletor_(broker_, log_, banco_mutex_),
      startup_timer_(laco_, kStartupTicks, [this] { return StartupPass(); },
                     [this] { return finalizando_.load(); }) {
  ConfigurarLogger(log_, "LogServidorDB_", "Logs/Tarnwell/", true, 60, TLogLevel::stError);
  log_.SetMaximoLinhasTela(1000);
  log_.SetStringsTela(&tela_);
  ConfigurarLogger(log_gc_, "logGC_", "Logs/Tarnwell/", false, 60, TLogLevel::stDebug);
  tmr_liga_servidor_ = &startup_timer_.timer();
  tmr_alarmes_ = &laco_.CreateTimer(platform::Milliseconds(1000), [this] { TmrAlarmesTimer(); });
  tmr_test_conex_ = &laco_.CreateTimer(platform::Milliseconds(1000), [this] { tmrTestConexTimer(); });
  tmr_garbage_collector_ =
      &laco_.CreateTimer(platform::Milliseconds(3600000), [this] { tmrGarbageCollectorTimer(); });
  laco_.SetErrorHandler([this](const std::exception* e) {
    log_.AdicionarErroCritico(e, "Erro Crítico em " + ClasseDe(e), true);
  });
  banco_.Events().on_timeout = [this] {
    log_.Adicionar("* * * * * Database Timeout", true, TLogLevel::stError);
  };
  banco_.Events().on_lost_connection = [this] { banco_conectado_ = false; };
  banco_.Events().on_restored_connection = [this] {
    log_.Adicionar("* * * * * * Conexão Restaurada", true, TLogLevel::stError);
  };
}

TdmPrincipal::~TdmPrincipal() {
  if (!finalizando_) DataModuleDestroy();
  // The shared database functions must not keep pointing at this connection.
  if (common::DataBaseDefault() == &banco_) common::SetarDataBaseDefault(nullptr, 0, nullptr);
}

std::string TdmPrincipal::Titulo() {
  return fmt::format("GPS_QuorvelTarnwell - Versão {}", common::GetBuildInfo());
}

std::filesystem::path TdmPrincipal::Arquivo(const std::string& extensao) const {
  return dep_.pasta_programa / (dep_.nome_programa + extensao);
}

void TdmPrincipal::Pausa(int ms) {
  if (dep_.pausa)
    dep_.pausa(platform::Milliseconds(ms));
  else
    clock_.SleepFor(platform::Milliseconds(ms));
}

void TdmPrincipal::LogTela(std::string texto) {
  laco_.Forward([this, texto = std::move(texto)] { log_.Adicionar(texto, true, TLogLevel::stError); });
}

void TdmPrincipal::DataModuleCreate() {
  finalizando_ = false;
  ha_novos_alarmes_ = true;  // the first alarm tick sends one "NovosAlarmes"
  tmr_alarmes_->SetEnabled(false);
  try {
    std::error_code ignorado;
    std::filesystem::create_directories(dep_.pasta_programa / "Buffer", ignorado);
    const std::filesystem::path con = Arquivo(".con");
    if (std::filesystem::exists(con, ignorado)) texto_conexao_ = common::ReadConnectionFile(con, &log_);
    CarregarConfigIni();
    AbrirBanco();
    startup_timer_.Start();
    tmr_garbage_collector_->SetInterval(platform::Milliseconds(config_.AtomCleanupIntervalMs()));
    if (config_.ControleGC) tmr_garbage_collector_->SetEnabled(true);
    platform::IniFile chaves(dep_.pasta_programa / "ConfigQuorvelServers.dat");
    habilitados_ = CarregarHabilitados(chaves);
  } catch (const std::exception& e) {
    log_.AdicionarErroCritico(e, "TdmPrincipal.DataModuleCreate.", true);
  }
  if (!consultas_)
    consultas_ = std::make_unique<ConsultasPrincipal>(banco_, banco_mutex_, log_, clock_);
  if (!supervisor_) supervisor_ = MakeSupervisor();
}

void TdmPrincipal::CarregarConfigIni() {
  log_.Adicionar("CarregarConfigIni", true, TLogLevel::stError);
  try {
    platform::IniFile ini(Arquivo(".dat"));
    config_ = ReadProgramSettings(ini);
    platform::ConfigurarEurekaLog(
        ini,
        platform::CrashReportTarget{dep_.pasta_programa / "Logs" / "Tarnwell", dep_.nome_programa,
                                    common::GetBuildInfo()},
        clock_, [this](const std::string& aviso) { log_.Adicionar(aviso, true, TLogLevel::stError); });
    log_.SetLogLevel(config_.Level);
    AtualizarListaIgnorados(config_.Replicado, false);
  } catch (const std::exception& e) {
    log_.AdicionarErroCritico(e, "TdmPrincipal.CarregarConfigIni", true);
  }
  log_gc_.SetLogLevel(log_.LogLevel());
}

void TdmPrincipal::AbrirBanco() {
  std::lock_guard lock(banco_mutex_);
  auto& s = banco_.Settings();
  s.sql_dialect = 3;
  s.timeout_ms = 16000;
  s.wait_for_restore_connect_ms = 1000;
  banco_.SetAutoReconnect(true);
  common::IdentificarBD(texto_conexao_, &log_, banco_);
  common::SetarDataBaseDefault(&banco_, config_.TimeOutTransacao, &log_, clock_);
  banco_conectado_ = banco_.Connected();
  banco_ausente_ = !banco_conectado_;
}

bool TdmPrincipal::BancoConectado() { return banco_conectado_.load(); }

// The main connection is retried by the supervisor, off the main loop.
void TdmPrincipal::VerificarConexaoPrincipal() {
  if (texto_conexao_.empty() || reconectando_) return;
  if (BancoConectado()) {
    // Connected again, by this retry or by a look-up's own reconnect.
    if (banco_ausente_.exchange(false))
      log_.Adicionar("* * * * * * Conexão Restaurada", true, TLogLevel::stError);
    return;
  }
  banco_ausente_ = true;
  if (reconexao_thread_.joinable()) reconexao_thread_.join();
  reconectando_ = true;
  reconexao_thread_ = std::jthread([this] {
    try {
      {
        std::lock_guard lock(banco_mutex_);
        banco_.Connect();
      }
      banco_conectado_ = true;
      falha_reconexao_registrada_ = false;
      if (banco_ausente_.exchange(false)) LogTela("* * * * * * Conexão Restaurada");
    } catch (const std::exception& e) {
      if (!falha_reconexao_registrada_.exchange(true))
        log_.AdicionarErroCritico(e, "TdmPrincipal.ReconectarBanco", true);
    }
    reconectando_ = false;
  });
}

void TdmPrincipal::tmrLigaServidorTimer() { startup_timer_.Tick(); }

platform::SupervisorTimer::Outcome TdmPrincipal::StartupPass() {
  bool sucesso = true;
  std::string ultimo_texto;
  try {
    VerificarConexaoPrincipal();
    CreateWorkers(ultimo_texto);
    Pausa(100);
    // While the main connection is down the list is not loaded here: the main loop never waits
    // for a connection attempt.
    const TGMT lista = BancoConectado() ? getListaHorarioGMT() : TGMT{};
    // Due once per load of the list; while the broker is not running it stays due, so the
    // request is not lost to the start-up ticks that come before the manager.
    bool pedir = false;
    if (!ListIsEmpty(lista) && broker_.GerenciamentoIniciado()) {
      std::lock_guard lock(gmt_mutex_);
      pedir = cache_gmt_.Pedido().Value() == 0;
      if (pedir) cache_gmt_.SetPedido(platform::TDateTime::FromLocal(clock_.Now()));
    }
    if (pedir) {
      for (const char* topico : kTopicosTecnologias)
        SolicitarInformacao(broker_, "", topico, "PedirListaHorarioGMT", "");
    }
    if (!broker_.GerenciamentoIniciado()) IniciarBroker();
    if (tmr_alarmes_->Tag == 0) {
      tmr_alarmes_->Tag = 1;
      tmr_alarmes_->SetEnabled(true);
    }
  } catch (const std::exception& e) {
    sucesso = false;
    log_.AdicionarErroCritico(e, "LigarServidor." + ultimo_texto, true);
  }
  return sucesso ? platform::SupervisorTimer::Outcome::kGood
                 : platform::SupervisorTimer::Outcome::kFailed;
}

std::unique_ptr<common::WorkerSupervisor> TdmPrincipal::MakeSupervisor() {
  auto environment = [this] {
    WorkerEnvironment env;
    env.clock = &clock_;
    env.main_log = &log_;
    env.make_database = [this] {
      std::lock_guard lock(banco_mutex_);
      return common::CriarDatabase();
    };
    return env;
  };
  common::SupervisorHooks hooks;
  hooks.log = &log_;
  hooks.post = [this](std::function<void()> task) { laco_.Post(std::move(task)); };
  hooks.pause = [this](platform::Milliseconds ms) { Pausa(static_cast<int>(ms.count())); };
  hooks.ended = [this](std::size_t, common::SupervisedWorker& worker) {
    ThreadFinalizada(static_cast<TProcessar&>(worker));
  };
  // The macro workers' process-server notices share one buffer transaction.
  hooks.created = [this](std::size_t row) {
    const auto id = static_cast<WorkerId>(row);
    if ((id == WorkerId::ProcessarMacros1 || id == WorkerId::ProcessarMacros2 ||
         id == WorkerId::ProcessarMacrosConsulta) &&
        !coletor_.TemConexaoBuffer()) {
      coletor_.DefinirConexaoBuffer(common::CriarConexao("ConexaoBuffer", &banco_));
    }
  };
  return std::make_unique<common::WorkerSupervisor>(
      SupervisorRows(habilitados_, config_, dep_.worker_factories, environment), std::move(hooks));
}

void TdmPrincipal::CreateWorkers(std::string& last_text) {
  if (supervisor_ && !finalizando_) supervisor_->CreateMissing(last_text);
}

void TdmPrincipal::IniciarBroker() {
  if (broker_starter_.Starting()) return;
  log_.Adicionar("Iniciando Gerenciamento ActiveMQ", true, TLogLevel::stError);
  common::BrokerStartPass pass;
  // Requests are read; until this server answers them, the base task only logs them.
  pass.processing = common::ClasseDe<common::TProcessarSolicitacoes>();
  pass.connection = config_.Broker;
  pass.failure_log = &log_;
  pass.report = [this](const std::string& linha) { LogTela(linha); };
  broker_starter_.Start(std::move(pass));
}

std::shared_ptr<TProcessar> TdmPrincipal::Worker(WorkerId id) const {
  if (!supervisor_) return nullptr;
  // Every row's factory makes a TProcessar.
  return std::static_pointer_cast<TProcessar>(supervisor_->Get(static_cast<std::size_t>(id)));
}

std::vector<std::string> TdmPrincipal::WorkerSummaries() const {
  return supervisor_ ? supervisor_->Resumo() : std::vector<std::string>{};
}

void TdmPrincipal::ThreadFinalizada(TProcessar& worker) {
  if (supervisor_) supervisor_->Release(worker);
  if (!finalizando_ && tmr_liga_servidor_->Tag == 0) {
    tmr_liga_servidor_->Tag = 1;
    tmr_liga_servidor_->SetEnabled(true);
  } else {
    ++tmr_liga_servidor_->Tag;
  }
}

void TdmPrincipal::TmrAlarmesTimer() {
  tmr_alarmes_->SetEnabled(false);
  // Cleared before the send: alarms stored meanwhile raise the flag for a later tick. Without a
  // broker writer the notice would go nowhere, so the flag waits for one.
  if (broker_.HasWriter() && ha_novos_alarmes_.exchange(false)) ProcessarAlarmesNovos();
  tmr_alarmes_->SetEnabled(true);
}

void TdmPrincipal::ProcessarAlarmesNovos() {
  try {
    NovosAlarmes(broker_);
  } catch (const std::exception& e) {
    log_.AdicionarErroCritico(e, "ProcessarAlarmesNovos.Notificar novos Alarmes", true);
  }
}

void TdmPrincipal::RegistrarTesteConexao(int origem) {
  tag_teste_conexao_ |= origem;
  tmr_test_conex_->SetEnabled(true);
}

void TdmPrincipal::tmrTestConexTimer() {
  tmr_test_conex_->SetEnabled(false);
  const int tag = tag_teste_conexao_.exchange(0);
  const char* origem = tag == 1 ? "AVL" : tag == 2 ? "DBC" : tag == 3 ? "AVL & DBC" : "Desconhecido";
  log_.AdicionarFmt(true, TLogLevel::stError, "Conexão vinda de {} às {} - Ok", origem,
                    DataHoraCurta(platform::TDateTime::FromLocal(clock_.Now())));
}

void TdmPrincipal::tmrGarbageCollectorTimer() {
  tmr_garbage_collector_->SetEnabled(false);
  // The leaked window atoms this clean-up removes exist only on the original window platform.
  log_gc_.Adicionar("Verificando Garbage Colector: nenhuma tabela global de átomos nesta plataforma",
                    false, TLogLevel::stDebug);
  if (!finalizando_ && config_.ControleGC) tmr_garbage_collector_->SetEnabled(true);
}

platform::TDateTime TdmPrincipal::PedidoGMT() {
  std::lock_guard lock(gmt_mutex_);
  return cache_gmt_.Pedido();
}

platform::TDateTime TdmPrincipal::ValidadeGMT() {
  std::lock_guard lock(gmt_mutex_);
  return cache_gmt_.Validade();
}

TGMT TdmPrincipal::getListaHorarioGMT() {
  TGMT resultado;
  if (finalizando_) return resultado;
  std::lock_guard lock(gmt_mutex_);
  const platform::TDateTime agora = platform::TDateTime::FromLocal(clock_.Now());
  if (!cache_gmt_.PrecisaCarregar(agora)) return *cache_gmt_.Lista();
  std::string passo;
  std::lock_guard banco(banco_mutex_);
  try {
    passo = "Criar nova conexão";
    log_.Adicionar(passo, false, TLogLevel::stDebug);
    if (!transacao_gmt_)
      transacao_gmt_ = common::CriarConexao("getListaHorarioGMT", &banco_);
    passo = "IniciarTransacao";
    log_.Adicionar(passo, false, TLogLevel::stDebug);
    if (!transacao_gmt_->InTransaction()) transacao_gmt_->Start();
    CarregarListaGMT(*transacao_gmt_, resultado, passo);
    transacao_gmt_->Commit();
    log_.AdicionarFmt(false, TLogLevel::stError,
                      "{:02} Horários baseados em Mapas e {:02} veículos carregados",
                      resultado.ListaEmpresas->Count(), resultado.ListaVeiculos->Count());
    cache_gmt_.Carregado(resultado, agora);
  } catch (const std::exception& e) {
    common::ReverterTransacao(transacao_gmt_.get());
    log_.AdicionarErroCritico(e, "TdmPrincipal.getListaHorarioGMT." + passo, true);
    // A failed load answers with the last good list when there is one.
    if (cache_gmt_.Lista()) return *cache_gmt_.Lista();
  }
  return resultado;
}

void TdmPrincipal::AtualizarListaIgnorados(bool replicado, bool forcar) {
  if (!forcar && replicado == replicado_) return;
  if (!forcar) replicado_ = replicado;
  common::SemaphoreGuard guarda(semaforo_ignorados_);
  lista_ignorados_.clear();
  lista_ignorados_criada_ = true;
  if (replicado_) {
    platform::IniFile ini(Arquivo(".dat"));
    int total = 0;
    if (ini.SectionExists("IGNORADOS")) {
      total = ini.ReadInteger("IGNORADOS", "TOTAL", 0);
    } else {
      ini.WriteInteger("IGNORADOS", "TOTAL", 0);
    }
    if (!ini.ValueExists("IGNORADOS", "DISPOSITIVO_0")) ini.WriteString("IGNORADOS", "DISPOSITIVO_0", "");
    for (int i = 0; i < total; ++i) {
      const std::string serial = ini.ReadString("IGNORADOS", fmt::format("DISPOSITIVO_{}", i), "");
      if (!serial.empty() &&
          std::find(lista_ignorados_.begin(), lista_ignorados_.end(), serial) == lista_ignorados_.end())
        lista_ignorados_.push_back(serial);
    }
  }
  EnviarListaIgnorados(lista_ignorados_);
}

void TdmPrincipal::EnviarListaIgnorados(const std::vector<std::string>& lista) {
  contracts::Tarnwell_Intf::ListaVeiculoCRC itens;
  for (const std::string& serial : lista) itens.Add().NumeroSerie = serial;
  for (const char* topico : kTopicosTecnologias)
    SolicitarInformacao(broker_, "", topico, "ListaIgnorados", itens);
}

bool TdmPrincipal::VerificarReplicado(const std::string& numero_serie) {
  if (!replicado_) return false;
  common::SemaphoreGuard guarda(semaforo_ignorados_);
  if (lista_ignorados_.empty()) return true;
  return std::find(lista_ignorados_.begin(), lista_ignorados_.end(), numero_serie) ==
         lista_ignorados_.end();
}

void TdmPrincipal::NotificarAtualizarVeiculos() {
  log_.Adicionar("Notificar AtualizarVeiculos", true, TLogLevel::stError);
  static constexpr WorkerId kOrdem[] = {
      WorkerId::ProcessarAlarmes_V2, WorkerId::ProcessarPeriodico, WorkerId::ProcessarEstatistico,
      WorkerId::ProcessarMacros2,    WorkerId::ProcessarMacrosConsulta, WorkerId::ProcessarMacros1,
      WorkerId::ProcessarIgnicao,    WorkerId::ProcessarRFID,       WorkerId::ProcessarCan,
      WorkerId::ProcessarMifare,     WorkerId::ProcessarAPC,        WorkerId::ProcessarSerial,
      WorkerId::ProcessarDadosTempoReal};
  for (WorkerId id : kOrdem) {
    if (auto w = Worker(id)) {
      if (auto* alvo = dynamic_cast<IAtualizarVeiculos*>(w.get())) alvo->AtualizarVeiculos();
    }
  }
  if (consultas_) consultas_->EsvaziarMacrosVeiculo();
}

void TdmPrincipal::RecarregarListas() {
  NotificarAtualizarVeiculos();
  std::lock_guard lock(gmt_mutex_);
  cache_gmt_.Recarregar();
}

void TdmPrincipal::AjustarNivelLog(TLogLevel level) {
  log_.SetLogLevel(level);
  for (WorkerId id : {WorkerId::ProcessarCMD_DBC, WorkerId::ProcessarEnvioComandos,
                      WorkerId::ProcessarAlarme, WorkerId::ProcessarPeriodico,
                      WorkerId::ProcessarEstatistico}) {
    if (auto w = Worker(id)) w->Log().SetLogLevel(TLogLevel::stError);
  }
  log_gc_.SetLogLevel(level);
}

void TdmPrincipal::AtualizarVersaoFW_Key(const std::string& numero_serie, const std::string& versao) {
  log_.Adicionar("AtualizarVersaoFW_Key", false, TLogLevel::stDebug);
  for (WorkerId id : {WorkerId::ProcessarEstatistico, WorkerId::ProcessarMacros1}) {
    if (auto w = Worker(id)) {
      if (auto* alvo = dynamic_cast<IAtualizarVersaoFW*>(w.get()))
        alvo->AtualizarVersaoFW_Key(numero_serie, versao);
    }
  }
}

void TdmPrincipal::StopWorkers() {
  if (!supervisor_) return;
  std::vector<std::size_t> order;
  for (WorkerId id : StopOrder()) order.push_back(static_cast<std::size_t>(id));
  supervisor_->StopAll(order);
}

void TdmPrincipal::DataModuleDestroy() {
  // Every step runs even when an earlier one failed.
  auto passo = [this](const char* nome, const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      log_.AdicionarErroCritico(e, std::string("DM_Destroy: ") + nome, true);
    } catch (...) {
      log_.AdicionarErroCritico(nullptr, std::string("DM_Destroy: ") + nome, true);
    }
  };
  passo("Finalizando", [this] {
    finalizando_ = true;
    log_.Adicionar("Finalizando servidor", true, TLogLevel::stError);
    {
      std::lock_guard lock(banco_mutex_);
      banco_.SetAutoReconnect(false);
    }
    startup_timer_.Stop();
    tmr_alarmes_->SetEnabled(false);
    tmr_test_conex_->SetEnabled(false);
    tmr_garbage_collector_->SetEnabled(false);
  });
  passo("Gerenciamento ActiveMQ", [this] {
    Pausa(100);
    if (broker_.GerenciamentoIniciado())
      log_.Adicionar("Terminando Gerenciamento ActiveMQ", true, TLogLevel::stError);
    broker_starter_.Stop();
  });
  passo("Workers", [this] { StopWorkers(); });
  passo("Conexão", [this] {
    Pausa(100);
    if (reconexao_thread_.joinable()) reconexao_thread_.join();
    consultas_.reset();
    coletor_.LiberarConexaoBuffer();
    std::lock_guard lock(banco_mutex_);
    common::ReverterTransacao(transacao_gmt_.get());
    transacao_gmt_.reset();
    banco_.Disconnect();
    if (common::DataBaseDefault() == &banco_) common::SetarDataBaseDefault(nullptr, 0, nullptr);
    banco_conectado_ = false;
    log_.Adicionar("Conexão principal encerrada", true, TLogLevel::stError);
  });
  passo("Travas", [this] {
    Pausa(100);
    log_.Adicionar("Servidor finalizado", true, TLogLevel::stError);
  });
}

}  // namespace quorvel::devicedb
