/*
 * Runs the worker thread that turns queued sector macros, vehicle positions and driver commands
 * into work on sector executions held in memory. Callers on other threads add to three queues,
 * each with its own mutex, and signal the thread; a pass takes a batch out under the lock and
 * works it after releasing it. Run builds what the passes need as locals, does the initial load,
 * and only then accepts macros and positions. A failure goes through one handler that rolls back
 * and decides whether the thread ends. Counters and progress lines are published for readers on
 * other threads.
 */
#include "processes/sectors/processar_setores.h"

#include <fmt/format.h>

#include "common/db/funcoes_comuns_db.h"
#include "common/log/quorvel_logger.h"
#include "common/manager/broker_link.h"
#include "common/manager/request_forms.h"
#include "common/manager/requests.h"
#include "common/worker/worker_summary.h"
#include "platform/firebird/database.h"
#include "platform/firebird/transaction.h"
#include "platform/ini/ini_file.h"
#include "processes/sectors/notificacao_integrador.h"

namespace quorvel::processes::sectors {

namespace {

using common::TLogLevel;

constexpr const char* kBridgeTopic = "Bridge.HistoricosRastreamentoSetores";
constexpr const char* kIgnorados = "ListaIgnoradosVeiculos";

// Positions are merged per serial number; one without a serial keeps a place per vehicle.
bool MesmaVaga(const TPontoPeriodico& a, const TPontoPeriodico& b) {
  // A position with a serial and one without never match, even for the same vehicle: vehicle 7
  // with serial A1 and vehicle 7 without a serial hold two places.
  if (a.NumeroSerie.empty() || b.NumeroSerie.empty())
    return a.NumeroSerie.empty() && b.NumeroSerie.empty() && a.CodigoVeiculo == b.CodigoVeiculo;
  return a.NumeroSerie == b.NumeroSerie;
}

}  // namespace

// Starting two minutes in the past makes the very first lookup read the file.
TIgnoradosProcessamentoSetores::TIgnoradosProcessamentoSetores(std::filesystem::path ini,
                                                               platform::Clock& clock)
    : ini_(std::move(ini)), clock_(clock), proxima_leitura_(clock.Now() - std::chrono::minutes(2)) {}

void TIgnoradosProcessamentoSetores::CarregarIgnorados() {
  const auto agora = clock_.Now();
  // The comparison is strict: after a read at 10:00:00 the next is due past 10:01:00, not exactly
  // at it. The due time moves before the file is opened, so a read that throws also waits a
  // minute, and the previous list stays in use.
  if (!(agora > proxima_leitura_)) return;
  proxima_leitura_ = agora + std::chrono::minutes(1);
  if (ini_.empty()) return;
  platform::IniFile ini(ini_);
  // A missing section is written out with a zero total, so the loop below has nothing to read from
  // it.
  if (!ini.SectionExists(kIgnorados)) {
    ini.WriteInteger(kIgnorados, "Total", 0);
    ini.WriteString(kIgnorados, "NumeroSerie_0", "");
  }
  const int total = ini.ReadInteger(kIgnorados, "Total", 0);
  lista_.clear();
  // Keys count from 0: a total of 2 reads NumeroSerie_0 and NumeroSerie_1. A zero or negative
  // total leaves the list empty.
  for (int i = 0; i < total; ++i) {
    std::string serie = ini.ReadString(kIgnorados, "NumeroSerie_" + std::to_string(i), "");
    for (char& c : serie) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    lista_.push_back(std::move(serie));
  }
}

// Both sides are upper-cased, so abc1 in the file matches ABC1 from a vehicle. No lock guards the
// list: the one instance is a local of Run and is reached through the callback given to the
// executions.
bool TIgnoradosProcessamentoSetores::VeiculoIgnorado(const std::string& numero_serie) {
  CarregarIgnorados();
  std::string chave = numero_serie;
  for (char& c : chave) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& s : lista_)
    if (s == chave) return true;
  return false;
}

