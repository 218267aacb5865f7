#pragma once
// The geometry the route thread names stretches with: the middle point of a stretch, the two
// points beside its ends that ask for the cross streets, the angle between two stretches, and
// the rule that gives a stretch its start cross street from the stretch before it.
#include <string>
#include <vector>

namespace quorvel::common {
class TQuorvelLogger;
}

namespace quorvel::processes::sectors {

struct PontoRota {
  double Latitude = 0;  // degrees
  double Longitude = 0;
};

// Haversine on a sphere of radius 6378.137 km; kilometres.
double distancia(const PontoRota& p1, const PontoRota& p2);
double distanciaTotal(const std::vector<PontoRota>& pontos);
// The first n segments (points 0..n).
double distanciaPonto(const std::vector<PontoRota>& pontos, std::size_t n);

// Two points about 27 m to each side of B on the line through B perpendicular to A-B.
std::vector<PontoRota> pontosPerpendiculares(const PontoRota& a, const PontoRota& b);

// The angle between the line p1-p2 and the line p3-p4, 0 to 90 degrees.
double anguloEntreRetas(const PontoRota& p1, const PontoRota& p2, const PontoRota& p3,
                        const PontoRota& p4, common::TQuorvelLogger& log);

// The point whose address names the stretch's street.
PontoRota PontoMedio(const std::vector<PontoRota>& pontos);

// A stretch's names as the route thread fills them.
struct NomesTrecho {
  std::string Rua;
  std::string Inicio;
  std::string Fim;
  std::vector<PontoRota> pontos;
};

// The start cross street of a stretch that is not the route's first, from the stretch before it
// (whose end cross street may be cleared).
void InicioPorTrechoAnterior(NomesTrecho& trecho, NomesTrecho& anterior,
                             common::TQuorvelLogger& log);

}  // namespace quorvel::processes::sectors
