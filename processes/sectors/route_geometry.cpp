/*
 * Works out distances, middle points and angles on latitude and longitude pairs, and picks the
 * start cross street of a stretch from the one before it. Lengths follow the sphere, while slopes
 * and middle points treat degrees as flat coordinates, with longitude as a function of latitude.
 * PontoMedio builds on the distance functions, and InicioPorTrechoAnterior uses the angle only
 * when the street names cannot decide.
 */
#include "processes/sectors/route_geometry.h"

#include <cmath>
#include <numbers>

#include "common/log/quorvel_logger.h"

namespace quorvel::processes::sectors {

namespace {

constexpr double kRaioTerraKm = 6378.137;
constexpr double kDeslocamento = 0.00024254505;  // degrees of latitude, about 27 m
constexpr double kRad = std::numbers::pi / 180.0;

PontoRota Meio(const PontoRota& a, const PontoRota& b) {
  return {(a.Latitude + b.Latitude) / 2, (a.Longitude + b.Longitude) / 2};
}

}  // namespace

double distancia(const PontoRota& p1, const PontoRota& p2) {
  const double f1 = p1.Latitude * kRad;
  const double f2 = p2.Latitude * kRad;
  const double df = f2 - f1;
  const double dl = (p2.Longitude - p1.Longitude) * kRad;
  // Rounding can push h slightly above 1, where asin gives NaN, hence the min below.
  const double h = std::sin(df / 2) * std::sin(df / 2) +
                   std::cos(f1) * std::cos(f2) * std::sin(dl / 2) * std::sin(dl / 2);
  return 2 * std::asin(std::sqrt(std::min(1.0, h))) * kRaioTerraKm;
}

double distanciaTotal(const std::vector<PontoRota>& pontos) {
  return pontos.size() < 2 ? 0.0 : distanciaPonto(pontos, pontos.size() - 1);
}

double distanciaPonto(const std::vector<PontoRota>& pontos, std::size_t n) {
  double total = 0;
  // The second bound clips an n past the last point to the whole length.
  for (std::size_t i = 1; i <= n && i < pontos.size(); ++i)
    total += distancia(pontos[i - 1], pontos[i]);
  return total;
}

std::vector<PontoRota> pontosPerpendiculares(const PontoRota& a, const PontoRota& b) {
  const double inclinacao =
      a.Latitude == b.Latitude ? 1.0 : (a.Longitude - b.Longitude) / (a.Latitude - b.Latitude);
  const double m = inclinacao == 0 ? 1.0 : -1.0 / inclinacao;
  // For A (0, 0) and B (1, 1) the slope is 1, m is -1 and k is 2, so p1 lies at about (1.00017,
  // 0.99983) and p2 opposite it.
  const double k = b.Longitude - m * b.Latitude;
  const double alfa = std::atan(m);
  PontoRota p1{b.Latitude + std::cos(alfa) * kDeslocamento, 0};
  PontoRota p2{b.Latitude - std::cos(alfa) * kDeslocamento, 0};
  p1.Longitude = m * p1.Latitude + k;
  p2.Longitude = m * p2.Latitude + k;
  // The cosine of an arctangent is positive, so p1 has the higher latitude; swapping by the sign
  // of the slope fixes which side comes first.
  if (inclinacao > 0) return {p1, p2};
  return {p2, p1};
}

double anguloEntreRetas(const PontoRota& p1, const PontoRota& p2, const PontoRota& p3,
                        const PontoRota& p4, common::TQuorvelLogger& log) {
  const double m1 = p1.Latitude == p2.Latitude
                        ? 1.0
                        : (p1.Longitude - p2.Longitude) / (p1.Latitude - p2.Latitude);
  const double m2 = p3.Latitude == p4.Latitude
                        ? -1.0
                        : (p3.Longitude - p4.Longitude) / (p3.Latitude - p4.Latitude);
  const double denominador = 1 + m1 * m2;
  // Perpendicular lines: the tangent has no value, the angle is a right one.
  if (denominador == 0) return 90.0;
  const double angulo = std::fabs(std::atan((m2 - m1) / denominador)) * 180.0 / std::numbers::pi;
  if (!std::isfinite(angulo)) {
    log.Adicionar("ProcessarSetores.anguloEntreRetas.");
    return 0;
  }
  return angulo;
}

PontoRota PontoMedio(const std::vector<PontoRota>& pontos) {
  if (pontos.size() < 2) return {};
  if (pontos.size() == 2) return Meio(pontos[0], pontos[1]);
  const double metade = distanciaTotal(pontos) / 2;
  // Finds the segment where the running length reaches half, then returns the middle of the half
  // segment that holds that point. Segments of 1 and 3 km give a half of 2 km: the second segment
  // has its middle at 2.5 km, so the result lies at about 1.75 km.
  for (std::size_t w = 1; w < pontos.size(); ++w) {
    const double antes = distanciaPonto(pontos, w - 1);
    const double depois = distanciaPonto(pontos, w);
    if (depois < metade) continue;
    const PontoRota v = Meio(pontos[w - 1], pontos[w]);
    if (antes + distancia(pontos[w - 1], v) >= metade) return Meio(pontos[w - 1], v);
    return Meio(v, pontos[w]);
  }
  return {};
}

void InicioPorTrechoAnterior(NomesTrecho& trecho, NomesTrecho& anterior,
                             common::TQuorvelLogger& log) {
  if (trecho.Rua == anterior.Rua) {
    trecho.Inicio = anterior.Fim;
    return;
  }
  if (trecho.Rua != anterior.Fim) {
    trecho.Inicio = anterior.Fim;
    return;
  }
  // This stretch runs along the street that ended the previous one, so a real name means the route
  // turned into it from the previous street.
  if (!trecho.Rua.empty() && trecho.Rua != "SEM NOME") {
    trecho.Inicio = anterior.Rua;
    return;
  }
  double angulo = 0;
  const auto& q = anterior.pontos;
  const auto& t = trecho.pontos;
  // With fewer than two points on either side the angle stays 0, which counts as going straight on
  // and clears both names.
  if (q.size() >= 2 && t.size() >= 2)
    angulo = anguloEntreRetas(q[q.size() - 2], q[q.size() - 1], t[1], t[0], log);
  if (angulo >= 45) {
    trecho.Inicio = anterior.Rua;
  } else {
    trecho.Inicio.clear();
    anterior.Fim.clear();
  }
}

}  // namespace quorvel::processes::sectors
