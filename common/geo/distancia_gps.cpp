#include "common/geo/distancia_gps.h"

#include <cmath>
#include <numbers>

namespace quorvel::common {
namespace {

// Double precision: the results stay within a few micrometres of the same steps in 80-bit
// extended (far below the formula's own accuracy of about half a millimetre), at a quarter of
// the time, the extended functions of the maths library being that much slower.
using Real = double;

constexpr Real kB = 6356752.3142;            // semi-minor axis, metres
constexpr Real kF = 0.00335281066474;        // flattening
constexpr Real kE2 = 0.00673949674227;       // second eccentricity squared
constexpr Real kRad = std::numbers::pi_v<Real> / 180.0;
constexpr Real kNudge = 1e-15;               // keeps sinσ away from 0 for distinct points
constexpr int kMaxPasses = 100;

}  // namespace

double DistanciaPontosGPS(double longitude1, double latitude1, double longitude2,
                          double latitude2, int& passes) {
  passes = 0;
  if (longitude1 == longitude2 && latitude1 == latitude2) return 0;

  const Real lat1 = latitude1 * kRad;
  const Real lat2 = latitude2 * kRad;
  const Real L = (longitude2 - longitude1) * kRad;
  const Real U1 = std::atan((1 - kF) * std::tan(lat1));
  const Real U2 = std::atan((1 - kF) * std::tan(lat2));
  const Real sinU1 = std::sin(U1) + kNudge;
  const Real cosU1 = std::cos(U1) + kNudge;
  const Real sinU2 = std::sin(U2);
  const Real cosU2 = std::cos(U2);

  Real lambda = L;
  Real sinSigma = 0, cosSigma = 0, sigma = 0, cos2Alpha = 0, cos2SigmaM = 0;
  int k = 1;
  while (true) {
    const Real previous = lambda;
    const Real sinLambda = std::sin(lambda);
    const Real cosLambda = std::cos(lambda);
    sinSigma = std::hypot(cosU2 * sinLambda, cosU1 * sinU2 - sinU1 * cosU2 * cosLambda);
    // Points that coincide although their coordinates differ (a pole, the 180° meridian).
    if (sinSigma == 0) return 0;
    cosSigma = sinU1 * sinU2 + cosU1 * cosU2 * cosLambda;
    sigma = std::atan2(sinSigma, cosSigma);
    const Real sinAlpha = cosU1 * cosU2 * sinLambda / sinSigma;
    cos2Alpha = (1 + sinAlpha) * (1 - sinAlpha);
    cos2SigmaM = std::fabs(cos2Alpha) >= 1e-50 ? cosSigma - 2 * sinU1 * sinU2 / cos2Alpha : 0;
    const Real C = kF / 16 * cos2Alpha * (4 + kF * (4 - 3 * cos2Alpha));
    lambda = L + (1 - C) * kF * sinAlpha *
                     (sigma + C * sinSigma *
                                  (cos2SigmaM + C * cosSigma * (2 * cos2SigmaM * cos2SigmaM - 1)));
    ++k;
    if (k >= kMaxPasses || std::fabs(lambda - previous) <= 1e-12) break;
  }
  passes = k - 1;

  const Real u2 = cos2Alpha * kE2;
  const Real A = 1 + u2 / 16384 * (4096 + u2 * (-768 + u2 * (320 - 175 * u2)));
  const Real B = u2 / 1024 * (256 + u2 * (-128 + u2 * (74 - 47 * u2)));
  const Real deltaSigma =
      B * sinSigma *
      (cos2SigmaM + B / 4 *
                        (cosSigma * (2 * cos2SigmaM * cos2SigmaM - 1) -
                         B / 6 * cos2SigmaM * (4 * sinSigma * sinSigma - 3) *
                             (4 * cos2SigmaM * cos2SigmaM - 3)));
  const Real distance = kB * A * (sigma - deltaSigma);
  return std::isfinite(distance) ? distance : 0.0;
}

double DistanciaPontosGPS(double longitude1, double latitude1, double longitude2,
                          double latitude2) {
  int passes = 0;
  return DistanciaPontosGPS(longitude1, latitude1, longitude2, latitude2, passes);
}

double DistanciaLatLng(const GLatLng& ponto1, const GLatLng& ponto2) {
  return DistanciaPontosGPS(ponto1.Lng, ponto1.Lat, ponto2.Lng, ponto2.Lat);
}

}  // namespace quorvel::common