// The base reads the logger and clock from the parameter before it is moved into wiring_; log_
// must then use wiring_, which is declared ahead of it in the class. Logger and clock are
// dereferenced unchecked, so both must be set.
TProcessarSetores::TProcessarSetores(Wiring wiring)
    : TProcessar("TProcessarSetores", *wiring.log, *wiring.clock),
      wiring_(std::move(wiring)),
      log_(*wiring_.log) {
  Thread().SetInterval(kIntervalMs);
  log_.Adicionar("Criando TProcessarSetores");
}

TProcessarSetores::~TProcessarSetores() {
  // The thread is stopped first, while the queues and mutexes that Run uses still exist.
  StopThread();
  log_.Adicionar("* * * * * DESTROY", true, TLogLevel::stError);
}

void TProcessarSetores::Finalizar() {
  try {
    // The line is logged only while no stop has been requested, so repeated calls do not repeat
    // it.
    if (!Thread().StopRequested()) log_.Adicionar("* * * * FINALIZAR!!!!", true, TLogLevel::stDebug);
    Thread().RequestStop();
  } catch (const std::exception& e) {
    log_.AdicionarErroCritico(e, "ProcessarSetores.Finalizar » ", true);
  }
}

// Run takes its transaction from FConexao at once, so the database work has to precede Resume. A
// database that is already set is kept.
void TProcessarSetores::Start() {
  if (!FIBDataBase) FIBDataBase = wiring_.database();
  InicializarVariaveisBD();
  Resume();
}

void TProcessarSetores::BodyEnded() {
  if (wiring_.end_notice) wiring_.end_notice();
}

// Last barrier of the thread: what escapes here comes from the setup, the initial load or the
// closing steps, as failures of a pass are caught inside the loop.
void TProcessarSetores::Execute() {
  try {
    Run();
  } catch (const std::exception& e) {
    log_.AdicionarErroCritico(e, "ProcessarSetores.Execute » ", true);
    if (wiring_.main_log)
      wiring_.main_log->AdicionarErroCritico(e, "ProcessarSetores.Execute » ", true);
  }
}

