#pragma once
#include <string>

#include "platform/clock/date_time.h"

namespace quorvel::common {

// A point in degrees (north and east positive) with what the process server's rules attach.
struct GLatLng {
  double Lat = 0;
  double Lng = 0;
  platform::TDateTime DataHora;
  platform::TDateTime DataHoraGMT;
  int Velocidade = 0;
  std::string HTML;
  double TempoParado = 0;
  int CodigoSetorCumprimento = 0;
  int CodigoReferencia = 0;
};

// "lat,lng" with six decimals each and '.' as the decimal separator.
std::string GLatLngToString(const GLatLng& ponto);

}  // namespace quorvel::common
