/*
 * Checks the distance function against known lengths, its count of passes, and its behaviour for
 * points on opposite sides of the globe. The calls take longitude before latitude, while the form
 * for two points reads the named fields, so the last test guards against swapped axes.
 */
#include "common/geo/distancia_gps.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quorvel::common {
namespace {

// The tolerance belongs to the row: identical points must give exactly 0, the others may differ by
// a millimetre or a centimetre.
struct DistanceCase {
  const char* what;
  double lng1, lat1, lng2, lat2;
  double metres;
  double tolerance;
};

TEST(DistanciaGpsTest, KnownDistances) {
  // One degree along the equator is the equatorial radius 6378137 m times pi / 180, or 111319.491
  // m. A degree of latitude starting there is shorter, 110574.389 m, because the earth is
  // flattened.
  const DistanceCase cases[] = {
      {"identical", -46.63, -23.55, -46.63, -23.55, 0, 0},
      {"1 degree of longitude on the equator", 0, 0, 1, 0, 111319.491, 0.001},
      {"1 degree of latitude from the equator", 0, 0, 0, 1, 110574.389, 0.001},
      {"Sao Paulo to Rio de Janeiro", -46.633309, -23.55052, -43.172896, -22.906847, 361261.489, 0.01},
      // The geodesic to a millimetre, as GeographicLib gives it, over the country's spans.
      {"Sao Paulo to Manaus", -46.633309, -23.55052, -60.025, -3.10194, 2682789.344, 0.001},
      {"Porto Alegre to Fortaleza", -51.2177, -30.0346, -38.5014, -3.7172, 3206100.341, 0.001},
      {"corner to corner of the country's box", -73.0, 5.0, -35.0, -33.0, 5810097.763, 0.001},
      {"a metre and a half", -46.633309, -23.55052, -46.6333, -23.55051, 1.439, 0.001},
      {"same pole, other longitude", 0, 90, 45, 90, 0, 0.001},
      {"180 and -180 on the equator", 180, 0, -180, 0, 0, 0.001},
  };
  for (const DistanceCase& c : cases) {
    const double d = DistanciaPontosGPS(c.lng1, c.lat1, c.lng2, c.lat2);
    EXPECT_NEAR(d, c.metres, c.tolerance) << c.what;
  }
}

TEST(DistanciaGpsTest, PassesOfTheIteration) {
  // Starting at -1 shows that the call itself stores the 0 for identical points.
  int passes = -1;
  EXPECT_EQ(DistanciaPontosGPS(10, 10, 10, 10, passes), 0.0);
  EXPECT_EQ(passes, 0);
  DistanciaPontosGPS(0, 0, 1, 0, passes);
  EXPECT_EQ(passes, 5);
}

TEST(DistanciaGpsTest, NearlyAntipodalPointsGiveAFiniteValue) {
  // The first pair is only close to antipodal; the other three are exact antipodes.
  const double pairs[][4] = {{0, 0, 179.7, 0.5}, {0, 0, 180, 0}, {10, 30, -170, -30},
                             {0, 0.000001, 180, -0.000001}};
  for (const auto& p : pairs) {
    int passes = 0;
    const double d = DistanciaPontosGPS(p[0], p[1], p[2], p[3], passes);
    EXPECT_TRUE(std::isfinite(d)) << p[2];
    EXPECT_GT(d, 19'000'000.0) << p[2];
    // The longest geodesic is half a meridian, about 20003931 m, so the limit leaves less than 100
    // m of slack.
    EXPECT_LE(d, 20'004'000.0) << p[2];
    EXPECT_LE(passes, 99);
  }
}

TEST(DistanciaGpsTest, LatLngFormTakesLatitudeAndLongitudeFromThePoints) {
  GLatLng a, b;
  a.Lat = 0;
  a.Lng = 0;
  b.Lat = 1;
  b.Lng = 0;
  EXPECT_NEAR(DistanciaLatLng(a, b), 110574.389, 0.001);
  EXPECT_EQ(GLatLngToString(b), "1.000000,0.000000");
  b.Lat = -23.5505199;
  b.Lng = -46.6333094;
  EXPECT_EQ(GLatLngToString(b), "-23.550520,-46.633309");
}

}  // namespace
}  // namespace quorvel::common
