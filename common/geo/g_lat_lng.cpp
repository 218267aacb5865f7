/*
 * Writes a point as rounded text: latitude -23.5505199 comes out as -23.550520.
 */
#include "common/geo/g_lat_lng.h"

#include <fmt/format.h>

namespace quorvel::common {

std::string GLatLngToString(const GLatLng& ponto) {
  return fmt::format("{:.6f},{:.6f}", ponto.Lat, ponto.Lng);
}

}  // namespace quorvel::common
