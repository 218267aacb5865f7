/*
 * Turns a window of history points into burned checkpoints and updated totals. QueimarPontos
 * numbers the rows and makes a segment of each pair of neighbouring points; a box test picks
 * candidates, and Queimar rotates them onto the segment's axis and marks the rows reached. The
 * CUMPRIDO flag in the shared rows keeps a checkpoint burned by one segment out of the later ones.
 * CalcularPercentagemPacman then sums the sector from the execution's count, so it needs the count
 * that QueimarPontos has already advanced.
 */
#include "processes/sectors/checkpoint_burning.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <string>

#include <fmt/format.h>

#include "common/config/common_functions.h"
#include "common/geo/distancia_gps.h"
#include "common/log/quorvel_logger.h"

namespace quorvel::processes::sectors {

namespace {

// This also limits how far outside a segment's box a checkpoint may lie, whatever its own RAIO.
constexpr double kMargemMetros = 25;

// A box bound as the working set's filter compares it: micro-degrees written with 15
// significant digits.
double LimiteFiltro(double graus) {
  char texto[40];
  // Drops the rounding noise of the product: a result such as -23010000.000000004 becomes
  // -23010000. The box test is strict, so without this a row exactly on the bound could slip in or
  // out by the last binary digit.
  std::snprintf(texto, sizeof texto, "%.15g", graus * 1000000.0);
  return std::strtod(texto, nullptr);
}

common::GLatLng PontoDe(const HistoryPoint& p) {
  common::GLatLng ponto;
  ponto.Lat = static_cast<double>(p.Latitude) / 1000000.0;
  ponto.Lng = static_cast<double>(p.Longitude) / 1000000.0;
  ponto.DataHora = p.DataHora;
  ponto.DataHoraGMT = p.DataHoraGMT;
  return ponto;
}

}  // namespace

TAreaPontos::TAreaPontos(const common::GLatLng& ponto1, const common::GLatLng& ponto2,
                         double margem)
    : orig1_(ponto1), orig2_(ponto2) {
  // 25 m becomes 0.00025 degrees, or 250 micro-degrees, on both axes.
  const double m = margem * kCorrecao;
  // The corners are sorted so that canto1_ holds the larger values for any driving direction,
  // while orig1_ and orig2_ keep the travel order that the rotation needs.
  if (ponto1.Lat >= ponto2.Lat) {
    canto1_.Lat = ponto1.Lat + m;
    canto2_.Lat = ponto2.Lat - m;
  } else {
    canto2_.Lat = ponto1.Lat - m;
    canto1_.Lat = ponto2.Lat + m;
  }
  if (ponto1.Lng >= ponto2.Lng) {
    canto1_.Lng = ponto1.Lng + m;
    canto2_.Lng = ponto2.Lng - m;
  } else {
    canto2_.Lng = ponto1.Lng - m;
    canto1_.Lng = ponto2.Lng + m;
  }
}

bool TAreaPontos::Candidato(const CheckpointRow& row) const {
  const auto lat = static_cast<double>(row.LATITUDE);
  const auto lng = static_cast<double>(row.LONGITUDE);
  return lat < LimiteFiltro(canto1_.Lat) && lat > LimiteFiltro(canto2_.Lat) &&
         lng < LimiteFiltro(canto1_.Lng) && lng > LimiteFiltro(canto2_.Lng) && !row.CUMPRIDO &&
         !row.PROCESSADO;
}

bool SegmentoAlcanca(double lat, double lng, double comprimento, int raio) {
  // The offsets go in the order the distance routine has always been given them here.
  if (common::DistanciaPontosGPS(0, 0, lat, lng) <= raio) return true;
  if (common::DistanciaPontosGPS(0, comprimento, lat, lng) <= raio) return true;
  // Between the ends the reach is a strip: a radius of 30 allows 0.0003 degrees to either side.
  // When both points coincide the length is 0, this is false, and only the distance tests above
  // can burn.
  return lng > 0 && lng < comprimento && std::fabs(lat) <= raio * TAreaPontos::kCorrecao;
}

void TAreaPontos::Queimar(CheckpointSet& rows, int& ordem) {
  const double dy = orig2_.Lat - orig1_.Lat;
  const double dx = orig2_.Lng - orig1_.Lng;
  double theta;
  // The heading needs its full quadrant. Steps of dx = -3, dy = 4 give atan = -53.13 degrees, and
  // adding 180 makes 126.87, so the length comes out as 5; without the addition it would be -5 and
  // the strip between the ends would match nothing. A zero dx is handled apart to avoid the
  // division.
  if (dx == 0) {
    theta = dy >= 0 ? std::numbers::pi / 2 : -std::numbers::pi / 2;
  } else {
    theta = std::atan(dy / dx);
    if (dx < 0) theta += std::numbers::pi;
  }
  const double c = std::cos(-theta);
  const double s = std::sin(-theta);
  const double comprimento = c * dx - s * dy;
  // Every checkpoint of the segment gets the midpoint of the two times, wherever it lies: 10:00:00
  // and 10:01:00 give 10:00:30.
  const TDateTime media((orig1_.DataHora.Value() + orig2_.DataHora.Value()) / 2);

  for (const TPacmanPontos& ponto : pontos_) {
    const double lat = ponto.Latitude - orig1_.Lat;
    const double lng = ponto.Longitude - orig1_.Lng;
    const double lat_r = c * lat + s * lng;
    const double lng_r = c * lng - s * lat;
    if (!SegmentoAlcanca(lat_r, lng_r, comprimento, ponto.Raio)) continue;
    for (CheckpointRow& row : rows) {
      // Codes are expected to be unique within the set, since the search stops at the first row
      // that has the code.
      if (row.CODIGO != ponto.Codigo) continue;
      row.CUMPRIDO = true;
      // An inactive checkpoint is burned too but uses up no order number. Within one segment the
      // numbers follow the order of the rows, not the position along the segment.
      if (row.ATIVO) row.ORDEM_QUEIMADO = ordem++;
      row.DATAHORA = media;
      break;
    }
  }
}

std::optional<int16_t> TrenaGravada(int64_t trena) {
  if (trena < 0) return std::nullopt;
  // 70000 is stored as 4464, and 40000, which exceeds the signed range, as -25536.
  return static_cast<int16_t>(static_cast<uint16_t>(trena & 0xFFFF));
}

BurnOutcome QueimarPontos(CheckpointSet& rows, const std::vector<HistoryPoint>& pontos,
                          TSetorRealizado& execucao, TDateTime& data_ultimo,
                          common::TQuorvelLogger& log) {
  BurnOutcome outcome;
  int sequencia = 0;
  for (CheckpointRow& row : rows) row.SEQUENCIA = row.ATIVO ? ++sequencia : 0;

  // UltimaSequencia holds the next free number, not the last one used: from 0 the first two active
  // burns get 1 and 2, 3 is saved, and the next window starts at 3.
  int ordem = execucao.UltimaSequencia == 0 ? 1 : execucao.UltimaSequencia;
  log.AdicionarFmt(false, common::TLogLevel::stDebug, "Proximo a Cumprir ({})", ordem);

  // Adding to i instead of subtracting from the unsigned size keeps an empty window from wrapping
  // round. A single point makes no segment but still updates the last time and the counter below.
  for (std::size_t i = 0; i + 1 < pontos.size(); ++i) {
    TAreaPontos area(PontoDe(pontos[i]), PontoDe(pontos[i + 1]), kMargemMetros);
    for (const CheckpointRow& row : rows) {
      if (!area.Candidato(row)) continue;
      area.Add({row.CODIGO, static_cast<double>(row.LATITUDE) / 1000000.0,
                static_cast<double>(row.LONGITUDE) / 1000000.0, row.RAIO});
    }
    if (area.Count() > 0) {
      area.Queimar(rows, ordem);
      execucao.UltimaSequencia = ordem;
    }
  }

  if (!pontos.empty() && pontos.back().DataHora.Value() > 0) data_ultimo = pontos.back().DataHora;
  log.Adicionar(fmt::format("{} PontosHistorico - UltimoProcessado = {}", pontos.size(),
                            common::DateTimeToStrSec(data_ultimo)));

  for (std::size_t i = 0; i < rows.size(); ++i) {
    const CheckpointRow& row = rows[i];
    // Rows with CUMPRIDO set and PROCESSADO clear are counted here, so passing the same rows in
    // again unchanged would add them to the totals twice. The indexes in gravar hold only while
    // the rows keep their places. Distance is added for inactive rows as well, the count only for
    // active ones.
    if (!row.CUMPRIDO || row.PROCESSADO) continue;
    if (row.ATIVO) ++outcome.queimados_ativos;
    outcome.gravar.push_back(i);
    execucao.DistanciaPercorrida += row.DISTANCIA;
  }
  execucao.TotalCumprido += outcome.queimados_ativos;
  // With no checkpoints the previous percentage stays; otherwise 3 of 8 gives 37.5.
  if (execucao.TotalPacman > 0)
    execucao.PorcentagemCumprido =
        static_cast<double>(execucao.TotalCumprido) / execucao.TotalPacman * 100.0;
  log.Adicionar(fmt::format("{} PacmanCumpridos ({:f})", outcome.queimados_ativos,
                            execucao.PorcentagemCumprido));
  if (!pontos.empty()) outcome.trena = TrenaGravada(pontos.back().Trena);
  return outcome;
}

SectorTotals CalcularPercentagemPacman(std::vector<TSetorRealizado*>& execucoes,
                                       const TSetorRealizado& execucao,
                                       common::TQuorvelLogger& log) {
  SectorTotals totals;
  std::vector<int32_t> rotas_contadas;
  const auto total = execucoes.size();
  std::size_t indice = 0;
  for (TSetorRealizado* outra : execucoes) {
    ++indice;
    if (outra->CodigoSetor != execucao.CodigoSetor ||
        outra->DataExecucao != execucao.DataExecucao)
      continue;
    // Writes through the caller's pointers. The entry with this execution's own code is left as it
    // is, so it must already hold the new count.
    if (outra->CodigoRota == execucao.CodigoRota &&
        outra->CodigoSetorRealizado != execucao.CodigoSetorRealizado)
      outra->TotalCumprido = execucao.TotalCumprido;
    bool contada = false;
    for (int32_t rota : rotas_contadas) contada = contada || rota == outra->CodigoRota;
    // Two executions of one route with 8 of 10 each and another route with 3 of 10 give 11 of 20,
    // or 55 percent, not 19 of 30.
    if (!contada) {
      totals.cumpridos += outra->TotalCumprido;
      totals.pacman += outra->TotalPacman;
      rotas_contadas.push_back(outra->CodigoRota);
    }
    log.Adicionar(fmt::format(
        " -> [{:03} de {:03}] - Setor({:04}) Rota({:04}) Total Cumprido({:03})/Total Pacman({:03})",
        indice, total, outra->CodigoSetor, outra->CodigoRota, outra->TotalCumprido,
        outra->TotalPacman));
  }
  totals.porcentagem =
      totals.pacman < 1 ? 0.0 : static_cast<double>(totals.cumpridos) / totals.pacman * 100.0;
  log.Adicionar(fmt::format(
      "Totais encontrados - Setor({:04}) Total Cumprido({:03})/Total Pacman({:03}) = ({:3.2f})",
      execucao.CodigoSetor, totals.cumpridos, totals.pacman, totals.porcentagem));
  return totals;
}

}  // namespace quorvel::processes::sectors