void TProcessarSetores::Run() {
  Transaction* transaction = FConexao.get();
  // A second connection keeps the history work in a transaction of its own, apart from the one
  // that Falha rolls back. Locals are destroyed in reverse order, so the executions go before the
  // integrator, and the transaction before its database.
  auto history_database = wiring_.database();
  auto history_transaction = common::CriarConexao("ThrNotificacaoIntegrador", history_database.get());
  common::BrokerLink* broker = wiring_.broker;
  TNotificacaoIntegrador integrador(
      *history_transaction, *wiring_.clock, log_, wiring_.integracao,
      [broker](const ArrayOfVeiculoDobrel_tnw& lista) {
        // Without a broker, or before its management has started, the list is not sent.
        if (broker && broker->GerenciamentoIniciado())
          common::SolicitarInformacao(*broker, "", kBridgeTopic, "recebeHistoricos", lista);
      });

  SectorOutputs outputs;
  outputs.informa_cumprimento = [this](int32_t setor, const std::string& descricao, double pct,
                                       TDateTime data) {
    // A failed notice is logged and goes no further, so it does not abort the execution being
    // worked.
    try {
      if (wiring_.broker) common::InformaCumprimentoSetor(*wiring_.broker, setor, descricao, pct, data);
    } catch (const std::exception& e) {
      log_.AdicionarErroCritico(e, "ProcessarSetores.EnviarPorcentagemCumprimento", false);
    }
  };
  outputs.atualizar_parciais = [this](const TParciais& p) {
    if (wiring_.broker) common::AtualizarParciais(*wiring_.broker, p);
  };
  outputs.alarme_pacman = wiring_.alarme_pacman;
  outputs.alarme_atraso = wiring_.alarme_atraso;
  outputs.novo_periodico_fake = [this](const TSetorRealizado& e) {
    {
      std::lock_guard lock(periodicos_mutex_);
      bool existe = false;
      // Any queued position of the vehicle makes this one unnecessary, whatever its serial. The
      // entry made here has no serial, so a later position that carries one gets a separate place.
      for (const TPontoPeriodico& p : periodicos_) existe = existe || p.CodigoVeiculo == e.CodigoVeiculo;
      if (!existe) {
        TPontoPeriodico p;
        p.CodigoVeiculo = e.CodigoVeiculo;
        p.DataHora = e.DataHoraUltimoHistoricoConhecido;
        p.Identificador = e.IdentificadorVeiculo;
        periodicos_.push_back(std::move(p));
      }
      debug_periodicos_.espera = static_cast<int>(periodicos_.size());
    }
    Thread().Signal();
  };

  // The callbacks are moved in here, so each must be set before this line.
  SectorExecutions executions(*transaction, integrador, std::move(outputs),
                              SectorLogs{log_, wiring_.main_log ? *wiring_.main_log : log_},
                              *wiring_.clock, wiring_.max_dias_setores_antigos);
  TIgnoradosProcessamentoSetores ignorados(wiring_.ini, *wiring_.clock);
  auto ignorado = [&](const std::string& serie) { return ignorados.VeiculoIgnorado(serie); };
  executions.SetIgnorado(ignorado);
  executions.SetTerminado([this] { return Thread().StopRequested(); });
  executions_ = &executions;

  executions.CarregarStatus();
  executions.Inicializar(ignorado, [this] { return Thread().StopRequested(); });
  debug_.espera = static_cast<int>(executions.Executions().size());
  PublicarProgresso(executions);
  // Until this point macros and positions from other threads are discarded; clearing the flag
  // earlier would let them queue up while the executions are still being loaded.
  inicializando_ = false;

  while (!Thread().StopRequested()) {
    Thread().Wait();
    // Checked again after the wait, so that a stop arriving meanwhile does not start another pass.
    if (Thread().StopRequested()) break;
    try {
      Pass(executions, integrador, *transaction);
    } catch (const std::exception& e) {
      Falha(e, "ProcessarSetores.Execute()", *transaction);
    }
    PublicarProgresso(executions);
  }
  log_.Adicionar("Saindo Laço ProcessarSetores.Execute");
  // The pointer refers to a local of this method and must not outlive it.
  executions_ = nullptr;
  {
    std::lock_guard lock(progresso_mutex_);
    progresso_.clear();
  }
  common::ReverterTransacao(transaction);
  common::ReverterTransacao(history_transaction.get());
}

// A failed block: critical on both logs, its writes rolled back (a later commit must not save half
// of it), and the thread ends on a database failure; the next one reloads from the database.
void TProcessarSetores::Falha(const std::exception& e, const std::string& texto,
                              platform::firebird::Transaction& transaction) {
  log_.AdicionarErroCritico(e, texto, true);
  if (wiring_.main_log) wiring_.main_log->AdicionarErroCritico(e, texto, false);
  // A rollback that fails is only logged, so the check below still runs, and on the original
  // exception.
  try {
    if (transaction.InTransaction()) transaction.Rollback();
  } catch (const std::exception& rollback) {
    log_.AdicionarErroCritico(rollback, texto + " Rollback", false);
  }
  if (common::ExcecaoFinalizaThread(e)) Terminate();
}

