#pragma once
#include <cstdint>
#include <vector>

#include "common/geo/g_lat_lng.h"
#include "common/geo/lat_lng_rows.h"
#include "common/log/quorvel_logger.h"

namespace quorvel::common {

class GArrayLatLng {
 public:
  GArrayLatLng() = default;
  explicit GArrayLatLng(std::vector<GLatLng> pontos) : lista_(std::move(pontos)) {}
  // Reads every row; when reading fails the error is logged and the points read so far stay.
  GArrayLatLng(LatLngRowSource& consulta, TQuorvelLogger* logger);

  int Count() const { return static_cast<int>(lista_.size()); }
  const std::vector<GLatLng>& Items() const { return lista_; }
  // Copies; the index must be below Count, and First and Last need at least one point.
  GLatLng GetItems(int index) const { return lista_.at(static_cast<std::size_t>(index)); }
  GLatLng First() const { return lista_.front(); }
  GLatLng Last() const { return lista_.back(); }

  // The length of the path through the points, in whole metres (ties to even).
  int64_t Distancia() const;

 private:
  std::vector<GLatLng> lista_;
};

// Nearest integer, ties to even.
int64_t ArredondarMetros(long double metros);

}  // namespace quorvel::common
