/*
 * Turns a periodic position, a checkpoint non-conformity or a sector delay into alarm notices, one
 * candidate for each configuration that fits. The three generators share one path: find the
 * vehicle's company, walk its operations and their configurations, ask the operation for its
 * vehicle entry, build a notice and hand it to Emit. Only periodic positions have their rules
 * evaluated here; the other two sources are matched by a field of the configuration. An exception
 * is logged and ends the walk, while alarms emitted before it still count.
 */
#include "processes/alarms/source_alarms.h"

#ifdef QV_PROCESSES_RULES

#include <fmt/format.h>

#include "common/config/common_functions.h"
#include "common/log/quorvel_logger.h"
#include "processes/alarms/rule_alarm_notice.h"

namespace quorvel::processes {

namespace {

// Fixed regra_origem values for the two sources that evaluate no rules; a periodic position gets
// its own from ValidarRegras.
constexpr int kOrigemPacman = 6;
constexpr int kOrigemCumprimento = 7;

// All three generators pass over a configuration that fails this test; both texts must match
// exactly, case included.
bool PeriodicOrigin(const TConfigAlarme& config) {
  return config.fInstanciaExecucao == "S" && config.fOrigemEvento == "PER";
}

// The notice of a periodic position: where, when and how fast.
TAvisoNovosAlarmes PeriodicNotice(const TOperacao& operacao, const TVeiculoRegra& veiculo,
                                  const TConfigAlarme& config, const TPontoPeriodico& ponto) {
  TAvisoNovosAlarmes a = NewRuleAlarm(operacao, veiculo, config);
  // Coordinates stay in the millionths of a degree that the position carries; the divided values
  // go only to GetVeiculo.
  a.Latitude = ponto.Latitude;
  a.Longitude = ponto.Longitude;
  a.DataHora = ponto.DataHora;
  a.DataHora_Original = ponto.DataHora;
  a.Velocidade = ponto.Velocidade;
  return a;
}

}  // namespace

// The writer must accept the alarm first: a refused one is neither announced nor counted. An
// accepted alarm is announced even when it is meant for neither operator nor report, but then
// answers false. operador rises only on a path that answers true, so it never exceeds the caller's
// gerados; a report-only alarm adds 1 to gerados and 0 to operador.
bool SourceAlarms::Emit(const TConfigAlarme& config, int regra_origem, TAvisoNovosAlarmes& alarme,
                        const RelatedPosition& posicao, std::vector<TAvisoNovosAlarmes>& lista,
                        RuleAlarmWriter& writer, int& operador) {
  if (!writer.GerarAlarmeValido(RuleAlarmFlags(config), regra_origem, lista, alarme, posicao))
    return false;
  writer.InformarNovoAlarme(alarme);
  if (!config.fEnviarOperador && !config.fSalvarRelatorio) return false;
  if (config.fEnviarOperador) ++operador;
  return true;
}

// Answers true only if at least one alarm counted in Emit, unlike the other two generators, which
// answer whether a configuration matched.
bool SourceAlarms::GerarAlarmesPeriodico(const TPontoPeriodico& ponto,
                                         std::vector<TAvisoNovosAlarmes>& lista,
                                         RuleAlarmWriter& writer) {
  auto& log = controle_.Logs().periodico;
  log.InicioProcedimento(fmt::format("GerarAlarmesPeriodico CodigoVeiculo({}) CodigoDispositivo({}) "
                                     "DataHora({})",
                                     ponto.CodigoVeiculo, ponto.CodigoAVL,
                                     common::DateTimeToStrSec(ponto.DataHora)));
  int gerados = 0, operador = 0;
  try {
    const int empresa = controle_.GetCodigoEmpresa(ponto.CodigoVeiculo);
    // Millionths to degrees: -23550520 becomes -23.55052.
    const double lat = ponto.Latitude / 1000000.0;
    const double lng = ponto.Longitude / 1000000.0;
    for (const auto& operacao : controle_.Operacoes()) {
      if (operacao->fCodigoEmpresa != empresa || !operacao->fExisteRegrasPeriodico) continue;
      TVeiculoRegra* veiculo = nullptr;
      for (const auto& config : operacao->ConfigAlarmes()) {
        // Configurations with a non-zero fPossuiRegrasCumprimento are left to
        // GerarAlarmesCumprimento, which compares that value with the delay.
        if (!PeriodicOrigin(*config) || config->fPossuiRegrasCumprimento != 0) continue;
        // The vehicle entry is kept while neighbouring configurations share its alarm code, so
        // codes 5, 5, 8 need two lookups when each one finds an entry. After a failed lookup the
        // next configuration asks again.
        if (!veiculo || veiculo->fCodigoAlarme != config->fCodigoAlarme)
          veiculo = operacao->GetVeiculo(ponto.CodigoVeiculo, *config, lat, lng, ponto.DataHora,
                                         true);
        if (!veiculo) continue;
        // Both are filled by ValidarRegras and start afresh for each configuration, so no result
        // carries over to the next one.
        int regra_origem = 0;
        GLatLng posicao;
        if (!controle_.ValidarRegras(*operacao, *veiculo, *config, regra_origem, posicao))
          continue;
        TAvisoNovosAlarmes a = PeriodicNotice(*operacao, *veiculo, *config, ponto);
        a.CodigoReferencia = posicao.CodigoReferencia;
        log.Adicionar(fmt::format("Setando nível de acesso ({})", a.NivelAcesso));
        if (Emit(*config, regra_origem, a, RelatedPositionOf(posicao), lista, writer, operador))
          ++gerados;
      }
    }
  } catch (const std::exception& e) {
    // The failure goes to the general alarm log, while the trace of this method goes to the
    // periodic log.
    controle_.Logs().alarmes.AdicionarErroCritico(e, "TControleRegrasAlarmes.GerarAlarmesPeriodico",
                                                  false);
  }
  LogGeneratedAlarms(log, gerados, operador);
  log.TerminoProcedimento();
  return gerados > 0;
}

// Evaluates no rules: a configuration fits when the vehicle belongs to it and it has itinerary
// rules. The answer is whether such a configuration was found, even if Emit then refused its
// alarm.
bool SourceAlarms::GerarAlarmesPacman(const TAlarmePacMan& pacman,
                                      std::vector<TAvisoNovosAlarmes>& lista,
                                      RuleAlarmWriter& writer) {
  auto& log = controle_.Logs().alarmes;
  auto& ponto = const_cast<TAlarmePacMan&>(pacman).GetPontoPeriodico();
  log.InicioProcedimento(fmt::format(
      "GerarAlarmesPacman CodigoInconformidade({}) CodigoVeiculo({}) CodigoDispositivo({}) "
      "DataHora({})",
      pacman.CodigoInconf, ponto.CodigoVeiculo, ponto.CodigoAVL,
      common::DateTimeToStrSec(ponto.DataHora)));
  bool found = false;
  int gerados = 0, operador = 0;
  try {
    const int empresa = controle_.GetCodigoEmpresa(ponto.CodigoVeiculo);
    const double lat = ponto.Latitude / 1000000.0;
    const double lng = ponto.Longitude / 1000000.0;
    for (const auto& operacao : controle_.Operacoes()) {
      if (operacao->fCodigoEmpresa != empresa) continue;
      for (const auto& config : operacao->ConfigAlarmes()) {
        if (!PeriodicOrigin(*config)) continue;
        TVeiculoRegra* veiculo = operacao->GetVeiculo(ponto.CodigoVeiculo, *config, lat, lng,
                                                      ponto.DataHora, false);
        if (!veiculo) {
          log.Adicionar("Veiculo não identificado");
          continue;
        }
        log.Adicionar(fmt::format("Veiculo {} {} possui regras itinerario", ponto.CodigoVeiculo,
                                  config->fPossuiRegrasItinerario ? "" : "não"));
        if (!config->fPossuiRegrasItinerario) continue;
        // Set before Emit, so a refusal by the writer does not change the answer.
        found = true;
        TAvisoNovosAlarmes a = PeriodicNotice(*operacao, *veiculo, *config, ponto);
        a.CodigoInconformPacMan = pacman.CodigoInconf;
        a.Observacao = ponto.Observacao;
        if (Emit(*config, kOrigemPacman, a, {}, lista, writer, operador)) ++gerados;
      }
    }
  } catch (const std::exception& e) {
    log.AdicionarErroCritico(e, "TControleRegrasAlarmes.GerarAlarmesPacman", false);
  }
  LogGeneratedAlarms(log, gerados, operador);
  log.TerminoProcedimento();
  return found;
}

// A configuration fits when its fPossuiRegrasCumprimento equals the kind of delay: a value of 2
// takes an Atraso of 2 and passes over 1. As with GerarAlarmesPacman, the answer reports the match
// and not the stored alarm.
bool SourceAlarms::GerarAlarmesCumprimento(const TAlarmeSetor& atraso,
                                           std::vector<TAvisoNovosAlarmes>& lista,
                                           RuleAlarmWriter& writer) {
  auto& log = controle_.Logs().alarmes;
  log.InicioProcedimento(fmt::format("GerarAlarmesCumprimento CodigoSetorCumprimento({}) "
                                     "TipoAtraso({})",
                                     atraso.CodigoSetorCumprimento, atraso.Atraso));
  bool found = false;
  int gerados = 0, operador = 0;
  try {
    const int empresa = controle_.GetCodigoEmpresa(atraso.CodigoVeiculo);
    for (const auto& operacao : controle_.Operacoes()) {
      if (operacao->fCodigoEmpresa != empresa) continue;
      for (const auto& config : operacao->ConfigAlarmes()) {
        if (!PeriodicOrigin(*config)) continue;
        // The lookup gets zero coordinates and an empty time, so the delay's own time reaches only
        // the notice below.
        TVeiculoRegra* veiculo =
            operacao->GetVeiculo(atraso.CodigoVeiculo, *config, 0, 0, TDateTime(), false);
        if (!veiculo) continue;
        log.Adicionar(fmt::format("ConfigAlarme.PossuiRegrasCumprimento [{}] = [{}] "
                                  "AlarmeSetor.Atraso",
                                  config->fPossuiRegrasCumprimento, atraso.Atraso));
        if (config->fPossuiRegrasCumprimento != atraso.Atraso) continue;
        log.Adicionar(fmt::format("Alarme SetorCumprimento ({})", atraso.CodigoSetorCumprimento));
        found = true;
        TAvisoNovosAlarmes a = NewRuleAlarm(*operacao, *veiculo, *config);
        a.DataHora = atraso.DataHora;
        a.DataHora_Original = atraso.DataHora;
        a.TipoAtraso = atraso.Atraso;
        a.CodigoSetorCumprimento = atraso.CodigoSetorCumprimento;
        if (Emit(*config, kOrigemCumprimento, a, {}, lista, writer, operador)) ++gerados;
      }
    }
  } catch (const std::exception& e) {
    log.AdicionarErroCritico(e, "TControleRegrasAlarmes.GerarAlarmesCumprimento", false);
  }
  LogGeneratedAlarms(log, gerados, operador);
  log.TerminoProcedimento();
  return found;
}

}  // namespace quorvel::processes

#endif  // QV_PROCESSES_RULES
