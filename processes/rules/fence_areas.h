#pragma once
// The polygon sets of the rule model: an electronic fence (its sector areas and macro-sectors)
// and the areas of one sector, with the tolerant containment test both share.
#include <vector>

#include "common/geo/g_lat_lng.h"
#include "common/geo/g_polygon.h"
#include "common/log/quorvel_logger.h"

namespace quorvel::processes {

using common::GLatLng;
using common::GPolygon;

// A set of polygons; a point is inside when one of them contains it.
class AreaSet {
 public:
  AreaSet(int codigo, std::vector<GPolygon> areas) : fCodigo(codigo), fAreas(std::move(areas)) {}

  // The first polygon containing the point, logged with its position in the list.
  bool Contem(const GLatLng& ponto, common::TQuorvelLogger* log = nullptr) const;
  // True when the point or one of the eight points about 16 m around it is inside.
  bool ContemTolerante(const GLatLng& ponto, common::TQuorvelLogger* log = nullptr) const;

  int fCodigo;
  std::vector<GPolygon> fAreas;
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
