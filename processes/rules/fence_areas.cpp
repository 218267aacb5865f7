/*
 * Builds the nine points of the tolerant test and answers whether a set of polygons contains a
 * point. The AreaSet constructor merges the polygons' boxes once into caixa_, and ContemTolerante
 * compares that box with the box of the nine points before it runs a polygon test. The polygons
 * are const, so the merged box cannot go stale.
 */
#include "processes/rules/fence_areas.h"

#include <fmt/format.h>

#include <algorithm>

namespace quorvel::processes {

namespace {
constexpr double kAxis = 0.000150208;
// About kAxis divided by the square root of two (0.000150208 / 1.41421 = 0.000106213), so the four
// diagonal points lie about as far out, in degrees, as the four axis points.
constexpr double kDiagonal = 0.000106227;
constexpr double kOffsets[9][2] = {{0, 0},
                                   {kAxis, 0},
                                   {-kAxis, 0},
                                   {0, kAxis},
                                   {0, -kAxis},
                                   {kDiagonal, kDiagonal},
                                   {-kDiagonal, -kDiagonal},
                                   {-kDiagonal, kDiagonal},
                                   {kDiagonal, -kDiagonal}};
}  // namespace

TolerantPoints::TolerantPoints(const GLatLng& p) {
  for (std::size_t k = 0; k < 9; ++k) {
    lat[k] = p.Lat + kOffsets[k][0];
    lng[k] = p.Lng + kOffsets[k][1];
  }
  south = *std::min_element(lat.begin(), lat.end());
  north = *std::max_element(lat.begin(), lat.end());
  west = *std::min_element(lng.begin(), lng.end());
  east = *std::max_element(lng.begin(), lng.end());
}

std::vector<GLatLng> TolerancePoints(const GLatLng& p) {
  const TolerantPoints nine(p);
  std::vector<GLatLng> points(9);
  for (std::size_t k = 0; k < 9; ++k) {
    points[k].Lat = nine.lat[k];
    points[k].Lng = nine.lng[k];
  }
  return points;
}

AreaSet::AreaSet(int codigo, std::vector<GPolygon> areas)
    : fCodigo(codigo), fAreas(std::move(areas)) {
  for (const GPolygon& area : fAreas) {
    const common::GBounds& box = area.Bounds();
    // An area with an empty box must not widen the merged one. When no area has a box, caixa_
    // stays vazia and PodeConter refuses every point.
    if (box.Vazio()) continue;
    Caixa& c = caixa_;
    if (c.vazia) {
      c = {false, box.South(), box.North(), box.West(), box.East()};
      continue;
    }
    c.south = std::min(c.south, box.South());
    c.north = std::max(c.north, box.North());
    c.west = std::min(c.west, box.West());
    c.east = std::max(c.east, box.East());
  }
}

bool AreaSet::Contem(double lat, double lng, common::TQuorvelLogger* log) const {
  for (std::size_t i = 0; i < fAreas.size(); ++i) {
    if (fAreas[i].Contem(lat, lng)) {
      if (log) log->Adicionar(fmt::format("Area {} com o ponto ({} , {})", i, lat, lng));
      return true;
    }
  }
  return false;
}

bool AreaSet::Contem(const GLatLng& ponto, common::TQuorvelLogger* log) const {
  return Contem(ponto.Lat, ponto.Lng, log);
}

bool AreaSet::ContemTolerante(const TolerantPoints& pontos, common::TQuorvelLogger* log) const {
  // Overlapping boxes prove nothing by themselves; they only let the up to nine passes over the
  // polygons begin.
  if (!caixa_.PodeConter(pontos)) return false;
  for (std::size_t k = 0; k < 9; ++k)
    if (Contem(pontos.lat[k], pontos.lng[k], log)) return true;
  return false;
}

bool AreaSet::ContemTolerante(const GLatLng& ponto, common::TQuorvelLogger* log) const {
  return ContemTolerante(TolerantPoints(ponto), log);
}

}  // namespace quorvel::processes
