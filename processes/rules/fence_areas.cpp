#include "processes/rules/fence_areas.h"

#include <fmt/format.h>

namespace quorvel::processes {

namespace {
constexpr double kAxis = 0.000150208;
constexpr double kDiagonal = 0.000106227;
}  // namespace

std::vector<GLatLng> TolerancePoints(const GLatLng& p) {
  const double offsets[9][2] = {{0, 0},
                                {kAxis, 0},
                                {-kAxis, 0},
                                {0, kAxis},
                                {0, -kAxis},
                                {kDiagonal, kDiagonal},
                                {-kDiagonal, -kDiagonal},
                                {-kDiagonal, kDiagonal},
                                {kDiagonal, -kDiagonal}};
  std::vector<GLatLng> points;
  points.reserve(9);
  for (const auto& o : offsets) {
    GLatLng q;
    q.Lat = p.Lat + o[0];
    q.Lng = p.Lng + o[1];
    points.push_back(q);
  }
  return points;
}

bool AreaSet::Contem(const GLatLng& ponto, common::TQuorvelLogger* log) const {
  for (std::size_t i = 0; i < fAreas.size(); ++i) {
    if (fAreas[i].Contem(ponto)) {
      if (log)
        log->Adicionar(fmt::format("Area {} com o ponto ({} , {})", i, ponto.Lat, ponto.Lng));
      return true;
    }
  }
  return false;
}

bool AreaSet::ContemTolerante(const GLatLng& ponto, common::TQuorvelLogger* log) const {
  for (const GLatLng& q : TolerancePoints(ponto))
    if (Contem(q, log)) return true;
  return false;
}

}  // namespace quorvel::processes