void TProcessarSetores::Pass(SectorExecutions& executions, HistorySource& history,
                             platform::firebird::Transaction& transaction) {
  EnviarMsgMotoristaDBC();
  std::vector<TSetor> macros;
  {
    std::lock_guard lock(macros_mutex_);
    // The oldest entries go first: 250 queued macros leave as 100, 100 and 50 over three passes.
    const std::size_t n = std::min<std::size_t>(macros_.size(), kPorPassagem);
    macros.assign(macros_.begin(), macros_.begin() + static_cast<std::ptrdiff_t>(n));
    macros_.erase(macros_.begin(), macros_.begin() + static_cast<std::ptrdiff_t>(n));
    debug_macros_.espera = static_cast<int>(macros_.size());
    debug_macros_.executando = static_cast<int>(macros.size());
  }
  std::vector<TPontoPeriodico> periodicos;
  {
    // The lock must end with this block: the callback that queues an artificial position takes the
    // same mutex and would deadlock if called during the work below.
    std::lock_guard lock(periodicos_mutex_);
    const std::size_t n = std::min<std::size_t>(periodicos_.size(), kPorPassagem);
    periodicos.assign(periodicos_.begin(), periodicos_.begin() + static_cast<std::ptrdiff_t>(n));
    periodicos_.erase(periodicos_.begin(), periodicos_.begin() + static_cast<std::ptrdiff_t>(n));
    debug_periodicos_.espera = static_cast<int>(periodicos_.size());
    debug_periodicos_.executando = static_cast<int>(periodicos.size());
  }

  if (!macros.empty() && !Thread().StopRequested()) {
    log_.Adicionar(fmt::format("Processando Macros[{}]", macros.size()));
    std::size_t feitos = 0;
    try {
      for (const TSetor& m : macros) {
        if (Thread().StopRequested()) break;
        executions.ProcessarMacro(m);
        ++feitos;
        --debug_macros_.executando;
      }
    } catch (const std::exception& e) {
      Falha(e, "ProcessarSetores.Execute.ProcessarMacros()", transaction);
      // The macro that failed is not counted: with 10 macros and a failure on the fourth, feitos
      // is 3 and the log reports 6.
      log_.Adicionar(fmt::format("{} macros de setor da passagem não processadas",
                                 macros.size() - feitos - 1),
                     true, TLogLevel::stError);
    }
  }
  if (!periodicos.empty() && !Thread().StopRequested()) {
    log_.Adicionar(fmt::format("Processando Periodicos[{}]", periodicos.size()));
    try {
      for (const TPontoPeriodico& p : periodicos) {
        if (Thread().StopRequested()) break;
        executions.ProcessarPeriodico(p);
        --debug_periodicos_.executando;
      }
    } catch (const std::exception& e) {
      // A failure while working an execution ends the thread; the next one reloads everything.
      Falha(e, "ProcessarSetores.Execute.ProcessarSetores()", transaction);
      // Falha ends the thread only for exceptions that ExcecaoFinalizaThread selects; here every
      // caught exception ends it.
      Terminate();
    }
    // The vehicles' next reads are due at once: history that arrived since is worked by the
    // next position, not 90 s later.
    history.LimparHistoricos();
  }
  debug_.espera = static_cast<int>(executions.Executions().size());
  // A stop or a failure leaves a loop early with its counter above zero, so both are reset.
  debug_macros_.executando = 0;
  debug_periodicos_.executando = 0;
}

void TProcessarSetores::EnviarMsgMotoristaDBC() {
  std::vector<TComandoDispositivo> lote;
  {
    std::lock_guard lock(comandos_mutex_);
    if (comandos_.empty()) return;
    // The swap takes the whole queue, with no limit per pass, and keeps the lock short. The early
    // return above guarantees that front() has an element.
    lote.swap(comandos_);
    debug_comandos_.espera = 0;
    debug_comandos_.executando = static_cast<int>(lote.size());
  }
  const TComandoDispositivo& primeiro = lote.front();
  log_.Adicionar(fmt::format("EnviandoAlertaMotorista CodigoVeiculo({}) CodigoDispositivo({}) "
                             "CodigoVisor({}) NumeroSerie({}) Msg({})",
                             primeiro.CodigoVeiculo, primeiro.CodigoDispositivo, primeiro.CodigoAVL,
                             primeiro.NumeroSerie, primeiro.InformacaoAdicional));
  try {
    ListaComandoDispositivo lista;
    for (const TComandoDispositivo& c : lote) lista.Add() = c;
    if (wiring_.broker) common::EnviarComandosDispositivo(*wiring_.broker, lista);
  } catch (const std::exception& e) {
    // The batch has already left the queue, so a failed send is logged with its size and not
    // retried.
    log_.AdicionarErroCritico(e, "EnviarMsgMotoristaDBC", false);
    log_.Adicionar(fmt::format("{} comandos de motorista não enviados", lote.size()), false,
                   TLogLevel::stError);
  }
  debug_comandos_.executando = 0;
}

