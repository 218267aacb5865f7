#pragma once
// The forecast of a sector execution from earlier executions of the same sector on the same
// weekday: the collection duration (mean without outliers) gives four equal quarters, the stored
// burns of each quarter give its distance. The database reads are the sector thread's; these
// are the rules applied to what it read.
#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "contracts/generated/GeoReferenciamento_Intf.h"

namespace quorvel::common {
class TQuorvelLogger;
}

namespace quorvel::processes::sectors {

using contracts::GeoReferenciamento_Intf::THistorico;

constexpr int kJanelaHistoricos = 4;
constexpr double kMinimoDistanciaParcial = 500;

// What the loops measure of a history: 0 the collection duration (days), 1..4 a quarter's distance.
double ValorHistorico(const THistorico& historico, int medida);

// The mean of the first `janela` histories; while more histories remain than the window holds,
// the first one outside 0.8..1.2 of the mean is removed from `historicos` (the next one moves into
// the window) and the mean is taken again. The window stays as wide; the list only shrinks.
double MediaSemOutliers(std::vector<THistorico>& historicos, std::size_t janela, int medida,
                        common::TQuorvelLogger& log);

struct DistanceForecast {
  std::array<int32_t, 4> parciais{};
  int32_t total = 0;
};

// From the four quarter means and the planned route length: all zero splits the route in four,
// each quarter at least 500, a sum below the route length is scaled up to it; then truncated.
DistanceForecast PreverDistancias(std::array<double, 4> medias, double rota_total,
                                  common::TQuorvelLogger& log);

struct Forecast {
  bool sem_historico = true;           // no earlier execution: every quarter starts closed
  std::array<double, 4> tempos{};      // P(1)..P(4), days from the start of the collections
  DistanceForecast distancias;
};

// The whole forecast from the histories read (most recent first). `distancia` sums the stored
// burns of a history's compliance record between two instants (both inclusive); `rota_total`
// reads the planned route length.
using DistanciaHistorico =
    std::function<int32_t(const THistorico&, platform::TDateTime inicio, platform::TDateTime fim)>;
Forecast PreverExecucao(std::vector<THistorico> historicos, const DistanciaHistorico& distancia,
                        const std::function<double()>& rota_total, common::TQuorvelLogger& log);

}  // namespace quorvel::processes::sectors
