#pragma once
// The process server's alarm rule controller: the in-memory model of operations, their vehicles,
// configurations and fences, the rule decision, the complete load with its periodic
// re-initialisation, and the partial reloads. Used from the alarm thread only; nothing here
// takes a lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/log/quorvel_logger.h"
#include "platform/clock/clock.h"
#include "processes/rules/fence_areas.h"
#include "processes/rules/road_distance.h"
#include "processes/rules/rule_model.h"
#include "processes/rules/rule_source.h"

namespace quorvel::processes {

class TControleRegrasAlarmes;
class TOperacao;

// What a rule decision asks of the rest of the process server: the limit timers and the driver
// alert. The defaults do nothing.
class RuleActions {
 public:
  virtual ~RuleActions() = default;
  virtual void IniciarTimerVeiculo(TOperacao& /*operacao*/, TVeiculoRegra& /*veiculo*/,
                                   TConfigAlarme& /*config*/) {}
  // The first running limit timer of this vehicle that waits for this configuration ends.
  virtual void FinalizarTimerVeiculo(TVeiculoRegra& /*veiculo*/, int /*codigo_config*/) {}
  virtual void EnviarAlertaMotorista(TVeiculoRegra& /*veiculo*/, const std::string& /*texto*/) {}
};

// The loggers the rules write to: the alarm log, the periodic alarm log and the main log.
struct RuleLogs {
  common::TQuorvelLogger& alarmes;
  common::TQuorvelLogger& periodico;
  common::TQuorvelLogger& principal;
};

// Raised by Inicializar after it logged and rolled back a failed load.
class RuleInitError : public std::runtime_error {
 public:
  RuleInitError() : std::runtime_error("") {}
};

class TOperacao {
 public:
  // Builds the operation and loads its fence codes, vehicles and configurations.
  TOperacao(TControleRegrasAlarmes& controle, const OperationRow& row);

  void CarregarCercas();
  void CarregarVeiculos();
  void CarregarConfigAlarmes();
  void SetarStatusVeiculos();

  bool EventoExiste(int codigo, TConfigAlarme*& config) const;
  bool VeiculoExiste(int veiculo, int alarme) const;
  TVeiculoRegra* GetVeiculo(int veiculo, const TConfigAlarme& config, double latitude,
                            double longitude, TDateTime data_hora, bool periodico);
  bool CercaExiste(int cerca) const;
  int getTotalCercas() const { return static_cast<int>(fCercas.size()); }
  int GetCerca(int indice) const;
  // The operation's fences in the order of fCercas, each with its box (none: not loaded).
  struct CercaCarregada {
    AreaSet::Caixa caixa;
    const TCercaEletronica* cerca;
  };
  const std::vector<CercaCarregada>& CercasCarregadas();
  // True when the point, or one of the points around it, is inside one of the fences.
  bool QualquerCercaContem(const GLatLng& ponto);

  bool ValidarRegrasEntidade(TVeiculoRegra& veiculo, const TConfigAlarme& config,
                             GLatLng& posicao_regra);
  bool VerificarEstadoEntidade(TVeiculoRegra& veiculo, const TConfigAlarme& config,
                               GLatLng& posicao_regra, bool& dentro, bool& entrando, bool& saindo);
  bool ValidarRegrasHorario(TVeiculoRegra& veiculo, const TConfigAlarme& config);
  bool ValidarRegrasDistancia(TVeiculoRegra& veiculo, const TConfigAlarme& config,
                              GLatLng& posicao_regra);
  bool ValidarRegrasTempo(TVeiculoRegra& veiculo, const TConfigAlarme& config,
                          GLatLng& posicao_regra);
  bool ValidarRegrasItinerario(TVeiculoRegra& veiculo, GLatLng& posicao_regra);
  // True when the vehicle's current sector route is complete, or nothing says otherwise.
  bool ValidaCumprimentoSetor(TVeiculoRegra& veiculo, GLatLng& posicao_regra);
  // The sector the vehicle works in; errors are logged and give none.
  std::optional<int> PossuiSetorAtivo(TVeiculoRegra& veiculo);

  const std::vector<std::unique_ptr<TVeiculoRegra>>& Veiculos() const { return fVeiculos; }
  const std::vector<std::unique_ptr<TConfigAlarme>>& ConfigAlarmes() const {
    return fConfigAlarmes;
  }

  std::string fDescricao;
  int fCodigo;
  int fCodigoEmpresa;
  std::vector<int> fCercas;
  bool fExisteRegrasPeriodico = false;

 private:
  static int64_t VehicleKey(int veiculo, int alarme) {
    return (static_cast<int64_t>(veiculo) << 32) | static_cast<uint32_t>(alarme);
  }

