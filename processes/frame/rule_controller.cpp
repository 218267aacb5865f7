// The rule stack's controller as the process server's RegrasAlarmes: the database source on a
// connection of its own, the road distance kept off the alarm thread's critical path, and the
// codes of the reload requests checked against the controller's integer range.
#include "processes/frame/rule_reloads.h"

#ifdef QV_PROCESSES_RULES

#include <fmt/format.h>

#include <limits>

#include "common/log/quorvel_logger.h"
#include "processes/alarms/alarm_road.h"
#include "processes/alarms/alarm_timers.h"
#include "processes/alarms/collector_alarms.h"
#include "processes/alarms/driver_alerts.h"
#include "processes/alarms/sync_events.h"
#include "processes/alarms/source_alarms.h"
#include "processes/rules/controle_regras_alarmes.h"
#include "processes/rules/firebird_rule_source.h"
#include "processes/rules/road_distance.h"

namespace quorvel::processes {

namespace {

// The longest the alarm thread waits for a road distance before it takes the estimate.
constexpr platform::Milliseconds kRoadDistanceBudget{2000};

// Five interfaces over one controller_, so reloads, validation, alarm generation and driver alerts
// all work on the same rule state. The methods mostly forward; what this class adds is the wiring,
// the range check on codes and a few conversions.
class RuleController final : public RuleReloads,
                             public AlarmValidation,
                             public SourceAlarmGeneration,
                             public CollectorAlarmGeneration,
                             public TimerDriverAlert {
 public:
  // The alarm log, the general log and the clock are dereferenced at once and must not be null.
  // Timers and the periodic log may be: without timers actions_ stays null and the controller uses
  // alerts_ directly, and without a periodic log those lines go to the alarm log. The cast gives
  // both branches of the conditional the common type RuleActions.
  explicit RuleController(const RuleContext& context)
      : log_(*context.alarm_log),
        source_(*context.alarm_log),
        http_(RoadDistanceSettings{context.road_distance_url}, *context.alarm_log),
        road_(http_, *context.clock, kRoadDistanceBudget, *context.alarm_log),
        alerts_(context.driver_alert, *context.alarm_log),
        actions_(context.timers ? std::make_unique<TimerRuleActions>(*context.timers, &alerts_)
                                : nullptr),
        controller_(context.delta_hours, source_, road_,
                    actions_ ? static_cast<RuleActions&>(*actions_) : alerts_,
                    RuleLogs{*context.alarm_log,
                             context.periodic_log ? *context.periodic_log : *context.alarm_log,
                             *context.log},
                    *context.clock),
        collector_(controller_, CollectorSettings{context.clock, context.itinerary_timeout_minutes,
                                                  context.request_history, context.sectors}) {
    // The controller needs its actions when it is built, and the alerts need the controller, so
    // this second step closes the circle once both exist.
    alerts_.Bind(controller_);
  }

  bool DeveInicializar() override { return controller_.DeveInicializar(); }
  void Inicializar() override { controller_.Inicializar(); }
  void Reinicializar() override { controller_.Reinicializar(); }
  // The check must come before the narrowing cast, as in the four reloads below; a refused code
  // leaves the rules as they were and raises nothing.
  void RecarregarConfigAlarmesOperacao(int64_t code) override {
    if (Fits("RecarregarConfigAlarmesOperacao", code))
      controller_.RecarregarConfigAlarmesOperacao(static_cast<int>(code));
  }
  void RecarregarCercasOperacao(int64_t code) override {
    if (Fits("RecarregarCercasOperacao", code))
      controller_.RecarregarCercasOperacao(static_cast<int>(code));
  }
  void RecarregarCerca(int64_t code) override {
    if (Fits("RecarregarCerca", code)) controller_.RecarregarCerca(static_cast<int>(code));
  }
  void RecarregarSetor(int64_t code) override {
    if (Fits("RecarregarSetor", code)) controller_.RecarregarSetor(static_cast<int>(code));
  }
  void RecarregarMacroSetor(int64_t code) override {
    if (Fits("RecarregarMacroSetor", code))
      controller_.RecarregarMacroSetor(static_cast<int>(code));
  }
  void RecarregarOperacoes() override { controller_.RecarregarOperacoes(); }
  // Copies the controller's verdict into the AlarmCheck by position, so the order of these four
  // values must follow the order of that type's fields.
  AlarmCheck ValidarAlarme(int operacao, int config, int veiculo, double latitude,
                           double longitude, platform::TDateTime data_hora) override {
    const AlarmVerdict verdict =
        controller_.ValidarAlarme(operacao, config, veiculo, latitude, longitude, data_hora);
    return {verdict.valido, verdict.enviar_operador, verdict.regra_origem,
            verdict.codigo_referencia};
  }
  // This class keeps no pass state of its own; the three calls go straight to the controller, and
  // pairing them is up to the caller.
  void BeginPass() override { controller_.BeginPass(); }
  void EndPass() override { controller_.EndPass(); }
  void RollbackPass() override { controller_.RollbackPass(); }
  bool TemEventoFim(int operacao, const std::string& id_evento) override {
    // The qualifier is needed: inside the class the plain name finds this method, which hides the
    // free function that takes the controller.
    return processes::TemEventoFim(controller_, operacao, id_evento);
  }
  // The state an expired timer's alert goes to: the record's vehicle and device, its terminal's
  // serial number.
  void AlertDriver(const TAlarmeTimer& registro) override {
    const auto& a = registro.Alarme.Get();
    // A temporary state built only for this alert and gone when the method returns. What the timer
    // record does not supply is passed as empty text, zero, false or a default date.
    TVeiculoRegra veiculo(registro.Descricao, registro.NumeroSerie, "", a.CodigoVeiculo,
                          a.CodigoDispositivo, registro.CodigoVisor, 0, 0, 0, 0, platform::TDateTime(),
                          false, false);
    // The mobile serial number and device are set to the same values as the main ones, so the
    // alert finds the record's terminal under either pair.
    veiculo.fNumeroSerieMobile = veiculo.fNumeroSerie;
    veiculo.fCodigoDispositivoMobile = veiculo.fCodigoDispositivo;
    // Goes through the controller's own actions, the same object its rules use, whether that is
    // the timer actions or the plain driver alerts.
    controller_.Actions().EnviarAlertaMotorista(veiculo, registro.TextoAlerta);
  }
  bool ExisteRegrasPeriodico() override { return controller_.ExisteRegrasPeriodico(); }
  bool GerarAlarmesPeriodico(const TPontoPeriodico& ponto, std::vector<TAvisoNovosAlarmes>& lista,
                             RuleAlarmWriter& writer) override {
    return sources_.GerarAlarmesPeriodico(ponto, lista, writer);
  }
  bool GerarAlarmesPacman(const TAlarmePacMan& alarme, std::vector<TAvisoNovosAlarmes>& lista,
                          RuleAlarmWriter& writer) override {
    return sources_.GerarAlarmesPacman(alarme, lista, writer);
  }
  bool GerarAlarmesCumprimento(const TAlarmeSetor& atraso, std::vector<TAvisoNovosAlarmes>& lista,
                               RuleAlarmWriter& writer) override {
    return sources_.GerarAlarmesCumprimento(atraso, lista, writer);
  }
  void AtualizarOcorrenciaReprocessamento(
      const std::map<int, platform::TDateTime>& menor_data) override {
    // A vehicle can have a state in more than one operation, so the search does not stop at the
    // first match: with vehicle 7 in operations 1 and 3, both states get the date. A vehicle found
    // in none is skipped, and an empty map changes nothing. The cost is the number of map entries
    // times the number of vehicle states.
    for (const auto& [veiculo, data] : menor_data)
      for (const auto& operacao : controller_.Operacoes())
        for (const auto& estado : operacao->Veiculos())
          if (estado->fCodigoVeiculo == veiculo) estado->AtualizarDataHoraOcorrencias(data);
  }
  // Both lists and the writer are the caller's and are handed on by reference; this class keeps no
  // copy of them.
  CollectorOutcome GerarAlarmesColetor(const CollectorEventPtr& evento, bool informado,
                                       std::vector<TAvisoNovosAlarmes>& lista,
                                       std::vector<CollectorEventPtr>& espera_distancia,
                                       RuleAlarmWriter& writer) override {
    return collector_.GerarAlarmesColetor(evento, informado, lista, espera_distancia, writer);
  }
  bool GerarAlarmesDeslocamento(TNotificacaoColetor& evento, std::vector<TAvisoNovosAlarmes>& lista,
                                RuleAlarmWriter& writer) override {
    return collector_.GerarAlarmesDeslocamento(evento, lista, writer);
  }
  // The wait for history is tracked inside collector_, so this query, the end notice, the timeout
  // check and DropEvent must reach the same object that was given the events.
  bool TemEsperaBaixaHistorico() override { return collector_.TemEsperaBaixaHistorico(); }
  void InformarBaixaHistorico(const HistoryEnd& notificacao) override {
    collector_.InformarBaixaHistorico(notificacao);
  }
  void VerificarTimeoutHistoricoColeta() override { collector_.VerificarTimeoutHistoricoColeta(); }
  void DropEvent(const CollectorEventPtr& evento) override { collector_.DropEvent(evento); }

 private:
  // Codes are database integers: one outside their range names nothing and is logged.
  bool Fits(const char* reload, int64_t code) {
    // Both ends of the range are accepted. Without this test a cast would typically keep just the
    // low 32 bits, so 4294967301 would become 5 and reload an unrelated record.
    if (code >= std::numeric_limits<int>::min() && code <= std::numeric_limits<int>::max())
      return true;
    log_.Adicionar(fmt::format("{}({}): código fora da faixa, descartado", reload, code), false,
                   common::TLogLevel::stWarning);
    return false;
  }

  common::TQuorvelLogger& log_;
  // The order from here down matters: road_ uses http_, controller_ uses the source, road and
  // actions, and the last two use controller_. Destruction in reverse removes each user before
  // what it refers to.
  FirebirdRuleSource source_;
  HttpRoadDistance http_;
  BoundedRoadDistance road_;
  DriverAlerts alerts_;
  std::unique_ptr<RuleActions> actions_;  // the limit timers, then the driver alerts
  TControleRegrasAlarmes controller_;
  // Initialised here rather than in the constructor's list, yet still after controller_, because
  // position in the class decides.
  SourceAlarms sources_{controller_};
  CollectorAlarms collector_;
};

}  // namespace

std::shared_ptr<RuleReloads> MakeRuleController(const RuleContext& context) {
  // Each call builds a separate controller with its own rule source and collector state. The
  // object keeps references to the logs, so whatever the context points to must outlive the last
  // shared_ptr.
  return std::make_shared<RuleController>(context);
}

}  // namespace quorvel::processes

#endif  // QV_PROCESSES_RULES
