/*
 * Spreads history batches and download requests over a pool of workers, tying each device's serial
 * to one worker. ProcessarHistorico and InserirBaixaHistorico append to input_; the distributor's
 * thread runs Pass, which takes the whole queue, and Distribute hands each item to the worker that
 * getThread names. Workers report back through HandBack, which returns items to the head of the
 * queue, and ThreadFinalizada, which unlinks an ended worker. lists_mutex_ guards the queue and
 * in_hand_, control_mutex_ the workers and the serial map. Finalizar ends the distributor's thread
 * before it stops the workers.
 */
#include "history/distributor/distribuidor.h"

#include <fmt/format.h>

#include <algorithm>

namespace quorvel::history {

using common::TLogLevel;

// A maximum of 0 is raised to 1, so that getThread can create a worker at all.
TDistribuidorHistoricoVeiculos::TDistribuidorHistoricoVeiculos(platform::Clock& clock,
                                                               uint8_t maximum,
                                                               HistoryWorkerFactory factory,
                                                               common::TQuorvelLogger& log,
                                                               common::TQuorvelLogger* main_log)
    : clock_(clock),
      maximum_(maximum == 0 ? 1 : maximum),
      factory_(std::move(factory)),
      log_(log),
      main_log_(main_log) {}

TDistribuidorHistoricoVeiculos::~TDistribuidorHistoricoVeiculos() { Finalizar(); }

void TDistribuidorHistoricoVeiculos::Start() {
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

void TDistribuidorHistoricoVeiculos::Run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (platform::SleepUnlessStopped(clock_, platform::Milliseconds(kPassMs), stop)) break;
    try {
      Pass();
    } catch (const std::exception& e) {
      log_.AdicionarErroCritico(e, "Execute : HISTORICOS -> ", false);
    }
  }
}

void TDistribuidorHistoricoVeiculos::ProcessarHistorico(const THistoricoRastreamento& batch) {
  try {
    std::lock_guard lock(lists_mutex_);
    input_.emplace_back(batch);
  } catch (const std::exception& e) {
    if (main_log_)
      main_log_->AdicionarErroCritico(e, "TDistribuidorHistoricoVeiculos.ProcessarHistorico", false);
  }
}

// The request is queued first and the code drawn after the lock is released, so a slow code() does
// not block the queue. The answer -1 means that no code function was given or that something
// threw, which can happen with the request already queued.
int32_t TDistribuidorHistoricoVeiculos::InserirBaixaHistorico(
    const TSolicitacaoBaixa& request, const std::function<int32_t()>& code) {
  std::string step = "Criando item de envio";
  try {
    step = "Solicitando Lista";
    {
      std::lock_guard lock(lists_mutex_);
      step = "Adicionando Item";
      input_.emplace_back(request);
      step = "Liberando Lista";
    }
    step = "Gerar Código";
    return code ? code() : -1;
  } catch (const std::exception& e) {
    const auto where = fmt::format("InserirBaixaHistorico [{}]: {}", request.NumeroSerie, step);
    log_.AdicionarErroCritico(e, where, false);
    if (main_log_) main_log_->AdicionarErroCritico(e, where, false);
    return -1;
  }
}

void TDistribuidorHistoricoVeiculos::AtualizarListaVeiculos() {
  // Held across the calls so that no worker is added or removed during the loop.
  std::lock_guard lock(control_mutex_);
  log_.Adicionar("AtualizarListaVeiculos", false, TLogLevel::stDebug);
  for (auto& w : workers_) w->ReloadVehicles();
}

void TDistribuidorHistoricoVeiculos::AjustarNivelLog(TLogLevel level) {
  std::lock_guard lock(control_mutex_);
  log_.SetLogLevel(level);
  for (auto& w : workers_) w->SetLogLevel(level);
}

