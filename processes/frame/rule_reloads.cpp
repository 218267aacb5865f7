/*
 * Tracks when a complete alarm rule load is due and turns each load or reload request into one
 * warning log line, without loading anything. A single atomic due time links the calls:
 * Inicializar moves it forward, Reinicializar zeroes it, and DeveInicializar compares it with the
 * steady clock. The partial reloads only log and leave that time alone.
 */
#include "processes/frame/rule_reloads.h"

#include <fmt/format.h>

#include "common/log/quorvel_logger.h"

namespace quorvel::processes {

namespace {

int64_t SteadyMs(const platform::Clock& clock) {
  return std::chrono::duration_cast<platform::Milliseconds>(clock.SteadyNow().time_since_epoch())
      .count();
}

}  // namespace

// The clock and at least one of the two loggers must be non-null, since both are dereferenced
// here. A negative period counts as 0. The product is computed in 64 bits because 597 hours is
// already 2,149,200,000 ms, more than a 32-bit int holds.
UnloadedRules::UnloadedRules(const RuleContext& context)
    : clock_(*context.clock),
      log_(context.alarm_log ? *context.alarm_log : *context.log),
      delta_(platform::Milliseconds(int64_t{std::max(context.delta_hours, 0)} * 3600000)) {}

void UnloadedRules::Logged(const std::string& line) {
  log_.Adicionar(line + ": regras de alarme não incluídas nesta versão", false,
                 common::TLogLevel::stWarning);
}

// With a period of 0 the clock is not consulted, so after the first load only Reinicializar makes
// this true again.
bool UnloadedRules::DeveInicializar() {
  const int64_t next = next_load_ms_.load();
  return next == 0 || (delta_.count() != 0 && SteadyMs(clock_) >= next);
}

void UnloadedRules::Inicializar() {
  Logged("TControleRegrasAlarmes.Inicializar");
  // Never 0 once loaded: 0 means "load at the next pass".
  next_load_ms_ = std::max<int64_t>(SteadyMs(clock_) + delta_.count(), 1);
}

void UnloadedRules::Reinicializar() { next_load_ms_ = 0; }

void UnloadedRules::RecarregarConfigAlarmesOperacao(int64_t codigo) {
  Logged(fmt::format("RecarregarConfigAlarmesOperacao({})", codigo));
}
void UnloadedRules::RecarregarCercasOperacao(int64_t codigo) {
  Logged(fmt::format("RecarregarCercasOperacao({})", codigo));
}
void UnloadedRules::RecarregarCerca(int64_t codigo) {
  Logged(fmt::format("RecarregarCerca({})", codigo));
}
void UnloadedRules::RecarregarSetor(int64_t codigo) {
  Logged(fmt::format("RecarregarSetor({})", codigo));
}
void UnloadedRules::RecarregarMacroSetor(int64_t codigo) {
  Logged(fmt::format("RecarregarMacroSetor({})", codigo));
}
void UnloadedRules::RecarregarOperacoes() { Logged("RecarregarOperacoes"); }

RuleFactory DefaultRuleFactory() {
#ifdef QV_PROCESSES_RULES
  return [](const RuleContext& context) { return MakeRuleController(context); };
#else
  return [](const RuleContext& context) { return std::make_shared<UnloadedRules>(context); };
#endif
}

}  // namespace quorvel::processes
