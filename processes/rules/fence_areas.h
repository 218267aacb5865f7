#pragma once
// The polygon sets of the rule model: an electronic fence (its sector areas and macro-sectors)
// and the areas of one sector, with the tolerant containment test both share.
#include <array>
#include <vector>

#include "common/geo/g_bounds.h"
#include "common/geo/g_lat_lng.h"
#include "common/geo/g_polygon.h"
#include "common/log/quorvel_logger.h"

namespace quorvel::processes {

using common::GLatLng;
using common::GPolygon;

// The nine points of the tolerant test, in the order they are tried, with the box around them.
struct TolerantPoints {
  explicit TolerantPoints(const GLatLng& ponto);
  std::array<double, 9> lat;
  std::array<double, 9> lng;
  double south, north, west, east;
};

// A set of polygons; a point is inside when one of them contains it.
class AreaSet {
 public:
  AreaSet(int codigo, std::vector<GPolygon> areas);

  // The first polygon containing the point, logged with its position in the list.
  bool Contem(const GLatLng& ponto, common::TQuorvelLogger* log = nullptr) const;
  // True when the point or one of the eight points about 16 m around it is inside.
  bool ContemTolerante(const GLatLng& ponto, common::TQuorvelLogger* log = nullptr) const;
  bool ContemTolerante(const TolerantPoints& pontos, common::TQuorvelLogger* log) const;
  // The box around every polygon's box; empty when no polygon has a point.
  struct Caixa {
    bool vazia = true;
    double south = 0, north = 0, west = 0, east = 0;
    // False when no point can be inside: none of them lies in the box.
    bool PodeConter(const TolerantPoints& p) const {
      return !vazia && p.south <= north && south <= p.north && p.west <= east && west <= p.east;
    }
  };
  const Caixa& Limites() const { return caixa_; }

  int fCodigo;
  const std::vector<GPolygon> fAreas;

 private:
  bool Contem(double lat, double lng, common::TQuorvelLogger* log) const;
  Caixa caixa_;
};

class TCercaEletronica : public AreaSet {
 public:
  using AreaSet::AreaSet;
};

class TSetor : public AreaSet {
 public:
  using AreaSet::AreaSet;
};

// The nine points of the tolerant test, in the order they are tried.
std::vector<GLatLng> TolerancePoints(const GLatLng& ponto);

}  // namespace quorvel::processes