std::string TDistribuidorHistoricoVeiculos::Resumo() {
  int in_work = 0, waiting = 0;
  std::size_t count;
  {
    std::lock_guard lock(control_mutex_);
    count = workers_.size();
    for (auto& w : workers_) {
      in_work += w->InWork();
      waiting += w->Waiting();
    }
  }
  std::string name = fmt::format("Históricos[{:02}]", count);
  // Padded by characters, as the status lines of every worker are.
  std::size_t chars = 0;
  // Skips UTF-8 continuation bytes, which have the form 10xxxxxx: "Históricos[03]" is 15 bytes but
  // 14 characters, so 11 dots bring it to 25.
  for (unsigned char c : name) chars += (c & 0xC0) != 0x80;
  if (chars < 25) name.append(25 - chars, '.');
  return fmt::format("{}: {:03} [X]; {:03} [W]", name, in_work, waiting);
}

void TDistribuidorHistoricoVeiculos::Pass() {
  // Comes before the check for an empty queue, so ended workers are joined even when nothing has
  // arrived.
  JoinEnded();
  std::deque<Item> local;
  {
    std::lock_guard lock(lists_mutex_);
    if (input_.empty()) return;
    log_.InicioProcedimento(fmt::format("Copiando {:02} Históricos", input_.size()));
    // Moved and counted under one lock, so Drain cannot see an empty queue and a zero in_hand_
    // while these items still wait to be handed over.
    local.swap(input_);
    in_hand_ = local.size();
  }
  log_.Adicionar("Processando Lista de Históricos", false, TLogLevel::stDebug);
  try {
    Distribute(local);
  } catch (const std::exception& e) {
    log_.AdicionarErroCritico(e, "Execute : HISTORICOS -> Distribuir", false);
  }
  {
    // What was not handed over (stopping, or a failure) is kept, in order, for the next pass.
    std::lock_guard lock(lists_mutex_);
    // Taken from the back to keep the order: if A was handed over, B refused and D arrived
    // meanwhile, the queue becomes B, C, D.
    while (!local.empty()) {
      input_.push_front(std::move(local.back()));
      local.pop_back();
    }
    in_hand_ = 0;
  }
  log_.TerminoProcedimento();
}

// Stops at the first item that no worker takes and leaves it and the rest in items; going on would
// let later items of the same device overtake it.
void TDistribuidorHistoricoVeiculos::Distribute(std::deque<Item>& items) {
  while (!items.empty()) {
    Item& item = items.front();
    const std::string serial = std::visit([](auto& i) { return i.NumeroSerie; }, item);
    log_.AdicionarFmt(false, TLogLevel::stDebug, "[{}] Buscando veículo", serial);
    bool handed = false;
    // A worker that refuses has just ended: the next look-up maps the serial elsewhere.
    for (int attempt = 0; attempt < 3 && !handed; ++attempt) {
      auto worker = getThread(serial);
      if (!worker) break;
      if (auto* batch = std::get_if<THistoricoRastreamento>(&item)) {
        log_.AdicionarFmt(false, TLogLevel::stDebug, "[{}] THistoricoRastreamento", serial);
        handed = worker->TakeBatch(*batch);
      } else {
        log_.AdicionarFmt(false, TLogLevel::stDebug, "[{}] InserirBaixaHistorico", serial);
        handed = worker->TakeRequest(std::get<TSolicitacaoBaixa>(item));
      }
    }
    if (!handed) return;
    // Removed only after a worker has accepted it, so an exception on the way leaves the item for
    // the next pass.
    items.pop_front();
    {
      std::lock_guard lock(lists_mutex_);
      in_hand_ = items.size();
    }
    log_.AdicionarFmt(false, TLogLevel::stDebug, "Removendo item da lista. Faltam {}", items.size());
  }
}

// The caller must hold control_mutex_, as getThread does. The count rises only once factory_ has
// succeeded and does not fall when workers end, so ThreadFinalizada can tell a worker from its
// replacement by number.
std::shared_ptr<HistoryWorker> TDistribuidorHistoricoVeiculos::CreateWorker() {
  const uint16_t number = total_created_;
  log_.AdicionarFmt(false, TLogLevel::stDebug, " |-> Criando thread: {:02}", number);
  WorkerReports reports;
  reports.hand_back = [this](std::vector<THistoricoRastreamento> batches,
                             std::vector<TSolicitacaoBaixa> requests) {
    HandBack(std::move(batches), std::move(requests));
  };
  reports.ended = [this, number] { ThreadFinalizada(number); };
  auto worker = factory_(number, std::move(reports));
  workers_.push_back(worker);
  ++total_created_;
  return worker;
}

