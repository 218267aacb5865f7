/*
 * Collects GPS points from a row source and sums the distances between neighbours into whole
 * metres.
 */
#include "common/geo/g_array_lat_lng.h"

#include <cmath>
#include <exception>

#include "common/geo/distancia_gps.h"

namespace quorvel::common {

GArrayLatLng::GArrayLatLng(LatLngRowSource& consulta, TQuorvelLogger* logger) {
  try {
    LatLngRow row;
    while (consulta.Next(row)) {
      GLatLng ponto;
      // Whole millionths of a degree: -23550520 becomes -23.55052. Points read before an exception
      // stay in the list.
      ponto.Lat = static_cast<double>(row.latitude) / 1'000'000;
      ponto.Lng = static_cast<double>(row.longitude) / 1'000'000;
      if (row.data_hora) ponto.DataHora = *row.data_hora;
      lista_.push_back(ponto);
      // Cleared so that a value from this row, such as its time, cannot carry over into the next.
      row = LatLngRow{};
    }
  } catch (const std::exception& e) {
    if (logger != nullptr) logger->AdicionarErroCritico(&e, "Exception em GArrayLatLng.Create", true);
  } catch (...) {
    if (logger != nullptr) logger->AdicionarErroCritico(nullptr, "Exception em GArrayLatLng.Create", true);
  }
}

// Exact halves go to the even neighbour: 2.5 gives 2, 3.5 gives 4 and -3.5 gives -4.
int64_t ArredondarMetros(long double metros) {
  long double whole = 0;
  const long double frac = std::modf(metros, &whole);
  if (std::fabs(frac) == 0.5L) {
    return static_cast<int64_t>(std::fmod(whole, 2.0L) == 0 ? whole : whole + (frac > 0 ? 1 : -1));
  }
  return static_cast<int64_t>(std::roundl(metros));
}

int64_t GArrayLatLng::Distancia() const {
  long double total = 0;
  // Fewer than two points give 0. Rounding waits for the total, so errors do not add up.
  for (std::size_t i = 1; i < lista_.size(); ++i) {
    const GLatLng& a = lista_[i - 1];
    const GLatLng& b = lista_[i];
    total += DistanciaPontosGPS(a.Lng, a.Lat, b.Lng, b.Lat);
  }
  return ArredondarMetros(total);
}

}  // namespace quorvel::common
