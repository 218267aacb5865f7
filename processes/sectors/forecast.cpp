#include "processes/sectors/forecast.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/log/quorvel_logger.h"
#include "platform/clock/date_time.h"

namespace quorvel::processes::sectors {

namespace {

std::string HoraMinutoSegundo(double dias) {
  const auto parts = platform::TDateTime(dias).ToParts();
  return fmt::format("{:02}:{:02}:{:02}", parts.hour, parts.minute, parts.second);
}

void LogMedia(common::TQuorvelLogger& log, int medida, double media) {
  if (medida == 0)
    log.Adicionar(fmt::format("Média de Tempo ({})", HoraMinutoSegundo(media)));
  else
    log.Adicionar(fmt::format("Média de Distância {} ({:f})", medida, media));
}

void LogDeletado(common::TQuorvelLogger& log, int medida, double valor) {
  if (medida == 0)
    log.Adicionar(fmt::format("Histórico Deletado Tempo({})", HoraMinutoSegundo(valor)));
  else
    log.Adicionar(fmt::format("Histórico Deletado Dist{}({:f})", medida, valor));
}

}  // namespace

double ValorHistorico(const THistorico& historico, int medida) {
  switch (medida) {
    case 0: return historico.FimColeta.Value() - historico.InicioColeta.Value();
    case 1: return historico.Distancia1;
    case 2: return historico.Distancia2;
    case 3: return historico.Distancia3;
    default: return historico.Distancia4;
  }
}

double MediaSemOutliers(std::vector<THistorico>& historicos, std::size_t janela, int medida,
                        common::TQuorvelLogger& log) {
  if (janela == 0 || historicos.size() < janela) return 0;
  for (;;) {
    double soma = 0;
    for (std::size_t i = 0; i < janela; ++i) soma += ValorHistorico(historicos[i], medida);
    const double media = soma / static_cast<double>(janela);
    LogMedia(log, medida, media);
    if (historicos.size() <= janela) return media;
    bool removido = false;
    for (std::size_t i = 0; i < janela; ++i) {
      const double valor = ValorHistorico(historicos[i], medida);
      if (valor < 0.8 * media || valor > 1.2 * media) {
        LogDeletado(log, medida, valor);
        historicos.erase(historicos.begin() + static_cast<std::ptrdiff_t>(i));
        removido = true;
        break;
      }
    }
    if (!removido) return media;
  }
}

DistanceForecast PreverDistancias(std::array<double, 4> medias, double rota_total,
                                  common::TQuorvelLogger& log) {
  if (medias[0] == 0 && medias[1] == 0 && medias[2] == 0 && medias[3] == 0) {
    log.Adicionar("Rota Prevista = 0.");
    for (double& d : medias) d = rota_total / 4;
  }
  for (double& d : medias)
    if (d < kMinimoDistanciaParcial) d = kMinimoDistanciaParcial;
  const double soma = medias[0] + medias[1] + medias[2] + medias[3];
  if (soma < rota_total) {
    log.Adicionar(fmt::format("Compensando Rota Prevista Calc({:f}) Planejado({:f}) Dif({:f})",
                              soma, rota_total, rota_total - soma));
    for (double& d : medias) d += d / soma * (rota_total - soma);
  }
  DistanceForecast forecast;
  for (std::size_t k = 0; k < 4; ++k) {
    forecast.parciais[k] = static_cast<int32_t>(medias[k]);
    forecast.total += forecast.parciais[k];
  }
  return forecast;
}

Forecast PreverExecucao(std::vector<THistorico> historicos, const DistanciaHistorico& distancia,
                        const std::function<double()>& rota_total, common::TQuorvelLogger& log) {
  Forecast forecast;
  if (historicos.empty()) return forecast;
  forecast.sem_historico = false;
  const std::size_t janela =
      std::min(historicos.size(), static_cast<std::size_t>(kJanelaHistoricos));
  const double media = MediaSemOutliers(historicos, janela, 0, log);
  for (std::size_t k = 0; k < 4; ++k) forecast.tempos[k] = static_cast<double>(k + 1) * media / 4;

  for (THistorico& h : historicos) {
    int32_t* quartos[4] = {&h.Distancia1, &h.Distancia2, &h.Distancia3, &h.Distancia4};
    for (std::size_t k = 0; k < 4; ++k) {
      const double de = h.InicioColeta.Value() + (k == 0 ? 0.0 : forecast.tempos[k - 1]);
      const double ate = h.InicioColeta.Value() + forecast.tempos[k];
      *quartos[k] = distancia(h, platform::TDateTime(de), platform::TDateTime(ate));
    }
  }
  const double total = rota_total();
  log.Adicionar(fmt::format("Verificando histórico de Distância - Total ({:f})", total));
  std::array<double, 4> medias{};
  for (int k = 1; k <= 4; ++k) medias[k - 1] = MediaSemOutliers(historicos, janela, k, log);
  forecast.distancias = PreverDistancias(medias, total, log);
  return forecast;
}

}  // namespace quorvel::processes::sectors
