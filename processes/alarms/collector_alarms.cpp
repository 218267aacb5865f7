/*
 * Matches collector events against the alarm configurations of collector origin and stores an
 * alarm where the rules accept the event. GerarAlarmesColetor walks the operations of the
 * vehicle's company and hands each matching configuration to RunConfig, which may store, do
 * nothing, or park the event in waits_ until the vehicle's history reaches it.
 * InformarBaixaHistorico or VerificarTimeoutHistoricoColeta then moves the vehicle's periodic time
 * past the event and marks it Informado, and a further call with informado set finishes the parked
 * configurations. Events copied for distance rules are decided by GerarAlarmesDeslocamento. A
 * failed run leaves its progress in retries_, so that a repeat skips finished configurations.
 */
#include "processes/alarms/collector_alarms.h"

#ifdef QV_PROCESSES_RULES

#include <fmt/format.h>

#include <cmath>

#include "common/config/common_functions.h"
#include "common/log/quorvel_logger.h"
#include "processes/alarms/alarm_texts.h"
#include "processes/alarms/rule_alarm_notice.h"

namespace quorvel::processes {

namespace {

// Ten milliseconds as a fraction of a day, the unit of TDateTime (a day has 86400000 ms). Added to
// an event's time, it puts the periodic position just after the event, so the "position before
// event" tests no longer hold the event back.
constexpr double kTenMs = 10.0 / 86400000.0;

// A configuration takes part when its execution instance is "S" and its origin is one of three
// codes. RunConfig matches "TER" by CodigoTR and the other two by value, field or function code.
bool CollectorOrigin(const TConfigAlarme& config) {
  return config.fInstanciaExecucao == "S" &&
         (config.fOrigemEvento == "MAC" || config.fOrigemEvento == "TER" ||
          config.fOrigemEvento == "MC2");
}

CollectorEvent RuleEventOf(const TNotificacaoColetor& e) {
  CollectorEvent r;
  r.CodigoValorValido = e.CodigoValorValido;
  r.CodigoCampo = e.CodigoCampo;
  r.CodigoFuncao = e.CodigoFuncao;
  r.CodigoTR = e.CodigoTR;
  r.Latitude = e.Latitude;
  r.Longitude = e.Longitude;
  r.DataHora = e.DataHora;
  r.CodigoOS = e.CodigoOS;
  return r;
}

// The local time moved by the whole hours between a local and a GMT reading of the same instant.
platform::TDateTime ToGmt(platform::TDateTime local, platform::TDateTime hist_local,
                          platform::TDateTime hist_gmt) {
  // Rounding to minutes first absorbs the floating-point error of day fractions; the division then
  // drops the odd minutes. With local 10:00 and GMT 13:00 the difference is 180 minutes, so 3/24
  // of a day is added. Two unset readings give 0 and leave the time as it is.
  const long long minutes = std::llround((hist_gmt.Value() - hist_local.Value()) * 1440.0);
  return platform::TDateTime(local.Value() + static_cast<double>(minutes / 60) / 24.0);
}

// The whole hours from GMT to local time between two readings of the same instant.
double LocalOffset(platform::TDateTime local, platform::TDateTime gmt) {
  // The result is in days and is meant to be added to a GMT time: local 10:00 against GMT 13:00
  // gives -3/24 = -0.125. Rounding to the hour hides small differences between the two readings.
  return std::round((local.Value() - gmt.Value()) * 24.0) / 24.0;
}

std::string Text(platform::TDateTime t) { return common::DateTimeToStrSec(t); }

// The notice of a collector event: where and when the event happened, and the reference point
// the rules related it to.
TAvisoNovosAlarmes CollectorNotice(const TOperacao& operacao, const TVeiculoRegra& veiculo,
                                   const TConfigAlarme& config, const TNotificacaoColetor& evento,
                                   const GLatLng& posicao) {
  TAvisoNovosAlarmes a = NewRuleAlarm(operacao, veiculo, config);
  a.Latitude = evento.Latitude;
  a.Longitude = evento.Longitude;
  a.DataHora = evento.DataHora;
  a.DataHora_Original = evento.DataHora;
  a.DataHoraGMT = evento.DataHoraGMT;
  a.CodigoReferencia = posicao.CodigoReferencia;
  return a;
}

}  // namespace

CollectorAlarms::CollectorAlarms(TControleRegrasAlarmes& controle, CollectorSettings settings)
    : controle_(controle), settings_(std::move(settings)) {}

// Needs settings_.clock to be set: unlike the optional callbacks, it is used without a null test.
platform::TDateTime CollectorAlarms::Now() const {
  return platform::TDateTime::FromLocal(settings_.clock->Now());
}

// Vehicle 12 with device 345 gives "12-345". The key is not unique in waits_, a multimap: several
// events, or several configurations of one event, can wait under it.
std::string CollectorAlarms::Key(int64_t veiculo, int64_t dispositivo) {
  return fmt::format("{}-{}", veiculo, dispositivo);
}

// A failed request is logged and swallowed, so it does not make the caller's run count as failed.
void CollectorAlarms::PedirBaixaHistorico(TVeiculoRegra& veiculo) {
  auto& log = controle_.Logs().alarmes;
  try {
    log.Adicionar(fmt::format("PedirBaixaHistorico Veiculo({}) NumeroSerie({})", veiculo.fDescricao,
                              veiculo.fNumeroSerie));
    if (settings_.request_history) settings_.request_history(veiculo.fNumeroSerie);
  } catch (const std::exception& e) {
    log.AdicionarErroCritico(e, "TControleRegrasAlarmes.PedirBaixaHistorico", false);
  }
}

void CollectorAlarms::AdicionarEsperaBaixaHistorico(TVeiculoRegra& veiculo,
                                                    const CollectorEventPtr& evento,
                                                    platform::TDateTime ultimo_gmt) {
  auto& log = controle_.Logs().alarmes;
  // The lock is held to the end, including the call of the time-out callback. The mutex is not
  // recursive, so that callback must not call a method of this class that locks it.
  std::lock_guard lock(mutex_);
  log.Adicionar(fmt::format("AdicionarEsperaBaixaHistorico( Veiculo[{}] - UltimoHistoricoGMT[{}] - "
                            "Coletor [{}])",
                            veiculo.fCodigoVeiculo, Text(ultimo_gmt), Text(evento->DataHora)));
  // Five minutes apply when no callback is set. Minutes become days by dividing by 1440, so 5
  // minutes add about 0.00347 to the current time.
  const int minutes = settings_.itinerary_timeout_minutes ? settings_.itinerary_timeout_minutes() : 5;
  waits_.emplace(Key(evento->CodigoVeiculo, evento->CodigoDispositivo),
                 Wait{evento, veiculo.fCodigoVeiculo, veiculo.fCodigoAlarme, ultimo_gmt,
                      platform::TDateTime(Now().Value() + minutes / 1440.0)});
  log.Adicionar(fmt::format("--> Tamanho lista espera: {}", waits_.size()));
}

bool CollectorAlarms::TemEsperaBaixaHistorico() const {
  std::lock_guard lock(mutex_);
  return !waits_.empty();
}

std::size_t CollectorAlarms::TotalEspera() const {
  std::lock_guard lock(mutex_);
  return waits_.size();
}

// A held event carries its GMT time, set from the vehicle's history before it was held; without a
// history the vehicle's last periodic position gives the offset.
double CollectorAlarms::GmtToLocalOffset(const Wait& wait) const {
  // A positive time means a last history was known when the event was parked. RunConfig has then
  // already set the event's DataHoraGMT, so the event itself yields the offset.
  if (wait.ultimo_historico_gmt.Value() > 0)
    return LocalOffset(wait.evento->DataHora, wait.evento->DataHoraGMT);
  // The first state of this vehicle and alarm profile with a GMT periodic time decides; the
  // remaining operations are not looked at.
  for (const auto& operacao : controle_.Operacoes())
    for (const auto& estado : operacao->Veiculos())
      if (estado->fCodigoVeiculo == wait.veiculo && estado->fCodigoAlarme == wait.alarme &&
          estado->fPosicaoPeriodico.DataHoraGMT.Value() > 0)
        return LocalOffset(estado->fPosicaoPeriodico.DataHora,
                           estado->fPosicaoPeriodico.DataHoraGMT);
  // With neither source, the time reported by the history server is used unshifted.
  return 0;
}

// Keeps the coordinates and changes the time, in each operation that has a state for this vehicle
// and profile. RunConfig compares this time with the event's on the informed run; if it stayed
// behind, the event would be parked again.
void CollectorAlarms::MoverPeriodico(int veiculo, int alarme, platform::TDateTime data_hora) {
  for (const auto& operacao : controle_.Operacoes())
    for (const auto& estado : operacao->Veiculos())
      if (estado->fCodigoVeiculo == veiculo && estado->fCodigoAlarme == alarme)
        estado->AtualizarPosicaoPeriodico(estado->fPosicaoPeriodico.Lat,
                                          estado->fPosicaoPeriodico.Lng, data_hora);
}

// The vehicle's downloaded history reaches the sector thread as a one-point list: its checkpoints
// are burned up to the download's last point even when no periodic position follows.
void CollectorAlarms::PassarParaSetores(const HistoryEnd& notificacao,
                                        platform::TDateTime historico) {
  // Without a sector callback there is nothing to feed, and the release of the wait goes on.
  if (!settings_.sectors) return;
  ListaPontoPeriodico lista;
  auto& ponto = lista.Add();
  ponto.CodigoAVL = static_cast<int>(notificacao.CodigoDispositivo);
  ponto.CodigoVeiculo = static_cast<int>(notificacao.CodigoVeiculo);
  ponto.DataHora = historico;
  // An exception from the sectors stops here. Otherwise it would break the loop in
  // InformarBaixaHistorico and leave the remaining waits parked.
  try {
    if (settings_.sectors(lista))
      controle_.Logs().principal.Adicionar(
          fmt::format("Adicionando {} periodicos em Setores", lista.GetCount()));
  } catch (const std::exception& e) {
    controle_.Logs().principal.AdicionarErroCritico(e, "Inserção de Periodicos nos setores", false);
  }
}

// Releases each wait of the notified vehicle and device, even when the download ended before the
// event. The mutex stays locked throughout, also during the sector callback, which must therefore
// not call back into a locking method.
void CollectorAlarms::InformarBaixaHistorico(const HistoryEnd& notificacao) {
  auto& log = controle_.Logs().alarmes;
  std::lock_guard lock(mutex_);
  const std::string key = Key(notificacao.CodigoVeiculo, notificacao.CodigoDispositivo);
  auto [first, last] = waits_.equal_range(key);
  if (first == last) return;
  log.InicioProcedimento(
      fmt::format("InformarBaixaHistorico({}) [{}]", notificacao.CodigoVeiculo, waits_.size()));
  // The history server reports the GMT time of the download's last point.
  platform::TDateTime historico(notificacao.DataHora.Value() + GmtToLocalOffset(first->second));
  int index = 0;
  // Counts the waits of all vehicles, so the "de" figure in the log can exceed the number released
  // here.
  const std::size_t total = waits_.size();
  for (auto it = first; it != last;) {
    Wait& wait = it->second;
    log.Adicionar(fmt::format("[{:02} de {:02}] Veículo [{}] Liberar Espera - Histórico[{}] >= "
                              "Evento[{}] | TimeOut [{}])",
                              ++index, total, wait.veiculo, Text(historico),
                              Text(wait.evento->DataHora), Text(wait.timeout)));
    PassarParaSetores(notificacao, historico);
    // A download that ends at or before the event would leave it held back. For an event at 10:05
    // and history up to 10:00, the periodic time becomes 10:05:00.010.
    if (historico.Value() <= wait.evento->DataHora.Value())
      historico = platform::TDateTime(wait.evento->DataHora.Value() + kTenMs);
    MoverPeriodico(wait.veiculo, wait.alarme, historico);
    wait.evento->DataHoraAgendamento = Now();
    // The event is shared through its pointer, so this status is seen by whoever else holds it.
    // The periodic time is moved before the event is marked.
    wait.evento->Status = StatusNotificacao::Informado;
    log.Adicionar(fmt::format(" | -> Veículo {} Apontamento: {} TimeOut para: {}",
                              notificacao.CodigoVeiculo,
                              TimeOfDay(wait.evento->DataHoraAgendamento),
                              TimeOfDay(wait.timeout)));
    // Erasing from a multimap invalidates just the erased iterator, so last remains a valid end
    // for the loop.
    it = waits_.erase(it);
  }
  log.TerminoProcedimento();
}

// Releases the waits whose deadline has passed, so an event is not parked for ever when no
// download notification comes. The current time is read once for the whole pass, and a wait whose
// deadline equals it stays for the next pass.
void CollectorAlarms::VerificarTimeoutHistoricoColeta() {
  auto& log = controle_.Logs().alarmes;
  std::lock_guard lock(mutex_);
  log.InicioProcedimento(fmt::format("VerificarTimeoutHistoricoColeta[{:02}]", waits_.size()));
  const double now = Now().Value();
  const std::size_t total = waits_.size();
  int index = 0;
  for (auto it = waits_.begin(); it != waits_.end();) {
    Wait& wait = it->second;
    ++index;
    if (now > wait.timeout.Value()) {
      // No history time is known here, so the event's own time plus ten milliseconds stands in for
      // it.
      const platform::TDateTime periodico(wait.evento->DataHora.Value() + kTenMs);
      log.Adicionar(fmt::format(
          "[{:02} de {:02}] Veículo [{}] Liberar Espera por TimeOut (HoraTimeout[{}])  Atualizando "
          "Periódico com valor da Coleta [HoraEvento[{}] - NovoPeriódico[{}]]",
          index, total, wait.veiculo, Text(wait.timeout), Text(wait.evento->DataHora),
          Text(periodico)));
      MoverPeriodico(wait.veiculo, wait.alarme, periodico);
      // A time-out release clears the scheduling time, while a release by download sets it to the
      // current time.
      wait.evento->DataHoraAgendamento = platform::TDateTime();
      wait.evento->Status = StatusNotificacao::Informado;
      it = waits_.erase(it);
    } else {
      log.Adicionar(fmt::format("[{:02} de {:02}] Veículo [{}] Aguarda TimeOut (HoraTimeout[{}])  "
                                "Valor da Coleta [HoraEvento[{}]]",
                                index, total, wait.veiculo, Text(wait.timeout),
                                Text(wait.evento->DataHora)));
      ++it;
    }
  }
  log.TerminoProcedimento();
}

// Runs one event through the configurations and answers kHeld if at least one of them waits for
// history, kFailed after an exception, otherwise kDone. Set informado for an event released from
// the wait list.
CollectorOutcome CollectorAlarms::GerarAlarmesColetor(
    const CollectorEventPtr& evento_ptr, bool informado, std::vector<TAvisoNovosAlarmes>& lista,
    std::vector<CollectorEventPtr>& espera_distancia, RuleAlarmWriter& writer) {
  TNotificacaoColetor& evento = *evento_ptr;
  auto& log = controle_.Logs().alarmes;
  log.Adicionar(fmt::format("GerarAlarmesColetor CodigoVeiculo({}) CodigoDispositivo({}) "
                            "DataHora({})",
                            evento.CodigoVeiculo, evento.CodigoDispositivo, Text(evento.DataHora)));
  if (evento.CodigoTR != 0) {
    log.Adicionar(fmt::format("EventoColetor.CodigoTR({})", evento.CodigoTR));
  } else {
    log.Adicionar(fmt::format("EventoColetor.CodigoFuncao({})", evento.CodigoFuncao));
    log.Adicionar(fmt::format("EventoColetor.CodigoValorValido({})", evento.CodigoValorValido));
  }
  // A run after a failure skips what the failed runs finished (their alarms are stored).
  const auto retry = retries_.find(evento_ptr);
  const bool retrying = retry != retries_.end();
  Retry progress = retrying ? retry->second : Retry{};
  // The record leaves the map while the run works on its copy; the catch block puts it back if
  // this run fails too.
  if (retrying) retries_.erase(retry);
  // An uninformed repeat skips the configurations that already parked the event. Their waits still
  // exist, so the outcome must remain kHeld even if nothing new is parked.
  bool held = !informado && !progress.held.empty();
  int gerados = 0, operador = 0;
  // The state a configuration's rules are deciding on, as it was before: a failure puts it back.
  TVeiculoRegra* deciding = nullptr;
  std::optional<TVeiculoRegra> before;
  try {
    const int empresa = controle_.GetCodigoEmpresa(evento.CodigoVeiculo);
    log.Adicionar(fmt::format("Veículo({}) da empresa ({})", evento.CodigoVeiculo, empresa));
    // Event coordinates are whole millionths of a degree: -23550520 becomes -23.55052.
    const double lat = evento.Latitude / 1000000.0;
    const double lng = evento.Longitude / 1000000.0;
    const CollectorEvent regra = RuleEventOf(evento);
    for (const auto& operacao : controle_.Operacoes()) {
      if (operacao->fCodigoEmpresa != empresa) continue;
      TVeiculoRegra* veiculo = nullptr;
      for (const auto& config : operacao->ConfigAlarmes()) {
        if (!CollectorOrigin(*config)) continue;
        const ConfigKey key{operacao->fCodigo, config->fCodigo};
        // The key pairs operation and configuration. Skipping held keys on an uninformed repeat
        // keeps the same configuration from adding a second wait.
        if (progress.done.count(key) || (!informado && progress.held.count(key))) continue;
        // The vehicle state belongs to an alarm profile, so neighbouring configurations with the
        // same fCodigoAlarme share it and a change of profile fetches another. A lookup that gave
        // null is tried again for the next configuration.
        if (!veiculo || veiculo->fCodigoAlarme != config->fCodigoAlarme) {
          veiculo = operacao->GetVeiculo(evento.CodigoVeiculo, *config, lat, lng, evento.DataHora,
                                         false);
          if (veiculo) {
            // The event carries the service-level time in minutes; the rules compare days.
            veiculo->fTempoSLA = evento.TempoSLA.Value() / 60 / 24;
            veiculo->fMatricula = evento.Matricula;
            veiculo->fMicroArea = evento.Setor;
            veiculo->fNumeroSerieMobile = evento.SerieMobile;
            veiculo->fCodigoDispositivoMobile = evento.CodigoMobile;
            veiculo->fOS = evento.CodigoOS;
          }
        }
        // The configuration is not recorded as done, so a repeat after a failure looks for the
        // vehicle again.
        if (!veiculo) continue;
        // After a failure only the configurations that held the event back run as informed; the
        // others never finished their first run.
        const bool config_informado = informado && (!retrying || progress.held.count(key));
        const ConfigRun run =
            RunConfig(*operacao, *veiculo, *config, evento_ptr, config_informado, regra, lista,
                      espera_distancia, writer, deciding, before);
        if (run == ConfigRun::kHeld) {
          held = true;
          progress.held.insert(key);
        } else {
          // Runs that stored nothing count as done too. Otherwise a repeat would add the same
          // distance or time event to the vehicle state twice.
          progress.done.insert(key);
          if (run == ConfigRun::kStored) {
            if (config->fEnviarOperador || config->fSalvarRelatorio) ++gerados;
            if (config->fEnviarOperador) ++operador;
          }
        }
      }
    }
  } catch (const std::exception& e) {
    log.AdicionarErroCritico(e, "TControleRegrasAlarmes.GerarAlarmesColetor", false);
    // deciding is set just between the start of the rule check and its outcome, so a failure
    // elsewhere leaves the state alone. Without the restore, a repeat would judge the event
    // against a state that already includes it.
    if (deciding && before) *deciding = *before;
    controle_.DropEffects();
    LogGeneratedAlarms(log, gerados, operador);
    // The event stays, with its buffer row, for a later pass.
    retries_.emplace(evento_ptr, std::move(progress));
    return CollectorOutcome::kFailed;
  }
  LogGeneratedAlarms(log, gerados, operador);
  return held ? CollectorOutcome::kHeld : CollectorOutcome::kDone;
}

// The order of the steps matters: match the event, make sure the history reaches it, make sure the
// position reaches it for distance rules, rule out an alarm already stored, and just then let the
// rules change the state. Errors leave as exceptions, for GerarAlarmesColetor to undo through
// deciding and before.
CollectorAlarms::ConfigRun CollectorAlarms::RunConfig(
    TOperacao& operacao, TVeiculoRegra& veiculo, TConfigAlarme& config,
    const CollectorEventPtr& evento_ptr, bool informado, const CollectorEvent& regra,
    std::vector<TAvisoNovosAlarmes>& lista, std::vector<CollectorEventPtr>& espera_distancia,
    RuleAlarmWriter& writer, TVeiculoRegra*& deciding, std::optional<TVeiculoRegra>& before) {
  TNotificacaoColetor& evento = *evento_ptr;
  auto& log = controle_.Logs().alarmes;
  // Outside "TER" one equal code is enough, but a zero code in the event matches nothing. An event
  // with CodigoCampo 0 thus does not match a configuration whose field code is 0.
  const bool matches =
      config.fOrigemEvento == "TER"
          ? config.fCodigoTR == evento.CodigoTR
          : (evento.CodigoValorValido != 0 && config.fCodigoValor == evento.CodigoValorValido) ||
                (evento.CodigoCampo != 0 && config.fCodigoCampo == evento.CodigoCampo) ||
                (evento.CodigoFuncao != 0 && config.fCodigoFuncao == evento.CodigoFuncao);
  if (!matches) {
    // An event that does not trigger the configuration may still feed one of its rules: "D" and
    // "TT" are noted in the vehicle state for later decisions, and "TL" ends the limit timer of
    // this vehicle and configuration.
    TEventoRelacao relacao;
    if (config.VerificarEventoRelacao(regra, relacao)) {
      log.Adicionar(fmt::format("EventoRelacao({}) Regra({}) Evento({}) Descricao({})",
                                evento.CodigoTR, relacao.Regra, config.fEvento, config.fDescricao));
      if (relacao.Regra == "D") {
        log.Adicionar(fmt::format("AdicionarEventoDistancia({})", Text(evento.DataHora)));
        veiculo.AdicionarEventoDistancia(regra, config);
      } else if (relacao.Regra == "TT") {
        log.Adicionar(fmt::format("AdicionarEventoTempo({})", Text(evento.DataHora)));
        veiculo.AdicionarEventoTempo(regra, config);
      } else if (relacao.Regra == "TL") {
        log.Adicionar(fmt::format("FinalizarEventoLimite({})", Text(evento.DataHora)));
        controle_.Actions().FinalizarTimerVeiculo(veiculo, config.fCodigo);
      }
    }
    return ConfigRun::kNothing;
  }
  log.Adicionar(fmt::format("OrigemEvento({}.{}) EventoValorValido({}) EventoCodigoCampo({}) "
                            "EventoCodigoFuncao({}) EventoCodigoTR({})",
                            config.fCodigo, config.fOrigemEvento, evento.CodigoValorValido,
                            evento.CodigoCampo, evento.CodigoFuncao, evento.CodigoTR));
  // Itinerary rules are decided once the vehicle's data reaches the event's time.
  if (config.fPossuiRegrasItinerario) {
    platform::TDateTime local, gmt;
    const GLatLng& periodico = veiculo.fPosicaoPeriodico;
    // An informed run relies on the periodic time that the release moved. A periodic time before
    // the event already proves that the event must wait, which spares the history query.
    if (informado || periodico.DataHora.Value() < evento.DataHora.Value()) {
      local = periodico.DataHora;
      gmt = periodico.DataHoraGMT;
    } else {
      writer.UltimoHistorico(veiculo.fCodigoDispositivo, local, gmt);
    }
    // Must precede the parking below, because GmtToLocalOffset later reads this GMT time from the
    // event.
    evento.DataHoraGMT = ToGmt(evento.DataHora, local, gmt);
    // Also true when the query found no history and local stayed unset, so such an event waits as
    // well. Equal times pass.
    if (local.Value() < evento.DataHora.Value()) {
      log.Adicionar("Ultimo Historico: " + Text(local) + " < Evento Coletor: " +
                    Text(evento.DataHora));
      AdicionarEsperaBaixaHistorico(veiculo, evento_ptr, gmt);
      return ConfigRun::kHeld;
    }
  } else if (informado) {
    return ConfigRun::kNothing;
  }
  // Distance rules need a position no older than the event. For an event at 10:05 and a position
  // at 10:02, a copy goes to the distance list and a download is requested. The copy is separate,
  // so later changes to this event do not reach it.
  if (config.fPossuiRegrasDistancia &&
      veiculo.fPosicaoPeriodico.DataHora.Value() < evento.DataHora.Value()) {
    espera_distancia.push_back(std::make_shared<TNotificacaoColetor>(evento));
    log.Adicionar(fmt::format("PossuiRegrasDistancia DataHoraPeriodico({}) menor que "
                              "DataHoraEvento({})",
                              Text(veiculo.fPosicaoPeriodico.DataHora), Text(evento.DataHora)));
    PedirBaixaHistorico(veiculo);
    return ConfigRun::kNothing;
  }
  // Keeps a repeated run from storing a second alarm for the same vehicle, device, configuration
  // and event time.
  if (writer.AlarmeGravado(veiculo.fCodigoVeiculo, veiculo.fCodigoDispositivo, config.fCodigo,
                           evento.DataHora)) {
    log.Adicionar(fmt::format("Alarme do evento coletor já gravado: Veículo[{}] Config[{}] "
                              "DataHora[{}]",
                              veiculo.fCodigoVeiculo, config.fCodigo, Text(evento.DataHora)));
    return ConfigRun::kNothing;
  }
  // Both must be set before ValidarRegras, which may change the state. The copy is of the whole
  // state, and the caller writes it back if an exception comes before deciding is cleared.
  deciding = &veiculo;
  before = veiculo;
  // A store that fails undoes the decision: its timers and alerts are dropped with it.
  controle_.HoldEffects();
  int regra_origem = 0;
  GLatLng posicao;
  // A refusal is a valid outcome: whatever the rules changed in the state stays, and the held
  // effects are let go.
  if (!controle_.ValidarRegras(operacao, veiculo, config, regra_origem, posicao)) {
    deciding = nullptr;
    controle_.ReleaseEffects();
    return ConfigRun::kNothing;
  }
  TAvisoNovosAlarmes a = CollectorNotice(operacao, veiculo, config, evento, posicao);
  a.CodigoOS = evento.CodigoOS;
  a.CodigoSetorCumprimento = posicao.CodigoSetorCumprimento;
  log.Adicionar(fmt::format("Setando nível de acesso ({})", a.NivelAcesso));
  // A store that answers false becomes an exception, so that the caller restores the state, drops
  // the effects and keeps the event for a repeat.
  if (!writer.GerarAlarmeValido(RuleAlarmFlags(config), regra_origem, lista, a,
                                RelatedPositionOf(posicao)))
    throw std::runtime_error("GerarAlarmeValido");
  // From here the alarm is stored and its decision must stand, so a failure in the calls below no
  // longer rolls the state back. The effects and the announcement follow the store, so neither
  // goes out for an alarm that was not written.
  deciding = nullptr;
  controle_.ReleaseEffects();
  writer.InformarNovoAlarme(a);
  return ConfigRun::kStored;
}

// Decides an event that waited for distance. Answers true once position and history reached the
// event for at least one configuration, whether or not an alarm came of it; false means that no
// configuration got that far.
bool CollectorAlarms::GerarAlarmesDeslocamento(TNotificacaoColetor& evento,
                                               std::vector<TAvisoNovosAlarmes>& lista,
                                               RuleAlarmWriter& writer) {
  auto& log = controle_.Logs().alarmes;
  log.InicioProcedimento(fmt::format("GerarAlarmesDeslocamento CodigoVeiculo({}) "
                                     "CodigoDispositivo({}) DataHora({})",
                                     evento.CodigoVeiculo, evento.CodigoDispositivo,
                                     Text(evento.DataHora)));
  bool reached = false;
  int gerados = 0, operador = 0;
  try {
    const int empresa = controle_.GetCodigoEmpresa(evento.CodigoVeiculo);
    const double lat = evento.Latitude / 1000000.0;
    const double lng = evento.Longitude / 1000000.0;
    for (const auto& operacao : controle_.Operacoes()) {
      if (operacao->fCodigoEmpresa != empresa) continue;
      TVeiculoRegra* veiculo = nullptr;
      for (const auto& config : operacao->ConfigAlarmes()) {
        if (!CollectorOrigin(*config) || !config->fPossuiRegrasDistancia) continue;
        const bool matches =
            config->fOrigemEvento == "TER"
                ? config->fCodigoTR == evento.CodigoTR
                : config->fCodigoValor == evento.CodigoValorValido ||
                      config->fCodigoCampo == evento.CodigoCampo ||
                      config->fCodigoFuncao == evento.CodigoFuncao;
        if (!matches) continue;
        if (!veiculo || veiculo->fCodigoAlarme != config->fCodigoAlarme)
          veiculo = operacao->GetVeiculo(evento.CodigoVeiculo, *config, lat, lng, evento.DataHora,
                                         false);
        if (!veiculo) continue;
        // The position must have caught up before distances are judged. With a position at 10:02
        // and an event at 10:05 this configuration is passed over, and the others are still tried.
        if (veiculo->fPosicaoPeriodico.DataHora.Value() < evento.DataHora.Value()) {
          log.Adicionar(fmt::format("DataHoraPeriodico({}) menor que DataHoraEvento({})",
                                    Text(veiculo->fPosicaoPeriodico.DataHora),
                                    Text(evento.DataHora)));
          continue;
        }
        platform::TDateTime local, gmt;
        // Without a history there is no offset for the event's GMT time, so the configuration
        // cannot be judged yet.
        if (!writer.UltimoHistorico(veiculo->fCodigoDispositivo, local, gmt)) continue;
        evento.DataHoraGMT = ToGmt(evento.DataHora, local, gmt);
        // The second condition: the stored history must reach the event too, compared in GMT.
        // Equal times are enough.
        if (gmt.Value() < evento.DataHoraGMT.Value()) {
          log.Adicionar(fmt::format("DataHoraUltimoHistoricoGMT({}) menor que DataHoraEventoGMT({})",
                                    Text(gmt), Text(evento.DataHoraGMT)));
          continue;
        }
        // Set before the rules run, so a refusal by them, or an exception later on, still answers
        // true.
        reached = true;
        int regra_origem = 0;
        GLatLng posicao;
        if (!controle_.ValidarRegras(*operacao, *veiculo, *config, regra_origem, posicao))
          continue;
        TAvisoNovosAlarmes a = CollectorNotice(*operacao, *veiculo, *config, evento, posicao);
        if (writer.GerarAlarmeValido(RuleAlarmFlags(*config), regra_origem, lista, a,
                                     RelatedPositionOf(posicao)))
          writer.InformarNovoAlarme(a);
        if (config->fEnviarOperador || config->fSalvarRelatorio) ++gerados;
        if (config->fEnviarOperador) ++operador;
      }
    }
  } catch (const std::exception& e) {
    log.AdicionarErroCritico(e, "TControleRegrasAlarmes.GerarAlarmesDeslocamento", false);
  }
  LogGeneratedAlarms(log, gerados, operador);
  log.TerminoProcedimento();
  return reached;
}

}  // namespace quorvel::processes

#endif  // QV_PROCESSES_RULES
