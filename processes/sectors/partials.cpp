/*
 * Measures a running execution against its four forecast quarters and closes each one when its
 * distance is reached or its time is up. VerificarPrevisao walks the quarters in order at every
 * new status time and passes one that ran out of time short of its distance to VerificarAtraso,
 * which works out the delay, raises the alarm and stores the figure. The state lives in the
 * execution: the executed partials, and TempoColeta as the mark at or below which a status time is
 * not evaluated again.
 */
#include "processes/sectors/partials.h"

#include <fmt/format.h>

#include "common/log/quorvel_logger.h"

namespace quorvel::processes::sectors {

namespace {

using contracts::GeoReferenciamento_Intf::TParcial;

// Quarter k (1..4) of a partials record.
struct Quarter {
  TDateTime& tempo;
  bool& fechada;
  int32_t& distancia;
};

// The members are references, so writing to a Quarter writes to the record itself. A k of 0 would
// fall into the default and give quarter 4, which is why the callers handle 0 themselves.
Quarter QuarterOf(TParcial& p, int k) {
  switch (k) {
    case 1: return {p.Parcial1_Tempo, p.Parcial1_FECHADA, p.Parcial1_Distancia};
    case 2: return {p.Parcial2_Tempo, p.Parcial2_FECHADA, p.Parcial2_Distancia};
    case 3: return {p.Parcial3_Tempo, p.Parcial3_FECHADA, p.Parcial3_Distancia};
    default: return {p.Parcial4_Tempo, p.Parcial4_FECHADA, p.Parcial4_Distancia};
  }
}

}  // namespace

bool VerificarAtraso(TSetorRealizado& execucao, int parcial, TDateTime fim, double duracao,
                     int32_t distancia_prevista, int32_t distancia_executada,
                     PartialsHooks& hooks, common::TQuorvelLogger& log) {
  log.InicioProcedimento(
      fmt::format("Verificar Atraso Setor({}) Parcial({})", execucao.Descricao, parcial));
  const double minimo = execucao.ToleranciaTempoMin.Value();
  const double maximo = execucao.ToleranciaTempoMax.Value();
  double atraso = 0;
  if (distancia_prevista <= 0) {
    log.Adicionar(fmt::format("Parcial {} sem distância prevista: sem atraso", parcial));
  } else {
    // Example: 750 done of 1000 forecast over 0.04 day gives 0.25 x 0.04 = 0.01 day, about 14
    // minutes.
    atraso = (1.0 - static_cast<double>(distancia_executada) / distancia_prevista) * duracao;
  }
  log.Adicionar(fmt::format("Atraso:({:f}) TolMin:({:f}) TolMáx:({:f})", atraso, minimo, maximo));
  bool atrasada = false;
  // The test against zero keeps a tolerance of 0 from raising an alarm for a quarter without a
  // shortfall.
  if (atraso > 0 && (atraso > maximo || atraso > minimo)) {
    atrasada = true;
    const int tipo = atraso > maximo ? kAtrasoMaximo : kAtrasoMinimo;
    const std::string passo =
        fmt::format("VerificarAtraso.Enviar Alarme de Atraso de Tempo {} Parcial {}",
                    tipo == kAtrasoMaximo ? "Máx." : "Min.", parcial);
    log.Adicionar(passo);
    if (hooks.alarme)
      hooks.alarme(tipo, fim);
    else
      log.Adicionar(fmt::format("[WARNING] * * * Problema ThreadAlarme em: {}", passo));
  }
  hooks.gravar_atraso(parcial, atraso);
  log.TerminoProcedimento();
  return atrasada;
}

Evaluation VerificarPrevisao(TSetorRealizado& execucao, TDateTime t, PartialsHooks& hooks,
                             common::TQuorvelLogger& log) {
  Evaluation evaluation;
  TParcial& previstas = execucao.GetParciaisPrevistas();
  TParcial& executadas = execucao.GetParciaisExecutadas();
  if (executadas.Parcial4_FECHADA) return evaluation;
  if (t.Value() <= 0 || t <= execucao.TempoColeta) return evaluation;
  evaluation.avaliada = true;

  const double inicio = execucao.InicioColetas.Value();
  auto fim_previsto = [&](int k) {  // T(k)
    return k == 0 ? inicio : inicio + QuarterOf(previstas, k).tempo.Value();
  };
  auto previsto = [&](int k) {  // P(k)
    return k == 0 ? 0.0 : QuarterOf(previstas, k).tempo.Value();
  };

  // One call can close several quarters: with none closed and t between the second and third
  // forecast ends, 1 and 2 close in turn and 3 is then measured as running.
  for (int k = 1; k <= 4; ++k) {
    Quarter exec = QuarterOf(executadas, k);
    if (exec.fechada) continue;
    bool anteriores_fechadas = true;
    for (int j = 1; j < k; ++j) anteriores_fechadas = anteriores_fechadas && QuarterOf(executadas, j).fechada;
    if (!anteriores_fechadas) break;

    const int32_t meta = QuarterOf(previstas, k).distancia;
    const TDateTime janela_inicio(k == 1 ? inicio
                                         : inicio + QuarterOf(executadas, k - 1).tempo.Value());
    const double tk = fim_previsto(k);
    // After an early close the next quarter is neither running nor elapsed until t reaches the
    // previous forecast end, so it stays untouched until then.
    const bool correndo = k == 1 ? t.Value() <= tk
                                 : fim_previsto(k - 1) <= t.Value() && t.Value() < tk;
    const bool vencida = k <= 2 ? t.Value() > tk : t.Value() >= tk;
    auto passar_sobra = [&] {
      // The surplus is taken before the cap: 1200 against a target of 1000 writes 200 to the next
      // quarter and leaves 1000 here.
      if (k <= 3) QuarterOf(executadas, k + 1).distancia = exec.distancia - meta;
      exec.distancia = meta;
    };

    if (correndo) {
      exec.tempo = TDateTime(t.Value() - inicio);
      exec.distancia = hooks.distancia(janela_inicio, t);
      if (exec.distancia >= meta) {
        passar_sobra();
        exec.fechada = true;
        hooks.gravar_atraso(k, t.Value() - tk);
      }
    } else if (vencida) {
      exec.fechada = true;
      exec.tempo = TDateTime(k <= 3 ? previsto(k) : t.Value() - inicio);
      if (k <= 3)
        exec.distancia = hooks.distancia(janela_inicio, TDateTime(tk));
      else
        exec.distancia += hooks.distancia(janela_inicio, TDateTime(tk));
      if (exec.distancia < meta) {
        // Forecast times count from the start, so the quarter's own duration is the difference
        // between two neighbours.
        evaluation.atrasadas[k - 1] =
            VerificarAtraso(execucao, k, TDateTime(inicio + exec.tempo.Value()),
                            previsto(k) - previsto(k - 1), meta, exec.distancia, hooks, log);
      } else {
        if (k <= 3) passar_sobra();
        hooks.gravar_atraso(k, k == 1 ? 0.0 : t.Value() - tk);
      }
    }
  }

  execucao.TempoColeta = t;
  execucao.DistanciaPercorrida = executadas.Parcial1_Distancia + executadas.Parcial2_Distancia +
                                 executadas.Parcial3_Distancia + executadas.Parcial4_Distancia;
  return evaluation;
}

}  // namespace quorvel::processes::sectors
