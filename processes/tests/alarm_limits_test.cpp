// The rule controller with the process's rule hooks, as mistrel makes it: a limit rule starts a
// timer on the process's scheduler, its end event stops it, an unanswered start expires into an
// alarm for the alarm thread, and an alert to the driver becomes a device command for the sector
// thread (dropped with a log line when no sector thread takes it).
#include <gtest/gtest.h>

#include "processes/alarms/alarm_timers.h"
#include "processes/alarms/driver_alerts.h"
#include "processes/rules/tests/fake_rule_source.h"

namespace quorvel::processes {
namespace {

using platform::TDateTime;

constexpr int kOperation = 1, kVehicle = 10, kProfile = 5, kLimit = 7, kEnd = 8;

// Valid for minutes 0 to 59 of one fixed hour. These times only stamp events; the timers run on
// `clock_`, which moves when a test advances it.
TDateTime Minute(int n) { return TDateTime::FromParts({2026, 12, 17, 12, n, 0, 0}); }

class AlarmLimitsTest : public ::testing::Test {
 protected:
  AlarmLimitsTest() {
    source_.operations[kOperation] = {kOperation, "Operacao 1", 3, false};
    VehicleRow v;
    v.Identificador = "V10";
    v.NumeroSerie = "S10";
    v.CodigoVeiculo = kVehicle;
    v.CodigoDispositivo = 20;
    v.CodigoAlarmes = kProfile;
    // Vehicles and rules are keyed by operation, and the vehicle meets its rules through the
    // profile: its CodigoAlarmes equals the CodigoAlarme set on both rules below.
    source_.vehicles[kOperation] = {v};
    ConfigRow limit;
    limit.Codigo = kLimit;
    limit.Descricao = "Porta aberta demais";
    limit.Persistente = true;
    limit.NotificarAoNaoValidar = true;
    limit.TextoAoNaoValidar = "Feche a porta";
    limit.LimiteFixo = true;
    limit.LimiteValor = 1.0 / 16;  // 90 minutes
    // Ties the limit rule to the event that ends it, by the code of the closing rule.
    TEventoRelacao end;
    end.CodigoValor = kEnd;
    limit.EventosRelacao.push_back(end);
    ConfigRow closing;
    closing.Codigo = kEnd;
    closing.Descricao = "Porta fechada";
    closing.Prioridade = 1;
    // Pointers, so the profile is set on the rules themselves, and before the next line copies
    // them into the source.
    for (ConfigRow* c : {&limit, &closing}) c->CodigoAlarme = kProfile;
    source_.configs[kOperation] = {limit, closing};
    source_.alert = AlertCommand{55, "P=1"};
    // The controller needs the actions, which need the alerts, which need the controller, so this
    // last link is made once all three exist. Inicializar comes after the source is filled, since
    // that is where the rules come from.
    alerts_.Bind(controle_);
    controle_.Inicializar();
  }

  AlarmVerdict At(int config, int minute) {
    return controle_.ValidarAlarme(kOperation, config, kVehicle, -23.5, -46.5, Minute(minute));
  }

  testing::FakeClock clock_;
  common::TQuorvelLogger log_{clock_};
  test::FakeRuleSource source_;
  test::FixedRoad road_;
  AlarmTimers timers_{AlarmTimers::Wiring{&clock_, nullptr, nullptr, {}}};
  // Stands for whether a sector thread takes commands: when false, the callback below stores
  // nothing and returns false.
  bool sector_thread_ = true;
  std::vector<TComandoDispositivo> sent_;
  DriverAlerts alerts_{[this](const TComandoDispositivo& command) {
                         if (sector_thread_) sent_.push_back(command);
                         return sector_thread_;
                       },
                       log_};
  TimerRuleActions actions_{timers_, &alerts_};
  // Declared last because it is built from the members above, and so it is also destroyed before
  // them.
  TControleRegrasAlarmes controle_{0, source_, road_, actions_, RuleLogs{log_, log_, log_}, clock_};
};

TEST_F(AlarmLimitsTest, ALimitRuleRunsOnTheProcessTimersAndItsEndStopsIt) {
  // Opening the limit is not yet an alarm: the verdict is negative and a timer waits instead.
  EXPECT_FALSE(At(kLimit, 0).valido);
  EXPECT_EQ(timers_.TotalTimers(), 1u);
  EXPECT_TRUE(At(kEnd, 10).valido);
  EXPECT_EQ(timers_.TotalTimers(), 0u) << "the end event came inside the limit";

  At(kLimit, 20);
  // The limit is 1/16 of a day, 1440 / 16 = 90 minutes, so 91 is just past it. Exactly one timer
  // expires, because the first was stopped by its end event.
  clock_.Advance(std::chrono::minutes(91));
  ASSERT_EQ(timers_.ExpireDue(), 1);
  const auto expired = timers_.TakeExpired();
  ASSERT_EQ(expired.size(), 1u);
  const auto& alarm = expired[0].Alarme.Get();
  EXPECT_EQ(alarm.CodigoAlarmeEvento, kLimit);
  EXPECT_EQ(alarm.CodigoVeiculo, kVehicle);
  EXPECT_EQ(alarm.CodigoOperacao, kOperation);
  EXPECT_EQ(alarm.Status, "S") << "neither for the operator nor for the reports";
}

TEST_F(AlarmLimitsTest, ADriverAlertIsADeviceCommandForTheSectorThread) {
  // The alert goes out as soon as the start is not validated, with no need for the timer to
  // expire.
  At(kLimit, 10);
  ASSERT_EQ(sent_.size(), 1u);
  const TComandoDispositivo& c = sent_[0];
  EXPECT_EQ(c.CodigoAVL, 20);
  EXPECT_EQ(c.CodigoDispositivo, 20);
  EXPECT_EQ(c.CodigoVeiculo, kVehicle);
  EXPECT_EQ(c.NumeroSerie, "S10");
  EXPECT_EQ(c.Descricao, "Enviar Alerta V10 : Feche a porta");
  EXPECT_EQ(c.InformacaoAdicional, "Feche a porta");
  // The three identifiers are the vehicle's code written as text, not its "V10" identifier or
  // "S10" serial number.
  EXPECT_EQ(c.IdentificadorComando, "10");
  EXPECT_EQ(c.IdentificadorDispositivo, "10");
  EXPECT_EQ(c.IdentificadorTecnologia, "10");
  EXPECT_EQ(c.RespostaComando, "EMM");
  EXPECT_EQ(c.Status, "P");
  EXPECT_EQ(c.CodigoComando, 55);
  EXPECT_EQ(c.Parametros, "P=1");
  // The timeout is a duration in days, not a moment: 120 seconds is 120 / 86400 of a day, hence
  // the multiplication and the small tolerance.
  EXPECT_NEAR(c.DataHoraTimeOut.Value() * 86400, 120, 1e-6);

  // With no taker the alert is dropped without an exception, and the rule is still evaluated; the
  // count stays at the one command sent before.
  sector_thread_ = false;
  EXPECT_NO_THROW(At(kLimit, 11));
  EXPECT_EQ(sent_.size(), 1u);
}

}  // namespace
}  // namespace quorvel::processes
