#pragma once
// Distance in metres between two points on the WGS-84 ellipsoid (Vincenty's inverse formula).
#include "common/geo/g_lat_lng.h"

namespace quorvel::common {

// Mind the order: longitude before latitude for each point, in degrees.
double DistanciaPontosGPS(double longitude1, double latitude1, double longitude2,
                          double latitude2);
// The same, also telling how many passes the iteration made (0 for identical points).
double DistanciaPontosGPS(double longitude1, double latitude1, double longitude2,
                          double latitude2, int& passes);

double DistanciaLatLng(const GLatLng& ponto1, const GLatLng& ponto2);

}  // namespace quorvel::common
