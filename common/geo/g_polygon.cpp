/*
 * Builds a polygon from rows or a ready list and tests points against it. Both constructors fill
 * the box from the stored points, and the test depends on it to turn distant points away before
 * walking the edges.
 */
#include "common/geo/g_polygon.h"

namespace quorvel::common {

GPolygon::GPolygon(LatLngRowSource& consulta, std::string options, TQuorvelLogger* logger)
    : Options(std::move(options)), pontos_(consulta, logger) {
  CalcularBounds();
}

GPolygon::GPolygon(std::vector<GLatLng> pontos, std::string options)
    : Options(std::move(options)), pontos_(std::move(pontos)) {
  CalcularBounds();
}

void GPolygon::CalcularBounds() {
  for (const GLatLng& ponto : pontos_.Items()) bounds_.Extend(ponto);
}

bool GPolygon::Contem(double lat, double lng) const {
  const std::vector<GLatLng>& v = pontos_.Items();
  if (v.empty() || !bounds_.Contem(lat, lng)) return false;
  bool dentro = false;
  const std::size_t n = v.size();
  for (std::size_t j = 0; j < n; ++j) {
    // The last vertex joins back to the first, so the list need not repeat it.
    const std::size_t i = j + 1 == n ? 0 : j + 1;
    const GLatLng& a = v[j];
    const GLatLng& b = v[i];
    // One end must be strictly below the latitude and the other at or above it. A vertex between
    // two rising edges therefore counts once, and a level edge is skipped before the division by
    // its zero height.
    if ((a.Lat < lat && b.Lat >= lat) || (b.Lat < lat && a.Lat >= lat)) {
      const double x = a.Lng + (lat - a.Lat) / (b.Lat - a.Lat) * (b.Lng - a.Lng);
      if (x < lng) dentro = !dentro;
    }
  }
  return dentro;
}

}  // namespace quorvel::common
