/*
 * Grows a box of degrees one point at a time, tracking the extremes of latitude and longitude
 * separately.
 */
#include "common/geo/g_bounds.h"

namespace quorvel::common {

void GBounds::Extend(const GLatLng& ponto) {
  // The flag, not a zero corner, marks the empty box, so a first point such as (0, 10) still
  // counts as a point.
  if (vazio_) {
    north_east_ = ponto;
    south_west_ = ponto;
    vazio_ = false;
    return;
  }
  if (north_east_.Lat < ponto.Lat) north_east_.Lat = ponto.Lat;
  if (south_west_.Lat > ponto.Lat) south_west_.Lat = ponto.Lat;
  if (north_east_.Lng < ponto.Lng) north_east_.Lng = ponto.Lng;
  if (south_west_.Lng > ponto.Lng) south_west_.Lng = ponto.Lng;
}

}  // namespace quorvel::common