  TControleRegrasAlarmes& controle_;
  std::vector<std::unique_ptr<TVeiculoRegra>> fVeiculos;
  std::vector<std::unique_ptr<TConfigAlarme>> fConfigAlarmes;
  std::unordered_map<int64_t, TVeiculoRegra*> vehicle_index_;  // first of each pair
  std::unordered_map<int, TConfigAlarme*> config_index_;       // first of each code
  std::vector<CercaCarregada> cercas_carregadas_;
  std::optional<uint64_t> geracao_cercas_;  // the controller's fences they were taken from
};

// What ValidarAlarme answers besides valid or not.
struct AlarmVerdict {
  bool valido = false;
  bool enviar_operador = false;
  int regra_origem = 0;
  int codigo_referencia = 0;
};

class TControleRegrasAlarmes {
 public:
  TControleRegrasAlarmes(int delta_horas, RuleSource& source, RoadDistance& road,
                         RuleActions& actions, RuleLogs logs,
                         platform::Clock& clock = platform::RealClock());
  ~TControleRegrasAlarmes();
  TControleRegrasAlarmes(const TControleRegrasAlarmes&) = delete;
  TControleRegrasAlarmes& operator=(const TControleRegrasAlarmes&) = delete;

  // Loading and re-initialisation.
  void SetarDeltaReinicializacao(int horas);
  void Reinicializar();
  bool DeveInicializar() const;
  void Inicializar();
  bool Inicializando() const { return fInicializando; }

  // Decision.
  AlarmVerdict ValidarAlarme(int operacao, int config, int veiculo, double latitude,
                             double longitude, TDateTime data_hora);
  bool ValidarRegras(TOperacao& operacao, TVeiculoRegra& veiculo, TConfigAlarme& config,
                     int& regra_origem, GLatLng& posicao_regra);
  // The vehicle states that ValidarAlarme changes between BeginPass and the pass's end are copied
  // first; RollbackPass puts the copies back (the pass's rows were undone, its alarms come again
  // and must meet the rules as they stood), EndPass keeps the changes.
  void BeginPass();
  void EndPass();
  void RollbackPass();
  // A state about to change: copied into the pass's journal when one is open.
  void Remember(TVeiculoRegra& veiculo);
  // While held, what the decisions do outside the rules (limit timers started or ended, driver
  // alerts) waits: released once what they decided is committed, dropped when it is undone, so a
  // decision taken again does not start a second timer or send a second alert.
  void HoldEffects();
  void ReleaseEffects();
  void DropEffects();

  // Look-ups.
  int GetCodigoEmpresa(int veiculo);
  TSetor& GetSetor(int codigo);
  bool SetorContem(const GLatLng& ponto, int setor);
  bool CercaContem(const GLatLng& ponto, int cerca);
  TOperacao* FindOperation(int codigo) const;

  // Partial reloads.
  void RecarregarConfigAlarmesOperacao(int operacao);
  void RecarregarCercasOperacao(int operacao);
  void RecarregarCerca(int cerca);
  void RecarregarSetor(int setor);
  void RecarregarMacroSetor(int macro_setor);
  void RecarregarOperacoes();
  void ApagarCercasOperacao(TOperacao& operacao);
  void RecriarCercasOperacao(TOperacao& operacao);

  const std::vector<std::unique_ptr<TOperacao>>& Operacoes() const { return fOperacoes; }
  bool CercaCarregada(int cerca) const { return fCercas.count(cerca) != 0; }
  const TCercaEletronica* Cerca(int cerca) const;
  std::size_t TotalCercas() const { return fCercas.size(); }
  // Changes whenever a fence is loaded or dropped.
  uint64_t GeracaoCercas() const { return geracao_cercas_; }
  std::size_t TotalSetores() const { return fSetores.size(); }
  bool ExisteRegrasPeriodico() const { return fExisteRegrasPeriodico; }
  const std::string& ParametrosAlerta() const { return fParametrosAlerta; }
  int CodigoComandoAlerta() const { return fCodigoComandoAlerta; }

  RuleSource& Source() { return source_; }
  RoadDistance& Road() { return road_; }
  RuleActions& Actions() { return actions_; }
  const RuleLogs& Logs() const { return logs_; }

 private:
  struct ChainOutcome {
    bool result = true;
    bool closing_ran = false;
  };
  ChainOutcome RunChain(TOperacao& operacao, TVeiculoRegra& veiculo, TConfigAlarme& config,
                        int& regra_origem, GLatLng& posicao_regra);
  void AddFence(int codigo);
  void EraseFence(int codigo);

  RuleSource& source_;
  RoadDistance& road_;
  RuleActions& actions_;
  RuleLogs logs_;
  platform::Clock& clock_;

  std::vector<std::unique_ptr<TOperacao>> fOperacoes;
  std::unordered_map<int, std::unique_ptr<TCercaEletronica>> fCercas;
  uint64_t geracao_cercas_ = 0;
  std::vector<std::unique_ptr<TSetor>> fSetores;
  bool fExisteRegrasPeriodico = false;
  std::string fParametrosAlerta;
  int fCodigoComandoAlerta = 0;
  bool fInicializando = false;
  // Between BeginPass and the pass's end: each state changed so far and its copy from before.
  std::optional<std::vector<std::pair<TVeiculoRegra*, TVeiculoRegra>>> pass_journal_;
  std::optional<std::vector<std::function<void()>>> held_effects_;
  template <typename F>
  void Effect(F&& effect) {
    if (held_effects_)
      held_effects_->emplace_back(std::forward<F>(effect));
    else
      effect();
  }
  platform::Milliseconds fDeltaReinicializacao{0};
  // Empty: due now. A 64-bit monotonic time, so the due time never wraps.
  std::optional<platform::SteadyTime> fProximaReinicializacao;
};

}  // namespace quorvel::processes
