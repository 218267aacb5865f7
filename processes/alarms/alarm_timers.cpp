/*
 * Times how long a vehicle's alarm condition lasts and turns each timer that reaches its limit
 * into an alarm record. Starting a timer puts it in a list and in an index ordered by due time;
 * finishing or removing it takes it out of both, and no record results. A background thread sleeps
 * until the earliest due time, moves the due timers' records to an expired list and calls the
 * wired callback. The consumer then drains that list and can put records back. One mutex guards
 * the list, the index, the expired records and the generation counter that tells the sleeping
 * thread its due times changed.
 */
#include "processes/alarms/alarm_timers.h"

#include <fmt/format.h>

#include <cmath>

#include "common/log/quorvel_logger.h"

namespace quorvel::processes {
namespace {

using common::TLogLevel;
using platform::Milliseconds;

// The timer keeps its own copy, so later changes to the caller's vehicle don't reach it. A field
// that isn't passed or assigned here is not carried over.
TVeiculoRegra CopyOf(const TVeiculoRegra& v) {
  // The copy carries the collector terminal's serial number in place of the unit's.
  TVeiculoRegra copy(v.fDescricao, v.fNumeroSerieMobile, v.fPlaca, v.fCodigoVeiculo,
                     v.fCodigoDispositivo, v.fCodigoVisor, v.fCodigoGrupo, v.fCodigoAlarme,
                     v.fPosicao.Lat, v.fPosicao.Lng, v.fPosicao.DataHora, false, v.fUsaMacro2);
  copy.fOS = v.fOS;
  return copy;
}

std::string AlarmName(const TConfigAlarme& c) {
  return c.fDescricao.empty() ? c.fEvento : c.fDescricao;
}

}  // namespace

// Hours don't roll over into days and leftover seconds are dropped: 90061 seconds gives "25h01m".
// Negative input counts as zero.
std::string FormatarTempoLimite(int segundos) {
  if (segundos < 0) segundos = 0;
  return fmt::format("{:02d}h{:02d}m", segundos / 3600, (segundos % 3600) / 60);
}

TTimerAlarme::TTimerAlarme(int codigo_empresa, double tempo_dias, const TConfigAlarme& config,
                           const TVeiculoRegra& veiculo, int codigo_operacao)
    : fCodigoEmpresa(codigo_empresa),
      fVeiculo(CopyOf(veiculo)),
      fConfigAlarme(config),
      fCodigoOperacao(codigo_operacao),
      fTempo(tempo_dias) {}

// The limit is held in days, so 0.5 gives 43200 seconds. Rounding keeps a fraction of a day that
// has no exact binary form from losing a second.
int TTimerAlarme::TempoSegundos() const {
  return static_cast<int>(std::lround(fTempo * 86400.0));
}

// Matches when vehicle, device and alarm codes are equal, the configuration accepts codigo_config,
// and the two positions lie within the limit of each other.
bool TTimerAlarme::Verificar(const TVeiculoRegra& veiculo, int codigo_config) const {
  if (veiculo.fCodigoVeiculo != fVeiculo.fCodigoVeiculo ||
      veiculo.fCodigoDispositivo != fVeiculo.fCodigoDispositivo ||
      veiculo.fCodigoAlarme != fVeiculo.fCodigoAlarme)
    return false;
  if (!fConfigAlarme.ValidarRegrasLimite(codigo_config)) return false;
  const int64_t ms = veiculo.fPosicao.DataHora.TotalMilliseconds() -
                     fVeiculo.fPosicao.DataHora.TotalMilliseconds();
  // The distance counts in either direction, so a position older than the starting one can match
  // too. Whole seconds are compared: with a limit of 1800 seconds, 1800999 ms still matches and
  // 1801000 ms does not.
  return std::llabs(ms) / 1000 <= TempoSegundos();
}

// Looks only at the codes, with no time window, and needs the timer's own configuration code.
bool TTimerAlarme::Verificar(int codigo_config, int veiculo, int dispositivo) const {
  return fConfigAlarme.fCodigo == codigo_config && fVeiculo.fCodigoVeiculo == veiculo &&
         fVeiculo.fCodigoDispositivo == dispositivo;
}

// Builds the record from what was captured at the start, so it carries the time and place of the
// starting position, not those of the expiry.
TAlarmeTimer TTimerAlarme::Alarme() const {
  TAlarmeTimer r;
  auto& a = r.Alarme.Get();
  a.CodigoVeiculo = fVeiculo.fCodigoVeiculo;
  a.CodigoDispositivo = fVeiculo.fCodigoDispositivo;
  a.CodigoEmpresa = fCodigoEmpresa;
  a.CodigoAlarmeEvento = fConfigAlarme.fCodigo;
  a.CodigoOperacao = fCodigoOperacao;
  a.DescricaoAlarme = fConfigAlarme.fDescricao;
  // Degrees become whole millionths: -23.5 is stored as -23500000.
  a.Latitude = static_cast<int32_t>(std::lround(fVeiculo.fPosicao.Lat * 1000000.0));
  a.Longitude = static_cast<int32_t>(std::lround(fVeiculo.fPosicao.Lng * 1000000.0));
  a.DataHora = fVeiculo.fPosicao.DataHora;
  a.DataHora_Original = fVeiculo.fPosicao.DataHora;
  a.Velocidade = 0;
  a.CodigoOS = fVeiculo.fOS;
  a.NivelAcesso = fConfigAlarme.fNivelUsuario;
  a.IdentificadorEvento = fConfigAlarme.fIdEvento;
  a.Identificador = fVeiculo.fDescricao;
  // The automatic treatment flag counts only for alarms sent to the operator, and the report flag
  // only for those that are not.
  if (fConfigAlarme.fEnviarOperador)
    a.Status = fConfigAlarme.fTratamentoAutomatico ? "F" : "P";
  else
    a.Status = fConfigAlarme.fSalvarRelatorio ? "R" : "S";
  r.NumeroSerie = fVeiculo.fNumeroSerie;
  r.CodigoVisor = fVeiculo.fCodigoVisor;
  r.Descricao = fVeiculo.fDescricao;
  r.Notificar = fConfigAlarme.fNotificarAoValidar;
  r.TextoAlerta = fConfigAlarme.fTextoAoValidar;
  return r;
}

// clock_ is chosen from wiring_, not from the moved-from parameter, so wiring_ has to be
// initialised first.
AlarmTimers::AlarmTimers(Wiring wiring)
    : wiring_(std::move(wiring)),
      clock_(wiring_.clock ? *wiring_.clock : platform::RealClock()) {}

// The thread uses this object's members, so it must have ended before they are destroyed.
AlarmTimers::~AlarmTimers() { Stop(); }

// A second call while the thread exists does nothing. After Stop it can start again, and timers
// that fell due meanwhile expire on its first pass.
void AlarmTimers::Start() {
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

void AlarmTimers::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  {
    // Taking the mutex here keeps the notification from falling between the thread's check of its
    // wake condition and its sleep, which would delay the join until the wait ran out.
    std::lock_guard lock(mutex_);
    ++generation_;
  }
  changed_.notify_all();
  thread_.join();
}

void AlarmTimers::LogLine(common::TQuorvelLogger* log, const std::string& text) {
  if (log) log->Adicionar(text, false, TLogLevel::stDebug);
}

void AlarmTimers::IniciarTimerVeiculo(const TOperacao& operacao, const TVeiculoRegra& veiculo,
                                      const TConfigAlarme& config) {
  IniciarTimerVeiculo(operacao.fCodigoEmpresa, operacao.fCodigo, veiculo, config);
}

void AlarmTimers::IniciarTimerVeiculo(int codigo_empresa, int codigo_operacao,
                                      const TVeiculoRegra& veiculo, const TConfigAlarme& config) {
  try {
    // A zero limit is logged and starts no timer. The vehicle's SLA time takes precedence over the
    // fixed value when both are configured.
    if ((config.fLimiteSLA && veiculo.fTempoSLA == 0) ||
        (!config.fLimiteSLA && config.fLimiteFixo && config.fLimiteValor == 0)) {
      LogLine(wiring_.alarm_log,
              fmt::format("IniciarTimerVeiculo ({}) -> TempoSLA ou TempoFixo Obrigatório e zerado",
                          veiculo.fCodigoVeiculo));
      return;
    }
    const double limite = config.fLimiteSLA ? veiculo.fTempoSLA : config.fLimiteValor;
    auto timer = std::make_unique<TTimerAlarme>(codigo_empresa, limite, config, veiculo,
                                                codigo_operacao);
    const std::string tempo = FormatarTempoLimite(timer->TempoSegundos());
    LogLine(wiring_.alarm_log,
            fmt::format("IniciarTimer({}) Veiculo({}) Dispositivo({}) Alarme({})", tempo,
                        veiculo.fDescricao, veiculo.fCodigoDispositivo, AlarmName(config)));
    LogLine(wiring_.log,
            fmt::format("Inicio do Timer Veiculo({}) CodigoVeiculo({}) CodigoDispositivo({}) "
                        "Alarme({}) Evento({}) CodigoAlarmeEvento({}) Tempo({})",
                        veiculo.fDescricao, veiculo.fCodigoVeiculo, veiculo.fCodigoDispositivo,
                        config.fDescricao, config.fEvento, config.fCodigo, tempo));
    // The due time is on the steady clock, so changes to the system time don't shift it.
    const auto due = clock_.SteadyNow() + Milliseconds(int64_t{timer->TempoSegundos()} * 1000);
    {
      std::lock_guard lock(mutex_);
      running_.push_back(Entry{next_id_++, due, std::move(timer)});
      // The index holds list iterators, which stay valid while other entries come and go. Both
      // containers must change under the same lock.
      by_due_.emplace(due, std::prev(running_.end()));
      ++generation_;
    }
    changed_.notify_all();
  } catch (const std::exception& e) {
    if (wiring_.alarm_log)
      wiring_.alarm_log->AdicionarErroCritico(e, "TControleRegrasAlarmes.IniciarTimerVeiculo",
                                              false);
  }
}

// Ends at most one timer, the first match in starting order. An exception is logged with the step
// it happened in and does not reach the caller.
void AlarmTimers::FinalizarTimerVeiculo(const TVeiculoRegra& veiculo, int codigo_config) {
  common::TQuorvelLogger* log = wiring_.alarm_log;
  if (log) log->InicioProcedimento("FinalizarTimerVeiculo");
  std::string step = "CorrendoListaTimers";
  try {
    std::lock_guard lock(mutex_);
    LogLine(log, fmt::format("CorrendoListaTimers({})", running_.size()));
    int index = 0;
    for (auto it = running_.begin(); it != running_.end(); ++it, ++index) {
      step = "TTimerAlarme.Verificar";
      LogLine(log, fmt::format("TTimerAlarme.Verificar({})", index));
      if (!it->timer->Verificar(veiculo, codigo_config)) continue;
      step = "TTimerAlarme.Terminate";
      LogLine(log, fmt::format("TTimerAlarme.Terminate({})", index));
      step = "fTimers.Delete";
      LogLine(log, fmt::format("fTimers.Delete({})", index));
      // Several timers can share a due time, so the iterator identifies the right index entry. It
      // goes before the list entry, because the comparison needs the iterator still valid.
      for (auto d = by_due_.lower_bound(it->due); d != by_due_.end() && d->first == it->due; ++d)
        if (d->second == it) {
          by_due_.erase(d);
          break;
        }
      running_.erase(it);
      ++generation_;
      break;
    }
  } catch (const std::exception& e) {
    if (log)
      log->AdicionarErroCritico(
          e, fmt::format("TControleRegrasAlarmes.FinalizarTimerVeiculo({})", step), false);
  }
  changed_.notify_all();
  if (log) log->TerminoProcedimento();
}

// The thread is not notified: a removal can only make the next due time later, so at worst it
// wakes early and works out its wait again.
void AlarmTimers::RemoverTimerVeiculo(int codigo_config, int veiculo, int dispositivo) {
  LogLine(wiring_.alarm_log,
          fmt::format("RemoverTimerVeiculo({}) AlarmeEvento({})", veiculo, codigo_config));
  std::lock_guard lock(mutex_);
  for (auto it = running_.begin(); it != running_.end(); ++it) {
    if (!it->timer->Verificar(codigo_config, veiculo, dispositivo)) continue;
    for (auto d = by_due_.lower_bound(it->due); d != by_due_.end() && d->first == it->due; ++d)
      if (d->second == it) {
        by_due_.erase(d);
        break;
      }
    running_.erase(it);
    ++generation_;
    break;
  }
}

// Returns how many timers expired. Their records are queued in due order, under the same lock that
// removes them, so a timer is not seen as both running and expired.
int AlarmTimers::ExpireDue() {
  std::vector<std::unique_ptr<TTimerAlarme>> due;
  {
    std::lock_guard lock(mutex_);
    const auto now = clock_.SteadyNow();
    while (!by_due_.empty() && by_due_.begin()->first <= now) {
      auto it = by_due_.begin()->second;
      by_due_.erase(by_due_.begin());
      due.push_back(std::move(it->timer));
      running_.erase(it);
    }
    for (const auto& timer : due) expired_.push_back(timer->Alarme());
    if (!due.empty()) ++generation_;
  }
  for (const auto& timer : due) {
    const auto& v = timer->Veiculo();
    const auto& c = timer->Config();
    LogLine(wiring_.log,
            fmt::format("Fim do Timer Veiculo({}) CodigoVeiculo({}) CodigoDispositivo({}) "
                        "Alarme({}) Evento({}) CodigoAlarmeEvento({})",
                        v.fDescricao, v.fCodigoVeiculo, v.fCodigoDispositivo, c.fDescricao,
                        c.fEvento, c.fCodigo));
  }
  // Called after the lock is released, since a callback that calls TakeExpired needs the same
  // mutex.
  if (!due.empty() && wiring_.expired) wiring_.expired();
  return static_cast<int>(due.size());
}

void AlarmTimers::Loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    ExpireDue();
    std::unique_lock lock(mutex_);
    // The counter and the earliest due time are read under one lock, so a timer added since
    // ExpireDue is either counted in the wait or changes the counter and ends it.
    const uint64_t seen = generation_;
    Milliseconds wait(60'000);
    if (!by_due_.empty()) {
      const auto left = std::chrono::duration_cast<Milliseconds>(by_due_.begin()->first -
                                                                 clock_.SteadyNow());
      // The sleep lasts at most a minute. An overdue timer gives zero, which skips the wait and
      // goes straight back to ExpireDue.
      wait = std::max(Milliseconds(0), std::min(wait, left));
    }
    if (wait.count() > 0)
      clock_.WaitFor(changed_, lock, wait,
                     [&] { return stop.stop_requested() || generation_ != seen; });
  }
}

// Empties the list, so the caller owns the records and must hand them back through RestoreExpired
// if it can't process them.
std::vector<TAlarmeTimer> AlarmTimers::TakeExpired() {
  std::lock_guard lock(mutex_);
  std::vector<TAlarmeTimer> out(std::make_move_iterator(expired_.begin()),
                                std::make_move_iterator(expired_.end()));
  expired_.clear();
  return out;
}

void AlarmTimers::RestoreExpired(std::vector<TAlarmeTimer> records) {
  std::lock_guard lock(mutex_);
  // Returned records go to the front, ahead of those that expired in the meantime, which keeps the
  // expiry order.
  expired_.insert(expired_.begin(), std::make_move_iterator(records.begin()),
                  std::make_move_iterator(records.end()));
}

std::size_t AlarmTimers::TotalTimers() const {
  std::lock_guard lock(mutex_);
  return running_.size();
}

std::size_t AlarmTimers::PendingExpired() const {
  std::lock_guard lock(mutex_);
  return expired_.size();
}

}  // namespace quorvel::processes
