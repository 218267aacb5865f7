#pragma once
#include "common/geo/g_lat_lng.h"

namespace quorvel::common {

// A box of latitudes and longitudes, inclusive on every side, with no wrap at 180°.
class GBounds {
 public:
  // The first point makes both corners; the next ones widen the box. A box stays empty only
  // until its first point, wherever that lies (the equator included).
  void Extend(const GLatLng& ponto);
  bool Contem(const GLatLng& ponto) const { return Contem(ponto.Lat, ponto.Lng); }
  bool Contem(double lat, double lng) const {
    return south_west_.Lat <= lat && lat <= north_east_.Lat && south_west_.Lng <= lng &&
           lng <= north_east_.Lng;
  }
  bool Vazio() const { return vazio_; }

  double North() const { return north_east_.Lat; }
  double South() const { return south_west_.Lat; }
  double East() const { return north_east_.Lng; }
  double West() const { return south_west_.Lng; }
  const GLatLng& NorthEast() const { return north_east_; }
  const GLatLng& SouthWest() const { return south_west_; }

 private:
  GLatLng north_east_;
  GLatLng south_west_;
  bool vazio_ = true;
};

}  // namespace quorvel::common
