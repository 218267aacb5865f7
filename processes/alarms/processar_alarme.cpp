/*
 * Runs one worker thread that turns queued notices, positions, collector events and expired timers
 * into vehicle alarms. Callers on other threads add to queues guarded by their own mutexes and
 * signal the thread. A pass brings the rules up to date first, then takes the alarm steps in a
 * fixed order, all sharing one store connection and one vector of alarms that is reported at the
 * end, also when a step throws. The lists of work in hand belong to the worker and carry no lock;
 * atomic counters mirror their sizes for the summaries. After a failure the store is dropped, and
 * the next pass opens another and rebuilds the pending list.
 */
#include "processes/alarms/processar_alarme.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <map>

#include "common/config/common_functions.h"

#include "common/log/quorvel_logger.h"
#include "common/worker/worker_summary.h"
#include "processes/alarms/alarm_texts.h"
#include "processes/alarms/alarm_timers.h"

namespace quorvel::processes {

namespace {

std::string StatusText(StatusNotificacao status) {
  switch (status) {
    case StatusNotificacao::Pronto:
      return "PRONTO";
    case StatusNotificacao::AguardandoHistorico:
      return "AGUARDANDO";
    case StatusNotificacao::Informado:
      return "INFORMADO";
  }
  // Reached only by a value outside the three enumerators, since the switch has no default label.
  return "DESCONHECIDO";
}

// " - Apontamento: <event> - Agendado para: <scheduled> Delta: <wait>"
std::string EventTimes(const TNotificacaoColetor& event, int wait_ms) {
  // Delta prints the whole configured wait, not the time that is left of it.
  return fmt::format(" - Apontamento: {} - Agendado para: {} Delta: {}", TimeOfDay(event.DataHora),
                     TimeOfDay(event.DataHoraAgendamento), wait_ms);
}

}  // namespace

// The log and the clock must be set in the wiring, because the initialisers dereference them. They
// read wiring_, not the parameter, which has been moved from by then, so wiring_ has to be
// initialised first. The thread itself begins only with Start.
TProcessarAlarme::TProcessarAlarme(Wiring wiring)
    : wiring_(std::move(wiring)), log_(*wiring_.log), thread_(*wiring_.clock) {
  thread_.SetInterval(kIntervalMs);
  // Today at 03:00: the first clean-up comes with the first pass after it.
  const double today =
      std::floor(platform::TDateTime::FromLocal(wiring_.clock->Now()).Value());
  // 3.0 / 24 is 0.125 of a day. Built at 45000.6, the object gets 45000.125, which has already
  // passed, so its first pass cleans up; built at 45000.05, it waits until 03:00.
  next_buffer_cleanup_ = platform::TDateTime(today + 3.0 / 24);
}

TProcessarAlarme::~TProcessarAlarme() {
  // Stop and join come before any list is cleared: the pass uses these lists and the store without
  // a lock, so clearing them while it runs would be a data race.
  thread_.RequestStop();
  thread_.Join();
  log_.Adicionar("* * * * * DESTROY");
  log_.Adicionar("* * * * * DESTROY.SecaoCritica");
  log_.Adicionar("* * * * * DESTROY.Listas");
  lista_alarme_.clear();
  in_process_.clear();
  distance_waits_.clear();
  log_.Adicionar("* * * * * DESTROY.Comandos");
  log_.Adicionar("* * * * * DESTROY.Qrys");
  store_.reset();
  log_.Adicionar("* * * * * DESTROY.ListaNotificacaoHistorico");
  std::lock_guard lock(events_mutex_);
  history_ends_.clear();
}

void TProcessarAlarme::RequestStop() {
  try {
    log_.Adicionar("* * * * FINALIZAR!!!!");
    // Only asks. The loops of a pass test the flag between items, so the item in hand is finished,
    // and it is the destructor that waits for the thread.
    thread_.RequestStop();
  } catch (const std::exception& e) {
    log_.AdicionarErroCritico(e, "ProcessarAlarme.Finalizar", true);
  }
}

void TProcessarAlarme::Start() {
  thread_.Start(
      [this] {
        while (!thread_.StopRequested()) {
          // A reload that fails ends this pass only: what is still queued waits for the next.
          try {
            Pass();
          } catch (const std::exception& e) {
            // step_ holds the last step that AlarmRoad or RunReloads entered, which tells the log
            // where the exception came from.
            log_.AdicionarErroCritico(e, "TProcessarAlarme.Execute(" + step_ + ")", true);
          }
          if (const int extra = extra_wait_ms_.load(); extra > 0 && !thread_.StopRequested()) {
            // New work still wakes the thread at once.
            thread_.SetInterval(extra);
            thread_.Wait();
            // The normal interval is put back before the regular wait below, which would otherwise
            // sleep for the long one too.
            thread_.SetInterval(kIntervalMs);
          }
          thread_.Wait();
        }
      },
      [this](const std::exception* e) {
        log_.AdicionarErroCritico(e, "TProcessarAlarme.Execute", true);
      },
      wiring_.end_notice);
}

void TProcessarAlarme::AdicionarAlarmeLista() {
  // Set before the signal, so that the woken pass finds it. Several notices ahead of one pass
  // collapse into a single fetch.
  new_alarms_ = true;
  thread_.Signal();
}

void TProcessarAlarme::AdicionarEventosColetor(const ListaNotificacaoColetor& events) {
  log_.Adicionar(fmt::format("Adicionando {} Eventos Coletor", events.GetCount()));
  // Due at once.
  const platform::TDateTime due(platform::TDateTime::FromLocal(wiring_.clock->Now()).Value() - 1);
  {
    std::lock_guard lock(events_mutex_);
    for (int i = 0; i < events.GetCount(); ++i) {
      // The event is copied out of the caller's list once; from here on the queue, the in-process
      // list and the set of failed events share that one object through the pointer.
      auto event = std::make_shared<TNotificacaoColetor>(events[i]);
      log_.Adicionar(fmt::format("* * * Adicionando Apontamento Veículo[{}] - CódigoBD[{}] "
                                 "DataHoraApontamento Local [{}]",
                                 event->CodigoVeiculo, event->Codigo,
                                 common::DateTimeToStrSec(event->DataHora)));
      event->Status = StatusNotificacao::Pronto;
      // The moment lies a full day back, so CollectorEvents computes 86,400,000 ms elapsed, more
      // than any wait shorter than a day. The wait therefore matters for events rescheduled after
      // a failure.
      event->DataHoraAgendamento = due;
      collector_queue_.push_back(std::move(event));
    }
  }
  thread_.Signal();
}

// Queues the end of a history fetch for VerificarNotificacoesHistorico. It takes events_mutex_
// itself; LimparBuffer also calls it, on the worker thread and without holding that lock.
void TProcessarAlarme::NotificarHistorico(int64_t vehicle, int64_t device,
                                          platform::TDateTime when) {
  {
    std::lock_guard lock(events_mutex_);
    history_ends_.push_back({vehicle, device, when});
  }
  thread_.Signal();
}

void TProcessarAlarme::GerarAlarmesPeriodico(const ListaPontoPeriodico& pontos) {
  std::size_t queued = 0;
  {
    std::lock_guard lock(periodic_mutex_);
    for (int i = 0; i < pontos.GetCount(); ++i)
      if (pontos[i].Tipo == "P") periodic_points_.push_back(pontos[i]);
    // This is the size of the whole queue, so points still left from earlier calls cause a signal
    // even when this call added none.
    queued = periodic_points_.size();
  }
  if (queued) thread_.Signal();
}

void TProcessarAlarme::GerarAlarmesPacman(int codigo_inconformidade, const TPontoPeriodico* ponto) {
  // A null point is logged and dropped here, because the queued alarm is assigned the point's
  // contents further down, not the pointer.
  if (!ponto) {
    log_.Adicionar(fmt::format("Erro em TProcessarAlarme.GerarAlarmesPacman (Periódico = Nil) "
                               "CodigoInconf ({})",
                               codigo_inconformidade));
    return;
  }
  {
    std::lock_guard lock(pacman_mutex_);
    TAlarmePacMan& alarme = pacman_alarms_.emplace_back();
    alarme.CodigoInconf = codigo_inconformidade;
    alarme.GetPontoPeriodico() = *ponto;
  }
  thread_.Signal();
}

void TProcessarAlarme::GerarAlarmesCumprimento(int codigo_setor_cumprimento, int veiculo,
                                               int dispositivo, int atraso,
                                               platform::TDateTime data_hora) {
  {
    std::lock_guard lock(delay_mutex_);
    // The entry is filled in place inside the list, so the lock must cover every assignment:
    // SourceSteps may swap the list out as soon as it is released.
    TAlarmeSetor& alarme = sector_delays_.emplace_back();
    alarme.CodigoSetorCumprimento = codigo_setor_cumprimento;
    alarme.CodigoVeiculo = veiculo;
    alarme.CodigoDispositivo = dispositivo;
    alarme.Atraso = atraso;
    alarme.DataHora = data_hora;
  }
  thread_.Signal();
}

void TProcessarAlarme::Queue(Kind kind, int64_t code) {
  // Indexed by Kind, as are kReloads and kSteps in RunReloads; a new or moved enumerator has to be
  // matched in all three tables. Codes are not compared, so one queued twice is reloaded twice.
  static constexpr const char* kNames[kKinds] = {"RecarregarConfigAlarmesOperacao",
                                                 "RecarregarCercasOperacao", "RecarregarCerca",
                                                 "RecarregarSetor", "RecarregarMacroSetor"};
  log_.Adicionar(fmt::format("{}({})", kNames[kind], code));
  {
    std::lock_guard lock(rules_mutex_);
    reloads_[kind].push_back(code);
  }
  thread_.Signal();
}

void TProcessarAlarme::RecarregarOperacoes() {
  log_.Adicionar("RecarregarOperacoes()");
  {
    std::lock_guard lock(rules_mutex_);
    // A flag and not a list: requests made before the next pass collapse into one reload of the
    // operations.
    reload_vehicles_ = true;
  }
  thread_.Signal();
}
void TProcessarAlarme::RecarregarConfigAlarmesOperacao(int64_t code) { Queue(kConfig, code); }
void TProcessarAlarme::RecarregarCercasOperacao(int64_t code) { Queue(kOperationFences, code); }
void TProcessarAlarme::RecarregarCerca(int64_t code) { Queue(kFence, code); }
void TProcessarAlarme::RecarregarSetor(int64_t code) { Queue(kSector, code); }
void TProcessarAlarme::RecarregarMacroSetor(int64_t code) { Queue(kMacroSector, code); }

void TProcessarAlarme::ReinicializarRegras() {
  // Set before the call below signals the thread, so that the woken pass sees it. That call also
  // asks for a fetch of new raw alarms.
  reinit_requested_ = true;
  AdicionarAlarmeLista();
}

void TProcessarAlarme::Pass() {
  ++running_;
  // The destructor takes the pass out of running_ on every way out, the early returns and
  // exceptions included; otherwise Resumo would go on counting it.
  struct Done {
    std::atomic<int>& running;
    ~Done() { --running; }
  } done{running_};
  // The shared pointer keeps this controller alive until the pass ends, even if the provider hands
  // out another one meanwhile. Without a controller the pass ends here and takes nothing from the
  // queues.
  std::shared_ptr<RuleReloads> rules = wiring_.rules ? wiring_.rules() : nullptr;
  if (!rules) return;
  // The controller is used from this thread only: the operator's request is carried out here.
  if (reinit_requested_.exchange(false)) {
    // Done ahead of the DeveInicializar test, so that a load which becomes due through it happens
    // in this same pass.
    rules->Reinicializar();
  }
  if (rules->DeveInicializar()) {
    bool loaded = true;
    try {
      rules->Inicializar();
    } catch (const std::exception& e) {
      // The controller asks for the load again itself; the next pass retries it.
      log_.AdicionarErroCritico(e, "TProcessarAlarme.Execute(Inicializando RegrasAlarmes Alarmes)",
                                true);
      loaded = false;
    }
    // After every load, also a failed one: the operator's reload button is free again.
    if (wiring_.reload_done) wiring_.reload_done();
    // Nothing is generated with rules that failed to load. Queued reloads, points and events stay
    // where they are for a later pass.
    if (!loaded) return;
  }
  // Reloads run before the alarm steps, so that the alarms of this pass are judged by the changed
  // rules.
  RunReloads(*rules);
  event_in_delay_ = false;
  // Cleared before the steps and decided after them: if AlarmRoad throws, the value stays 0 and
  // the next pass follows after the normal interval.
  extra_wait_ms_ = 0;
  AlarmRoad(*rules);
  DecideExtraWait();
}

void TProcessarAlarme::DecideExtraWait() {
  // The longer sleep is for the case where only collector events still inside their wait are left.
  // A pending raw alarm or a queued event needs the next pass sooner.
  if (!event_in_delay_ || !lista_alarme_.empty()) return;
  {
    std::lock_guard lock(events_mutex_);
    if (!collector_queue_.empty()) return;
  }
  log_.Adicionar("Aguardando tempo para processar itinerario");
  // At least 1, because the thread loop reads 0 as no extra wait: a missing callback gives 1 ms, a
  // configured 5000 gives 5000 ms.
  extra_wait_ms_ = std::max(1, wiring_.history_wait_ms ? wiring_.history_wait_ms() : 0);
}

// Expired limit timers: their alarms are stored in one transaction and reported with the pass. A
// store that fails puts them back at the head of the expired list for the next pass. The timers
// themselves left the scheduler when they expired.
void TProcessarAlarme::TimerAlarms(RuleReloads& rules, std::vector<TAvisoNovosAlarmes>& pass) {
  if (!wiring_.timers) return;
  std::vector<TAlarmeTimer> records = wiring_.timers->TakeExpired();
  if (records.empty()) return;
  log_.InicioProcedimento(fmt::format("Gerar Alarmes Timer: {} ", records.size()));
  // Closes the log section on every exit from here on, including the early return after a failed
  // store.
  struct Close {
    common::TQuorvelLogger& log;
    ~Close() { log.TerminoProcedimento(); }
  } close{log_};
  try {
    store_->StoreTimerAlarms(records, pass);
  } catch (const std::exception&) {
    // Logged before the records are moved back, while their count can still be read.
    log_.Adicionar(fmt::format("{} alarmes de timer não gravados voltam para a fila", records.size()),
                   false, common::TLogLevel::stWarning);
    wiring_.timers->RestoreExpired(std::move(records));
    // A new connection for the next pass; what this pass stored before is still reported.
    store_.reset();
    return;
  }
  // Drivers are alerted only after the records are stored, so a batch that goes back to the timers
  // has alerted nobody yet. When the rules do not offer TimerDriverAlert the cast gives null and
  // the text is just logged.
  auto* alerts = dynamic_cast<TimerDriverAlert*>(&rules);
  for (const TAlarmeTimer& record : records) {
    if (!record.Notificar) continue;
    log_.Adicionar(fmt::format("EnviarAlertaAoValidar Veiculo({}) AVL({}) Msg({})",
                               record.Descricao, record.NumeroSerie, record.TextoAlerta));
    if (alerts) alerts->AlertDriver(record);
  }
}

void TProcessarAlarme::Fetch() {
  // Reading and clearing are one atomic operation ahead of the fetch, so a notice that arrives
  // while the fetch runs sets the flag again and is not lost.
  const bool asked = new_alarms_.exchange(false);
  // Without a notice the fetch still happens once three reprocessing checks in a row have found no
  // rows: counts 0, 1 and 2 return here, 3 goes on and is reset to 0 below. This picks up raw
  // alarms nobody announced.
  if (!asked && checks_without_reprocessing_ < 3) return;
  log_.Adicionar(fmt::format("[Alarmes] ProcessaralarmesNovos por solicitação: {}",
                             asked ? "True" : "False"));
  int handled = 0;
  try {
    handled = store_->ProcessarAlarmesNovos(lista_alarme_);
  } catch (...) {
    // The notice is kept: the next pass fetches again on a new connection.
    new_alarms_ = true;
    throw;
  }
  // A full fetch leaves more behind: the next pass with an empty list fetches again.
  if (handled > 100) new_alarms_ = true;
  checks_without_reprocessing_ = 0;
}

// Each queue is taken under its lock and worked outside it; points of the periodic queue beyond
// the pass's share wait for the next pass.
void TProcessarAlarme::SourceSteps(SourceAlarmGeneration& generation,
                                   std::vector<TAvisoNovosAlarmes>& pass) {
  std::vector<TPontoPeriodico> points;
  {
    std::lock_guard lock(periodic_mutex_);
    // The cap keeps a long backlog of points from holding up the other steps of the pass. Points
    // come off the front, so they are worked in the order they were queued.
    while (!periodic_points_.empty() && points.size() < kMaxPointsPerPass) {
      points.push_back(std::move(periodic_points_.front()));
      periodic_points_.pop_front();
    }
  }
  if (!points.empty()) {
    const bool rules = generation.ExisteRegrasPeriodico();
    points_executing_ = static_cast<int>(points.size());
    for (const auto& point : points) {
      if (thread_.StopRequested()) break;
      // With no periodic rules the points taken are simply discarded, so the queue drains instead
      // of growing until such a rule exists.
      if (rules) generation.GerarAlarmesPeriodico(point, pass, *store_);
      --points_executing_;
    }
    // Needed after a break on a stop request, which leaves the counter above 0.
    points_executing_ = 0;
  }
  std::vector<TAlarmePacMan> pacman;
  {
    std::lock_guard lock(pacman_mutex_);
    // Unlike the periodic points, the whole list is taken at once, without a cap; callers then
    // fill an empty one while these are worked.
    pacman.swap(pacman_alarms_);
  }
  pacman_executing_ = static_cast<int>(pacman.size());
  for (const auto& alarme : pacman) {
    if (thread_.StopRequested()) break;
    generation.GerarAlarmesPacman(alarme, pass, *store_);
    --pacman_executing_;
  }
  pacman_executing_ = 0;
  std::vector<TAlarmeSetor> delays;
  {
    std::lock_guard lock(delay_mutex_);
    delays.swap(sector_delays_);
  }
  delays_executing_ = static_cast<int>(delays.size());
  for (const auto& atraso : delays) {
    if (thread_.StopRequested()) break;
    generation.GerarAlarmesCumprimento(atraso, pass, *store_);
    --delays_executing_;
  }
  delays_executing_ = 0;
}

// Distance waits whose vehicle never catches up are dropped after the configured bound, so the
// list cannot grow for the life of the thread.
void TProcessarAlarme::DistanceWaits(CollectorAlarmGeneration& generation,
                                     std::vector<TAvisoNovosAlarmes>& pass) {
  if (distance_waits_.empty()) return;
  log_.Adicionar(fmt::format("Copiar {} Apontamentos em Espera", distance_waits_.size()));
  // Without a callback the bound is 24 hours. A configured 0 or less switches the bound off, and a
  // wait then ends only when its alarms could be generated.
  const int hours = wiring_.distance_wait_hours ? wiring_.distance_wait_hours() : 24;
  // The steady clock is used for ages, so that a change of the system time neither drops waits
  // early nor prolongs them.
  const auto now = wiring_.clock->SteadyNow();
  for (std::size_t i = 0; i < distance_waits_.size() && !thread_.StopRequested();) {
    auto& wait = distance_waits_[i];
    // Tried before the age is looked at, so even a wait that has reached the bound gets one last
    // chance. After either erase the index stays put, because the next wait has moved into its
    // place.
    if (generation.GerarAlarmesDeslocamento(*wait.event, pass, *store_)) {
      distance_waits_.erase(distance_waits_.begin() + static_cast<std::ptrdiff_t>(i));
    } else if (hours > 0 && now - wait.since >= std::chrono::hours(hours)) {
      log_.Adicionar(fmt::format("Espera de distância descartada após {} h: Veículo[{}] "
                                 "Dispositivo[{}] CódigoBD[{}] DataHora[{}]",
                                 hours, wait.event->CodigoVeiculo, wait.event->CodigoDispositivo,
                                 wait.event->Codigo,
                                 common::DateTimeToStrSec(wait.event->DataHora)),
                     false, common::TLogLevel::stWarning);
      distance_waits_.erase(distance_waits_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  log_.Adicionar(fmt::format("{} EventosDistancia", distance_waits_.size()));
}

// Once a day: buffer rows older than a day before the clean-up moment go; the events in process
// from before then are released as if their history had arrived.
void TProcessarAlarme::LimparBuffer(CollectorAlarmGeneration& generation) {
  const platform::TDateTime now = platform::TDateTime::FromLocal(wiring_.clock->Now());
  if (now.Value() <= next_buffer_cleanup_.Value()) return;
  // For a clean-up due on the 10th at 03:00 the limit is the 9th at 03:00, however late the pass
  // runs.
  const platform::TDateTime limit(next_buffer_cleanup_.Value() - 1);
  const int deleted = store_->LimparBufferProcessos(limit);
  if (deleted > 0) {
    log_.Adicionar(fmt::format("* * * * Registros Apagados por TimeOut de Buffer: {}", deleted));
    // The ends posted here are picked up by the CollectorEvents step that follows in the same
    // pass.
    for (const auto& event : in_process_)
      if (event->DataHora.Value() < limit.Value())
        NotificarHistorico(event->CodigoVeiculo, event->CodigoDispositivo, event->DataHoraGMT);
  }
  // An event that kept failing for as long as its buffer row is kept goes with the row.
  for (auto it = in_process_.begin(); it != in_process_.end();) {
    const CollectorEventPtr& event = *it;
    if (!failed_events_.count(event) || event->DataHora.Value() >= limit.Value()) {
      ++it;
      continue;
    }
    log_.Adicionar(fmt::format("Evento coletor descartado pela limpeza do buffer após falhas: "
                               "Veículo[{}] Dispositivo[{}] CódigoBD[{}] DataHora[{}]",
                               event->CodigoVeiculo, event->CodigoDispositivo, event->Codigo,
                               common::DateTimeToStrSec(event->DataHora)),
                   true, common::TLogLevel::stError);
    // The event is a reference into in_process_, so the rules and the failed set are told before
    // the erase below invalidates it.
    generation.DropEvent(event);
    failed_events_.erase(event);
    it = in_process_.erase(it);
  }
  collector_in_process_ = in_process_.size();
  // Moves on one day from the due moment, not from now, so it stays at 03:00. After a gap it
  // catches up pass by pass: due on the 10th and now the 12th at 10:00, three passes clean up and
  // the next is due on the 13th. If the store throws, this line is not reached and the clean-up
  // stays due.
  next_buffer_cleanup_ = platform::TDateTime(next_buffer_cleanup_.Value() + 1);
}

void TProcessarAlarme::VerificarNotificacoesHistorico(CollectorAlarmGeneration& generation) {
  // Errors are logged and not passed on, so trouble with the history ends does not stop the
  // collector events of the pass.
  try {
    std::vector<HistoryEnd> ends;
    {
      std::lock_guard lock(events_mutex_);
      // Swapped out under the lock and worked outside it, so threads reporting further ends do not
      // wait for the rules.
      ends.swap(history_ends_);
    }
    // The question is put again for each end, since the one before may have released the last
    // waiting event. Ends that nobody waits for are dropped.
    for (const auto& end : ends)
      if (generation.TemEsperaBaixaHistorico()) generation.InformarBaixaHistorico(end);
    const auto now = wiring_.clock->SteadyNow();
    if (generation.TemEsperaBaixaHistorico() &&
        (!last_timeout_check_ || now - *last_timeout_check_ >= std::chrono::seconds(60))) {
      generation.VerificarTimeoutHistoricoColeta();
      // Stored only after the check went through: one that throws is repeated at the next call,
      // not 60 seconds later.
      last_timeout_check_ = now;
    }
  } catch (const std::exception& e) {
    log_.AdicionarErroCritico(e, "TProcessarAlarme.VerificarNotificacoesHistorico", false);
  }
}

void TProcessarAlarme::CollectorEvents(CollectorAlarmGeneration& generation,
                                       std::vector<TAvisoNovosAlarmes>& pass) {
  {
    std::lock_guard lock(events_mutex_);
    // Tops the in-process list up to its cap. Events kept from earlier passes count towards it, so
    // many held events leave less room for new ones.
    while (!thread_.StopRequested() && in_process_.size() < kMaxCollectorEvents &&
           !collector_queue_.empty()) {
      CollectorEventPtr event = std::move(collector_queue_.front());
      collector_queue_.pop_front();
      // Events without a buffer row (code 0) are never taken for one another.
      const bool duplicate =
          event->Codigo != 0 &&
          std::any_of(in_process_.begin(), in_process_.end(),
                      [&](const CollectorEventPtr& held) { return held->Codigo == event->Codigo; });
      log_.Adicionar(fmt::format("[AP] Procurar registro: {}{}", event->Codigo,
                                 duplicate ? " - DUPLICADO" : " - INSERIDO"));
      if (!duplicate) in_process_.push_back(std::move(event));
    }
    collector_in_process_ = in_process_.size();
  }
  if (in_process_.empty()) {
    // Ends must be drained even with no event in process; otherwise history_ends_ would keep
    // growing.
    VerificarNotificacoesHistorico(generation);
    return;
  }
  log_.InicioProcedimento(fmt::format("Gerar Alarmes Coletor: {}", in_process_.size()));
  const int wait_ms = wiring_.history_wait_ms ? wiring_.history_wait_ms() : 0;
  // The events that wait are listed at most every 30 seconds.
  const auto steady = wiring_.clock->SteadyNow();
  const bool detailed = !next_detailed_log_ || steady >= *next_detailed_log_;
  if (detailed) next_detailed_log_ = steady + std::chrono::seconds(30);
  std::size_t i = 0;
  while (!thread_.StopRequested() && i < in_process_.size()) {
    // Called before each event, so that an end which arrived while the previous one was worked
    // counts for those still ahead.
    VerificarNotificacoesHistorico(generation);
    const CollectorEventPtr event = in_process_[i];
    const platform::TDateTime now = platform::TDateTime::FromLocal(wiring_.clock->Now());
    // A day has 86,400,000 ms, so a difference of 0.0001 days is 8,640 ms: too little for a wait
    // of 10,000, enough for one of 5,000.
    const double elapsed_ms = (now.Value() - event->DataHoraAgendamento.Value()) * 86400000.0;
    if (event->Status == StatusNotificacao::AguardandoHistorico || elapsed_ms < wait_ms) {
      // Only waits that run out by time count for the extra sleep. An event waiting for its
      // history is released by a notice, which signals the thread.
      if (event->Status != StatusNotificacao::AguardandoHistorico) event_in_delay_ = true;
      if (detailed)
        log_.Adicionar(fmt::format("----> Veiculo {} {} {}", event->CodigoVeiculo,
                                   StatusText(event->Status), EventTimes(*event, wait_ms)));
      ++i;
      continue;
    }
    log_.Adicionar(fmt::format("Veiculo {} EXECUTANDO {}", event->CodigoVeiculo,
                               EventTimes(*event, wait_ms)));
    std::vector<CollectorEventPtr> distance;
    const CollectorOutcome outcome = generation.GerarAlarmesColetor(
        event, event->Status == StatusNotificacao::Informado, pass, distance, *store_);
    // These are tried from the next pass on, as the DistanceWaits step of this one is already
    // over. Their age counts from here.
    for (auto& copy : distance)
      distance_waits_.push_back({std::move(copy), wiring_.clock->SteadyNow()});
    // LimparBuffer discards old events found in this set; any later outcome other than a failure
    // takes the event out again.
    if (outcome == CollectorOutcome::kFailed) failed_events_.insert(event);
    else failed_events_.erase(event);
    if (outcome == CollectorOutcome::kHeld) {
      event->Status = StatusNotificacao::AguardandoHistorico;
      ++i;
    } else if (outcome == CollectorOutcome::kFailed) {
      // Runs again once the history-processing wait has passed, on a new connection; its buffer
      // row stays.
      event->DataHoraAgendamento = now;
      // Only a request: AlarmRoad replaces the store after the last step, because the events and
      // steps still ahead in this pass need the present one.
      renew_store_ = true;
      ++i;
    } else {
      if (event->Codigo != 0) store_->DeletarBufferProcessos(event->Codigo, event->CodigoVeiculo);
      in_process_.erase(in_process_.begin() + static_cast<std::ptrdiff_t>(i));
      collector_in_process_ = in_process_.size();
      // Starts again from the front, so that earlier events whose wait has ended or whose history
      // has arrived are not left for the next pass. This ends because every restart follows the
      // removal of an event.
      i = 0;
    }
  }
  log_.TerminoProcedimento();
}

// The rows are committed by now: a report that cannot leave is logged with every code it held.
void TProcessarAlarme::Report(const ListaAvisoNovosAlarmes& lista) {
  if (!wiring_.report) return;
  // A standard exception stops here, which lets the error path of AlarmRoad report first and still
  // rethrow its original exception.
  try {
    wiring_.report(lista);
  } catch (const std::exception& e) {
    std::string codes;
    for (int i = 0; i < lista.GetCount(); ++i)
      codes += (i ? "," : "") + std::to_string(lista[i].CodigoAlarmeVeiculo);
    log_.AdicionarErroCritico(
        e, fmt::format("TProcessarAlarme.EnviarListaProcessada: alarmes não informados [{}]", codes),
        true);
  }
}

// Rows nobody deletes are worked once: a row already reprocessed and still in the table is
// reported with a warning, not replayed and announced at every check. A row counts as worked only
// once the whole step went through: a step that fails is run again in full at the next check, and
// its periodic positions are queued only at its end, so none is replayed twice.
void TProcessarAlarme::Reprocessar(SourceAlarmGeneration* generation) {
  log_.InicioProcedimento("Inicio Reprocessamento");
  struct Close {
    common::TQuorvelLogger& log;
    ~Close() { log.TerminoProcedimento(); }
  } close{log_};
  // Passed by reference to ReprocessarLinhas, which updates it as it goes, so the catch below can
  // log the part that failed.
  std::string step = "[Reprocessamento] Verificar DB";
  std::size_t handled = 0;
  try {
    log_.Adicionar("[Reprocessamento] Verificando registros");
    const std::vector<ReprocessingRow> rows = store_->LerReprocessamento();
    std::vector<ReprocessingRow> fresh;
    for (const auto& row : rows)
      if (!reprocessed_.count(row)) fresh.push_back(row);
    if (fresh.size() < rows.size())
      log_.Adicionar(fmt::format("[Reprocessamento] {} agendamentos já reprocessados continuam em "
                                 "REPROCESSAR_ALARMES e não são repetidos",
                                 rows.size() - fresh.size()),
                     false, common::TLogLevel::stWarning);
    handled = fresh.size();
    if (fresh.empty()) {
      log_.Adicionar(
          fmt::format("[Reprocessamento] Nenhum agendado [{}]", checks_without_reprocessing_));
      ++checks_without_reprocessing_;
    } else {
      ReprocessarLinhas(generation, fresh, step);
    }
    // Replaced by the rows now in the table, not added to: a row that was deleted and later
    // scheduled again counts as new.
    reprocessed_ = {rows.begin(), rows.end()};
    announced_.clear();
  } catch (const std::exception& e) {
    reprocessing_executing_ = 0;
    log_.AdicionarErroCritico(e, "Reprocessar Alarmes -> " + step, false);
    // The next check time has not been moved on, so the step is due again at the next pass that
    // finds the pending list empty.
    throw;
  }
  reprocessing_executing_ = 0;
  // A check that found many rows looks again at the next pass that has no raw alarm pending.
  const int minutes =
      handled >= 50 ? 0 : (wiring_.reprocessing_minutes ? wiring_.reprocessing_minutes() : 1);
  // The schedule follows the steady clock; the wall-clock time computed below only serves the log
  // line. There, 15 minutes are 15 / 1440.0, about 0.0104 days.
  next_reprocessing_ = wiring_.clock->SteadyNow() + std::chrono::minutes(minutes);
  const platform::DateParts next =
      platform::TDateTime(platform::TDateTime::FromLocal(wiring_.clock->Now()).Value() +
                          minutes / 1440.0)
          .ToParts();
  log_.Adicionar(fmt::format("Próxima verificação de reprocessamento: {:02}/{:02}/{:02} {:02}:{:02}",
                             next.day, next.month, next.year % 100, next.hour, next.minute));
}

void TProcessarAlarme::ReprocessarLinhas(SourceAlarmGeneration* generation,
                                         const std::vector<ReprocessingRow>& fresh,
                                         std::string& step) {
  log_.Adicionar(fmt::format("[Reprocessamento] {} Agendamentos realizados", fresh.size()));
  reprocessing_executing_ = static_cast<int>(fresh.size());
  // Also guarantees a non-null generation for the code below that tests only this flag. Without a
  // reprocess_periodic callback, replaying is on.
  const bool periodic = generation && generation->ExisteRegrasPeriodico() &&
                        (!wiring_.reprocess_periodic || wiring_.reprocess_periodic());
  std::vector<int> vehicles;
  std::map<int, platform::TDateTime> earliest;
  for (const auto& row : fresh) {
    // A step run again after a failure does not announce again what it announced before.
    if (!announced_.count(row)) vehicles.push_back(row.CodigoVeiculo);
    if (!periodic) continue;
    // One second before the earliest period start of the vehicle.
    const platform::TDateTime before(row.DataHoraIni.Value() - 1.0 / 86400);
    // emplace leaves an existing entry alone, so the next line has to lower it. Starts of 10:00:00
    // and 09:00:00 for one vehicle end up as 08:59:59.
    auto [it, added] = earliest.emplace(row.CodigoVeiculo, before);
    if (!added && before.Value() < it->second.Value()) it->second = before;
  }
  std::vector<TPontoPeriodico> replay;
  if (periodic) {
    const std::string montando =
        fmt::format("[Reprocessamento] Montando lista de Periodicos de {} reprocessamentos para "
                    "gerar alarmes",
                    fresh.size());
    log_.Adicionar(montando);
    if (wiring_.periodic_log) wiring_.periodic_log->Adicionar(montando);
    for (const auto& row : fresh) {
      if (thread_.StopRequested()) break;
      step = fmt::format("[Reprocessamento] Buscando periódicos no período GMT [{} » {}] para o "
                         "veículo [{}]",
                         common::DateTimeToStrSec(row.DataHoraIni),
                         common::DateTimeToStrSec(row.DataHoraFim), row.CodigoVeiculo);
      log_.Adicionar(step);
      std::vector<TPontoPeriodico> points = store_->Periodicos(row);
      if (points.empty()) {
        log_.Adicionar(fmt::format("[Reprocessamento] Não existem periódicos no período GMT [{} » "
                                   "{}] para o veículo [{}]",
                                   common::DateTimeToStrSec(row.DataHoraIni),
                                   common::DateTimeToStrSec(row.DataHoraFim), row.CodigoVeiculo));
        continue;
      }
      log_.Adicionar(fmt::format("[Reprocessamento] Encontrados {} periódicos para o veículo [{}]",
                                 points.size(), row.CodigoVeiculo));
      for (auto& point : points) replay.push_back(std::move(point));
    }
  }
  step = "[Reprocessamento] Informar Web";
  if (periodic) generation->AtualizarOcorrenciaReprocessamento(earliest);
  if (wiring_.report_reprocessing && !vehicles.empty()) wiring_.report_reprocessing(vehicles);
  // Marked only after the report went out: if the report throws, the rows are announced again, but
  // if a later step fails they are not.
  announced_.insert(fresh.begin(), fresh.end());
  // Makes the Fetch later in this pass run without a new notice, provided the rebuilt list is
  // empty.
  new_alarms_ = true;
  checks_without_reprocessing_ = 0;
  step = "[Reprocessamento] Montando lista de Eventos Concatenados";
  store_->RebuildPairing();
  step = "[Reprocessamento] Recriando lista de alarmes pendentes";
  log_.Adicionar(step);
  store_->RecriarListaAlarmeTemp(lista_alarme_);
  waiting_ = lista_alarme_.size();
  // No signal is needed: this runs on the worker thread, and the SourceSteps call later in the
  // pass reads this queue.
  if (!replay.empty()) {
    std::lock_guard lock(periodic_mutex_);
    for (auto& point : replay) periodic_points_.push_back(std::move(point));
  }
}

void TProcessarAlarme::AlarmRoad(RuleReloads& rules) {
  // The rules object offers its abilities as separate interfaces. Validation is required for any
  // alarm step; the source and collector steps are skipped when their cast gives null.
  auto* validation = dynamic_cast<AlarmValidation*>(&rules);
  if (!validation || !wiring_.store) return;
  if (!store_) store_ = wiring_.store();
  // Holds only alarms whose rows are committed: it is reported whatever fails after them.
  std::vector<TAvisoNovosAlarmes> pass;
  try {
    // The waiting list of start events: built once per process, bound to this thread's
    // connection whenever a new one is made.
    step_ = "Procurando Alarmes Concatenados";
    store_->StartPairing();
    if (rebuild_list_) {
      step_ = "Recriando Lista Alarme Temp";
      log_.Adicionar("Verificando Veículo em Alarmes Temp");
      store_->RecriarListaAlarmeTemp(lista_alarme_);
      // Cleared only after the list was rebuilt, so a failure leaves the request standing for the
      // next pass.
      rebuild_list_ = false;
      waiting_ = lista_alarme_.size();
    }
    // Reprocessing rebuilds the pending list, so it waits until that list is empty as well as for
    // its time. With no time set yet, the first pass with an empty list checks at once.
    if (lista_alarme_.empty() &&
        (!next_reprocessing_ || wiring_.clock->SteadyNow() > *next_reprocessing_)) {
      step_ = "Reprocessamento Alarmes";
      Reprocessar(dynamic_cast<SourceAlarmGeneration*>(&rules));
    } else {
      store_->CleanPairing();
    }
    step_ = "Procurando Alarmes Novos";
    // A new fetch is made only once the earlier alarms are used up, which keeps the list bounded
    // by what the store delivers at a time.
    if (lista_alarme_.empty()) Fetch();
    step_ = "Copiar 1000 alarmes para a lista";
    while (!thread_.StopRequested() && pass.size() < kMaxAlarmsPerPass && !lista_alarme_.empty()) {
      pass.push_back(std::move(lista_alarme_.front()));
      lista_alarme_.pop_front();
    }
    waiting_ = lista_alarme_.size();
    executing_ = pass.size();
    if (waiting_ > 450 || executing_ > 450)
      log_.Adicionar(fmt::format("Lista de alarme Exe[{}] Esp[{}]", executing_.load(),
                                 waiting_.load()));
    step_ = "Validar Alarmes";
    if (!pass.empty()) store_->ValidarAlarmes(pass, *validation);
    executing_ = 0;
    step_ = "Gerando Alarmes Periodicos";
    if (auto* generation = dynamic_cast<SourceAlarmGeneration*>(&rules))
      SourceSteps(*generation, pass);
    if (auto* collector = dynamic_cast<CollectorAlarmGeneration*>(&rules)) {
      step_ = "Copiar Apontamentos em Espera";
      DistanceWaits(*collector, pass);
      step_ = "Timeout Buffer Processos";
      LimparBuffer(*collector);
      step_ = "Gerar Alarmes Coletor";
      CollectorEvents(*collector, pass);
    }
    // Has to stay the last step: when storing fails, TimerAlarms resets the store and returns
    // normally, so a step placed after it would find a null store_.
    step_ = "Gerar Alarmes Timer";
    TimerAlarms(rules, pass);
  } catch (...) {
    executing_ = 0;
    // A new connection and freshly prepared statements for the next pass, which reads the
    // pending list again from the raw rows (a rolled-back pass put its rows back).
    store_.reset();
    // The store is already gone, so a renewal asked for by a failed collector event is settled
    // too.
    renew_store_ = false;
    rebuild_list_ = true;
    EnviarListaProcessada(pass);
    throw;
  }
  EnviarListaProcessada(pass);
  // Takes effect only after a pass without an exception; the store is made anew when the next pass
  // starts.
  if (renew_store_) {
    renew_store_ = false;
    store_.reset();
  }
}

void TProcessarAlarme::EnviarListaProcessada(std::vector<TAvisoNovosAlarmes>& pass) {
  if (pass.empty()) return;
  log_.Adicionar(fmt::format("Enviando {} Alarmes", pass.size()));
  ListaAvisoNovosAlarmes lista;
  // The alarms are moved into objects the list owns, so pass holds only emptied elements
  // afterwards and is cleared.
  for (auto& alarme : pass) lista.Add(std::make_unique<TAvisoNovosAlarmes>(std::move(alarme)));
  pass.clear();
  Report(lista);
}

// Each list is emptied only once all its codes were carried out: a reload that raises leaves
// that list and the ones after it queued for the next pass.
void TProcessarAlarme::RunReloads(RuleReloads& rules) {
  using Reload = void (RuleReloads::*)(int64_t);
  constexpr Reload kReloads[kKinds] = {&RuleReloads::RecarregarConfigAlarmesOperacao,
                                       &RuleReloads::RecarregarCercasOperacao,
                                       &RuleReloads::RecarregarCerca, &RuleReloads::RecarregarSetor,
                                       &RuleReloads::RecarregarMacroSetor};
  constexpr const char* kSteps[kKinds] = {"Recarregando Config Alarmes",
                                          "Recarregando Cercas Operacao", "Recarregando Cercas",
                                          "Recarregando Setor", "Recarregando Macro Setor"};
  for (int kind = 0; kind < kKinds; ++kind) {
    std::vector<int64_t> codes;
    {
      std::lock_guard lock(rules_mutex_);
      // A copy and not a swap: the codes stay queued until they have been carried out, and the
      // lock is free while the rules reload.
      codes = reloads_[kind];
    }
    if (codes.empty()) continue;
    step_ = kSteps[kind];
    log_.Adicionar(step_);
    for (int64_t code : codes) (rules.*kReloads[kind])(code);
    std::lock_guard lock(rules_mutex_);
    auto& list = reloads_[kind];
    // Removes just the codes copied above. With 7 and 9 copied and 12 queued during the reload,
    // the first two go and 12 stays; clearing the list would lose it.
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(codes.size()));
  }
  bool vehicles = false;
  {
    std::lock_guard lock(rules_mutex_);
    vehicles = reload_vehicles_;
  }
  if (vehicles) {
    step_ = "Recarregando Operações";
    log_.Adicionar(step_);
    rules.RecarregarOperacoes();
    std::lock_guard lock(rules_mutex_);
    reload_vehicles_ = false;
  }
}

std::size_t TProcessarAlarme::PendingCollectorEvents() const {
  std::lock_guard lock(events_mutex_);
  // CollectorEvents updates the counter before it releases this same lock, so an event moving from
  // the queue into process is not counted twice or missed.
  return collector_queue_.size() + collector_in_process_.load();
}

std::size_t TProcessarAlarme::PendingHistoryEnds() const {
  std::lock_guard lock(events_mutex_);
  return history_ends_.size();
}

std::string TProcessarAlarme::Resumo() const {
  std::size_t waiting = 0;
  {
    // The block releases this lock before PendingCollectorEvents takes events_mutex_, so the two
    // are not held together here and impose no lock order.
    std::lock_guard lock(rules_mutex_);
    for (const auto& list : reloads_) waiting += list.size();
  }
  // The active figure adds the running pass to the alarms being validated: 200 alarms in
  // validation show as 201.
  return common::ResumoWorker(
      "TProcessarAlarme", running_.load() + static_cast<int>(executing_.load()),
      static_cast<int>(waiting + PendingCollectorEvents() + waiting_.load()));
}

}  // namespace quorvel::processes

namespace quorvel::processes {

std::string TProcessarAlarme::ResumoServidor() const {
  std::size_t waiting = 0;
  {
    std::lock_guard lock(periodic_mutex_);
    waiting = periodic_points_.size();
  }
  return common::ResumoWorker("TProcessarAlarme.Periodico", points_executing_.load(),
                              static_cast<int>(waiting));
}

std::string TProcessarAlarme::ResumoColetor() const {
  std::size_t waiting = 0;
  {
    std::lock_guard lock(events_mutex_);
    waiting = collector_queue_.size();
  }
  // Events held for their history or still inside their wait count as active here, since they have
  // left the queue.
  return common::ResumoWorker("TProcessarAlarme.Coletor",
                              static_cast<int>(collector_in_process_.load()),
                              static_cast<int>(waiting));
}

std::string TProcessarAlarme::ResumoPacMan() const {
  std::size_t waiting = 0;
  {
    std::lock_guard lock(pacman_mutex_);
    waiting = pacman_alarms_.size();
  }
  // A pass takes the whole list at once, so waiting drops to 0 at that moment and the alarms show
  // as active until each is done.
  return common::ResumoWorker("TProcessarAlarme.PacMan", pacman_executing_.load(),
                              static_cast<int>(waiting));
}

std::string TProcessarAlarme::ResumoCumprimentos() const {
  std::size_t waiting = 0;
  {
    std::lock_guard lock(delay_mutex_);
    waiting = sector_delays_.size();
  }
  // The delays move from waiting to active in one go, when SourceSteps swaps the list out.
  return common::ResumoWorker("TProcessarAlarme.Cumprts.", delays_executing_.load(),
                              static_cast<int>(waiting));
}

std::string TProcessarAlarme::ResumoReprocessamento() const {
  // Waiting is fixed at 0: the rows are read and worked within one step, so there is no queue in
  // memory to count.
  return common::ResumoWorker("TProcessarAlarme.Reproc.", reprocessing_executing_.load(), 0);
}

}  // namespace quorvel::processes