std::shared_ptr<HistoryWorker> TDistribuidorHistoricoVeiculos::getThread(const std::string& serial) {
  std::lock_guard lock(control_mutex_);
  if (finishing_) return nullptr;
  std::shared_ptr<HistoryWorker> candidate;
  try {
    log_.Adicionar("Procurando no dicionario", false, TLogLevel::stDebug);
    auto found = by_serial_.find(serial);
    log_.AdicionarFmt(false, TLogLevel::stDebug, "Indice Encontrado: {}",
                      found == by_serial_.end() ? -1L
                                                : static_cast<long>(std::distance(by_serial_.begin(), found)));
    // An ending worker can stay mapped until ThreadFinalizada runs, so its serial is treated here
    // as having no worker.
    if (found != by_serial_.end() && !found->second->Ending()) {
      log_.AdicionarFmt(false, TLogLevel::stDebug, "Recuperando Thread nº {:02}",
                        found->second->Number());
      return found->second;
    }
    log_.Adicionar("Thread não está no dicionário", false, TLogLevel::stDebug);
    // Below the maximum, a serial without a usable worker gets a new one even if others are idle:
    // with a maximum of 4, the first four devices get one each.
    if (workers_.size() < maximum_) {
      log_.AdicionarFmt(false, TLogLevel::stDebug,
                        "Criando NovaThread por máximo não atingido [{} de {}]", workers_.size(),
                        maximum_);
      candidate = CreateWorker();
    } else {
      log_.Adicionar("Procurando uma thread para processar registro", false, TLogLevel::stDebug);
      const uint8_t start = rotation_;
      while (!finishing_) {
        candidate = workers_[rotation_];
        // Wraps at maximum_, for example 2, 3, 0 with a maximum of 4. This branch runs only with
        // at least maximum_ workers, so the index stays inside workers_.
        rotation_ = static_cast<uint8_t>(rotation_ + 1 >= maximum_ ? 0 : rotation_ + 1);
        if (rotation_ == start) {
          log_.Adicionar("Criar nova thread por demais estarem finalizando", false,
                         TLogLevel::stDebug);
          candidate = CreateWorker();
        }
        if (!candidate->Ending()) break;
      }
    }
    log_.AdicionarFmt(false, TLogLevel::stWarning, " |-> Associando veículo [{}] à thread [{:02}]",
                      serial, candidate->Number());
    // The serial moves to the new worker at once: an ending worker keeps no device.
    by_serial_[serial] = candidate;
  } catch (const std::exception& e) {
    log_.AdicionarErroCritico(e, "getThread", false);
  }
  // Null if factory_ threw while below the maximum; Distribute then keeps the item for a later
  // pass.
  return candidate;
}

void TDistribuidorHistoricoVeiculos::HandBack(std::vector<THistoricoRastreamento> batches,
                                              std::vector<TSolicitacaoBaixa> requests) {
  // Walking backwards while adding at the front keeps the order: requests R1, R2 and batches B1,
  // B2 with X waiting give R1, R2, B1, B2, X.
  std::lock_guard lock(lists_mutex_);
  // Requests first, then batches, each in their order, ahead of what came meanwhile.
  for (auto it = batches.rbegin(); it != batches.rend(); ++it) input_.emplace_front(std::move(*it));
  for (auto it = requests.rbegin(); it != requests.rend(); ++it) input_.emplace_front(std::move(*it));
}

// Unlinks the worker and leaves the join to JoinEnded, since a worker reporting from its own
// thread could not join itself. The two locks are taken one after the other, not nested.
void TDistribuidorHistoricoVeiculos::ThreadFinalizada(uint16_t number) {
  std::shared_ptr<HistoryWorker> ended;
  {
    std::lock_guard lock(control_mutex_);
    auto it = std::find_if(workers_.begin(), workers_.end(),
                           [&](const auto& w) { return w->Number() == number; });
    if (it != workers_.end()) {
      ended = *it;
      workers_.erase(it);
    }
    for (auto m = by_serial_.begin(); m != by_serial_.end();) {
      if (m->second->Number() == number) {
        log_.AdicionarFmt(false, TLogLevel::stDebug, "Removendo Thread[{}]", number);
        m = by_serial_.erase(m);
      } else {
        ++m;
      }
    }
  }
  if (ended) {
    std::lock_guard lock(ended_mutex_);
    ended_.push_back(std::move(ended));
  }
}

