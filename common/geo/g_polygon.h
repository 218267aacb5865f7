#pragma once
#include <string>
#include <vector>

#include "common/geo/g_array_lat_lng.h"
#include "common/geo/g_bounds.h"

namespace quorvel::common {

class GPolygon {
 public:
  GPolygon(LatLngRowSource& consulta, std::string options, TQuorvelLogger* logger);
  GPolygon(std::vector<GLatLng> pontos, std::string options);

  // Inside by the even-odd rule, latitude as y and longitude as x, after a box test.
  bool Contem(const GLatLng& ponto) const { return Contem(ponto.Lat, ponto.Lng); }
  bool Contem(double lat, double lng) const;

  int Id = 0;
  std::string Options;  // "SETOR", "MACRO" or empty
  bool Enviado = false;
  bool Mostrando = false;
  std::string Cor;
  std::string Apelido;
  std::string Descricao;

  const GArrayLatLng& Pontos() const { return pontos_; }
  const GBounds& Bounds() const { return bounds_; }

 private:
  void CalcularBounds();

  GArrayLatLng pontos_;
  GBounds bounds_;
};

}  // namespace quorvel::common
