#pragma once
// What the process server asks of its alarm rule controller ("RegrasAlarmes"): the complete load
// and its periodic re-initialisation, and the six partial reloads. Only the alarm thread calls
// them, between validations (the operator's "Recarregar Operações" is carried out by its next
// pass). A build with the rule stack (processes/rules/) makes its controller behind this
// interface; a build without one makes UnloadedRules, which logs every request it is given.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "contracts/generated/TipoGeoReferenciamento_Intf.h"
#include "platform/clock/clock.h"

namespace quorvel::common {
class TQuorvelLogger;
}

namespace quorvel::processes {

class AlarmTimers;

class RuleReloads {
 public:
  virtual ~RuleReloads() = default;
  // True when a complete load is due: never loaded, asked for by Reinicializar, or the period
  // has passed (on the 64-bit monotonic clock).
  virtual bool DeveInicializar() = 0;
  // The complete load; raises on failure (the next DeveInicializar answers true again).
  virtual void Inicializar() = 0;
  // The next DeveInicializar answers true.
  virtual void Reinicializar() = 0;
  virtual void RecarregarConfigAlarmesOperacao(int64_t codigo_operacao) = 0;
  virtual void RecarregarCercasOperacao(int64_t codigo_operacao) = 0;
  virtual void RecarregarCerca(int64_t codigo_cerca) = 0;
  virtual void RecarregarSetor(int64_t codigo_setor) = 0;
  virtual void RecarregarMacroSetor(int64_t codigo_macro_setor) = 0;
  virtual void RecarregarOperacoes() = 0;
};

// What the rule controller is made with, once per start-up tick that finds it missing.
struct RuleContext {
  platform::Clock* clock = nullptr;
  common::TQuorvelLogger* log = nullptr;           // Logger
  common::TQuorvelLogger* alarm_log = nullptr;     // LogAlarmes
  common::TQuorvelLogger* periodic_log = nullptr;  // LogAlarmesPeriodico
  int delta_hours = 0;                             // CONFIGURACAO/DeltaOperacao
  std::string road_distance_url;                   // RoadDistance/BaseUrl
  std::function<int()> itinerary_timeout_minutes;  // ITINERARIO/TimeOut
  // "InserirPendenciaBaixaHistorico" to the history server for a device's serial number.
  std::function<void(const std::string&)> request_history;
  // The process's limit timers, which outlive a controller; none: limit rules start no timer.
  AlarmTimers* timers = nullptr;
  // Periodic positions to the sector thread's AdicionarPeriodico; false when none took them.
  std::function<bool(const contracts::TipoGeoReferenciamento_Intf::ListaPontoPeriodico&)> sectors;
  // A driver alert to the sector thread; false when none took it.
  std::function<bool(const contracts::TipoGeoReferenciamento_Intf::TComandoDispositivo&)>
      driver_alert;
};
using RuleFactory = std::function<std::shared_ptr<RuleReloads>(const RuleContext&)>;

// The controller of a build without the rule stack: it keeps the reload period and logs each
// request with its code, so a request is never taken without a trace.
class UnloadedRules final : public RuleReloads {
 public:
  explicit UnloadedRules(const RuleContext& context);
  bool DeveInicializar() override;
  void Inicializar() override;
  void Reinicializar() override;
  void RecarregarConfigAlarmesOperacao(int64_t codigo_operacao) override;
  void RecarregarCercasOperacao(int64_t codigo_operacao) override;
  void RecarregarCerca(int64_t codigo_cerca) override;
  void RecarregarSetor(int64_t codigo_setor) override;
  void RecarregarMacroSetor(int64_t codigo_macro_setor) override;
  void RecarregarOperacoes() override;

 private:
  void Logged(const std::string& line);

  platform::Clock& clock_;
  common::TQuorvelLogger& log_;
  platform::Milliseconds delta_;
  // 0: load at the next pass; otherwise the steady time of the next complete load.
  std::atomic<int64_t> next_load_ms_{0};
};

// The controller the program makes: the rule stack's when this build has one, else UnloadedRules.
RuleFactory DefaultRuleFactory();

// The rule stack's controller behind RuleReloads (rule_controller.cpp); only in a build that
// links processes/rules/.
std::shared_ptr<RuleReloads> MakeRuleController(const RuleContext& context);

}  // namespace quorvel::processes