void TDistribuidorHistoricoVeiculos::JoinEnded() {
  std::vector<std::shared_ptr<HistoryWorker>> ended;
  {
    std::lock_guard lock(ended_mutex_);
    // Taken out under the lock but joined without it, so another worker can report its end
    // meanwhile.
    ended.swap(ended_);
  }
  for (auto& w : ended) w->Join();
}

bool TDistribuidorHistoricoVeiculos::Drain(platform::Milliseconds timeout) {
  const auto deadline = clock_.SteadyNow() + timeout;
  for (;;) {
    bool idle;
    {
      std::lock_guard lists(lists_mutex_);
      // The queue is checked before the workers, in the direction items travel. Distribute lowers
      // in_hand_ only after a worker has taken the item, so one on its way to a worker still
      // counts.
      idle = input_.empty() && in_hand_ == 0;
    }
    if (idle) {
      std::lock_guard control(control_mutex_);
      // An ending worker counts as idle, whatever it still reports.
      for (auto& w : workers_) idle = idle && (w->Ending() || (w->Waiting() == 0 && w->InWork() == 0));
    }
    if (idle) return true;
    if (clock_.SteadyNow() >= deadline) return false;
    clock_.SleepFor(platform::Milliseconds(50));
  }
}

void TDistribuidorHistoricoVeiculos::Finalizar() {
  std::vector<std::shared_ptr<HistoryWorker>> workers;
  {
    std::lock_guard lock(control_mutex_);
    if (finishing_ && workers_.empty() && !thread_.joinable()) return;
    // From here getThread gives null, so no worker can be created after the copy below, and a pass
    // under way puts its remaining items back in the queue.
    finishing_ = true;
    workers = workers_;
  }
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  // No lock is held while the workers end: their end notices take the control lock.
  for (auto& w : workers) w->Stop();
  // Every worker is told to stop before the first join, so their endings can overlap. The copied
  // pointers keep them alive while their end notices erase them from workers_.
  for (auto& w : workers) w->Join();
  JoinEnded();
  {
    std::lock_guard lock(control_mutex_);
    workers_.clear();
    by_serial_.clear();
  }
  // Comes after the joins, when everything the workers handed back is in the queue; each leftover
  // is logged and then dropped.
  std::lock_guard lock(lists_mutex_);
  for (auto& item : input_) {
    if (auto* batch = std::get_if<THistoricoRastreamento>(&item))
      log_.AdicionarFmt(false, TLogLevel::stError,
                        "Lote não armazenado ao finalizar: [{}] pacote {} com {} pontos",
                        batch->NumeroSerie, batch->IDPacotes, batch->GetPontosLista().Count());
    else
      log_.AdicionarFmt(false, TLogLevel::stError,
                        "Pedido de baixa não atendido ao finalizar: [{}] {}",
                        std::get<TSolicitacaoBaixa>(item).NumeroSerie,
                        std::get<TSolicitacaoBaixa>(item).Descricao);
  }
  input_.clear();
}

std::size_t TDistribuidorHistoricoVeiculos::Queued() {
  std::lock_guard lock(lists_mutex_);
  return input_.size();
}

std::vector<uint16_t> TDistribuidorHistoricoVeiculos::LiveWorkers() {
  std::lock_guard lock(control_mutex_);
  std::vector<uint16_t> numbers;
  for (auto& w : workers_) numbers.push_back(w->Number());
  return numbers;
}

int TDistribuidorHistoricoVeiculos::MappedWorker(const std::string& serial) {
  std::lock_guard lock(control_mutex_);
  auto found = by_serial_.find(serial);
  // Gives the mapped number even if that worker is already ending; -1 means the serial has no
  // entry.
  return found == by_serial_.end() ? -1 : found->second->Number();
}

}  // namespace quorvel::history