void TProcessarSetores::AdicionarMacro(const TListaSetores& lista) {
  {
    std::lock_guard lock(macros_mutex_);
    // Macros that arrive during the initial load are dropped with a warning that gives their
    // number.
    if (inicializando_) {
      if (lista.Count() > 0)
        log_.Adicionar(fmt::format("{} macros de setor recebidas durante a inicialização não "
                                   "serão processadas",
                                   lista.Count()),
                       false, TLogLevel::stWarning);
    } else {
      for (int i = 0; i < lista.Count(); ++i) macros_.push_back(lista[i]);
    }
    debug_macros_.espera = static_cast<int>(macros_.size());
  }
  if (lista.Count() > 0) Thread().Signal();
}

void TProcessarSetores::AdicionarPeriodico(const ListaPontoPeriodico& lista) {
  {
    std::lock_guard lock(periodicos_mutex_);
    if (!inicializando_) {
      for (int i = 0; i < lista.Count(); ++i) {
        const TPontoPeriodico* p = lista.GetItems(i);
        if (!p) {
          log_.Adicionar("Item " + std::to_string(i) + " is Nil");
          continue;
        }
        bool trocou = false;
        for (TPontoPeriodico& q : periodicos_)
          if (MesmaVaga(q, *p)) {
            // The newer position overwrites the older one in its place, so the vehicle keeps its
            // turn: with A1, B2 queued, a new A1 is still worked before B2.
            q = *p;
            trocou = true;
            break;
          }
        if (!trocou) periodicos_.push_back(*p);
      }
    }
    debug_periodicos_.espera = static_cast<int>(periodicos_.size());
  }
  if (!inicializando_ && lista.Count() > 0) Thread().Signal();
}

// Commands are accepted during the initial load too, and wait for the first pass.
void TProcessarSetores::EnviarAlertaMotorista(const TComandoDispositivo& comando) {
  {
    std::lock_guard lock(comandos_mutex_);
    comandos_.push_back(comando);
    debug_comandos_.espera = static_cast<int>(comandos_.size());
  }
  Thread().Signal();
}

void TProcessarSetores::PublicarProgresso(SectorExecutions& executions) {
  // The lines are built before locking, so readers wait only for the move.
  std::vector<std::string> linhas;
  for (const auto& e : executions.Executions())
    linhas.push_back(fmt::format(
        "[{}] {} | {} | {} de {} cumpridos ({:.2f}%) | próxima sequência {} | inconformidades {}{}",
        e->CodigoSetor, e->Descricao, e->Placa, e->TotalCumprido, e->TotalPacman,
        e->PorcentagemCumprido, e->ProximaSequencia, e->TotalInconformidades,
        e->Ativo ? "" : " | encerrado"));
  std::lock_guard lock(progresso_mutex_);
  progresso_ = std::move(linhas);
}

std::vector<std::string> TProcessarSetores::Progresso() const {
  // The copy is made under the lock, so the caller's list is unaffected by later passes.
  std::lock_guard lock(progresso_mutex_);
  return progresso_;
}

// The two counts are read separately without a lock, so they may belong to slightly different
// moments.
std::string TProcessarSetores::Linha(const char* sufixo, const Counter& c) const {
  return common::ResumoWorker(std::string("TProcessarSetores") + sufixo, c.executando.load(),
                              c.espera.load());
}

// Only the waiting count of debug_ is set, to the number of executions in memory.
std::string TProcessarSetores::Resumo() const { return Linha("", debug_); }
std::string TProcessarSetores::ResumoMacros() const { return Linha(".Macros", debug_macros_); }
std::string TProcessarSetores::ResumoPeriodicos() const {
  return Linha(".Periodicos", debug_periodicos_);
}
std::string TProcessarSetores::ResumoCmdMotoristas() const {
  return Linha(".CmdMotorista", debug_comandos_);
}

}  // namespace quorvel::processes::sectors
