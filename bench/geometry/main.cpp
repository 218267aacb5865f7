// The geometry of the process server's rules against references that do the same work:
//   distance: DistanciaPontosGPS against GeographicLib's geodesic inverse on WGS-84, over pairs a
//   few metres to a few thousand kilometres apart across Brazil, asking GeographicLib for the
//   distance only; besides the rates, the largest difference between the two distances over the
//   sample, in metres, which must stay within a millimetre (the accuracy the distance's tests
//   pin) for the rates to count as the same work;
//   polygon: GPolygon::Contem against the same even-odd crossing test written over a plain vector,
//   behind the same inclusive bounding-box check.
// Rounds alternate which side goes first; the median round of each counts.
//   bench_geometry [--distances N] [--polygon-points N] [--tests N] [--rounds R]
#include <GeographicLib/Geodesic.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/geo/distancia_gps.h"
#include "common/geo/g_polygon.h"
#include "bench/support/rounds.h"

namespace {

using quorvel::common::GLatLng;
using SteadyClock = std::chrono::steady_clock;

// The crossing test and box of GPolygon::Contem, on plain data.
struct PlainPolygon {
  explicit PlainPolygon(std::vector<GLatLng> ring) : points(std::move(ring)) {
    for (const GLatLng& p : points) {
      south = std::min(south, p.Lat);
      north = std::max(north, p.Lat);
      west = std::min(west, p.Lng);
      east = std::max(east, p.Lng);
    }
  }

  bool Inside(const GLatLng& p) const {
    if (points.empty() || p.Lat < south || p.Lat > north || p.Lng < west || p.Lng > east) return false;
    bool inside = false;
    const std::size_t n = points.size();
    for (std::size_t j = 0; j < n; ++j) {
      const GLatLng& a = points[j];
      const GLatLng& b = points[j + 1 == n ? 0 : j + 1];
      if ((a.Lat < p.Lat && b.Lat >= p.Lat) || (b.Lat < p.Lat && a.Lat >= p.Lat)) {
        if (a.Lng + (p.Lat - a.Lat) / (b.Lat - a.Lat) * (b.Lng - a.Lng) < p.Lng) inside = !inside;
      }
    }
    return inside;
  }

  std::vector<GLatLng> points;
  double south = 1e9, north = -1e9, west = 1e9, east = -1e9;
};

using quorvel::bench::Option;

}  // namespace

int main(int argc, char** argv) {
  const std::size_t distances = Option(argc, argv, "--distances", 100'000);
  const std::size_t polygon_points = Option(argc, argv, "--polygon-points", 200);
  const std::size_t tests = Option(argc, argv, "--tests", 200'000);
  const std::size_t rounds = Option(argc, argv, "--rounds", 7);

  // Half the pairs are far apart anywhere in the box, half within about 5 km of each other
  // (consecutive positions of one vehicle).
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> lat(-33.0, 5.0), lng(-73.0, -35.0), near(-0.05, 0.05);
  std::vector<std::pair<GLatLng, GLatLng>> pairs(distances);
  for (std::size_t i = 0; i < distances; ++i) {
    GLatLng& a = pairs[i].first;
    GLatLng& b = pairs[i].second;
    a.Lat = lat(random);
    a.Lng = lng(random);
    if (i % 2 == 0) {
      b.Lat = lat(random);
      b.Lng = lng(random);
    } else {
      b.Lat = a.Lat + near(random);
      b.Lng = a.Lng + near(random);
    }
  }
  const GeographicLib::Geodesic& wgs84 = GeographicLib::Geodesic::WGS84();

  double largest = 0;
  std::size_t largest_at = 0;
  for (std::size_t i = 0; i < distances; ++i) {
    const auto& [a, b] = pairs[i];
    double reference = 0;
    wgs84.Inverse(a.Lat, a.Lng, b.Lat, b.Lng, reference);
    const double difference = std::fabs(quorvel::common::DistanciaPontosGPS(a.Lng, a.Lat, b.Lng, b.Lat) - reference);
    if (difference > largest) {
      largest = difference;
      largest_at = i;
    }
  }

  constexpr double kSameAccuracy = 0.001;  // metres
  if (largest > kSameAccuracy) {
    const auto& [a, b] = pairs[largest_at];
    fmt::print(stderr, "bench geometry: the distances differ by {:.6f} m at {} {} to {} {}\n", largest, a.Lat,
               a.Lng, b.Lat, b.Lng);
    return 1;
  }

  double sink = 0;
  const auto [ours_distance, geodesic] = quorvel::bench::MedianRates(
      distances, rounds,
      [&] {
        for (const auto& [a, b] : pairs) sink += quorvel::common::DistanciaPontosGPS(a.Lng, a.Lat, b.Lng, b.Lat);
      },
      [&] {
        for (const auto& [a, b] : pairs) {
          double s12 = 0;
          wgs84.Inverse(a.Lat, a.Lng, b.Lat, b.Lng, s12);
          sink += s12;
        }
      });

  // A star-shaped sector around São Paulo, about 40 km across, probed around its box.
  std::vector<GLatLng> ring(polygon_points);
  for (std::size_t k = 0; k < polygon_points; ++k) {
    const double angle = 2 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(polygon_points);
    const double radius = k % 2 == 0 ? 0.2 : 0.12;
    ring[k].Lat = -23.55 + radius * std::sin(angle);
    ring[k].Lng = -46.63 + radius * std::cos(angle);
  }
  const quorvel::common::GPolygon polygon(ring, "SETOR");
  const PlainPolygon plain(ring);
  std::uniform_real_distribution<double> probe_lat(-23.8, -23.3), probe_lng(-46.88, -46.38);
  std::vector<GLatLng> probes(tests);
  for (GLatLng& p : probes) {
    p.Lat = probe_lat(random);
    p.Lng = probe_lng(random);
  }
  for (const GLatLng& p : probes) {
    if (polygon.Contem(p) != plain.Inside(p)) {
      fmt::print(stderr, "bench geometry: the two tests disagree at {} {}\n", p.Lat, p.Lng);
      return 1;
    }
  }
  std::size_t inside = 0;
  const auto [contem, crossing] = quorvel::bench::MedianRates(
      tests, rounds, [&] { for (const GLatLng& p : probes) inside += polygon.Contem(p) ? 1 : 0; },
      [&] { for (const GLatLng& p : probes) inside += plain.Inside(p) ? 1 : 0; });

  fmt::print("checksum {:.3f} {}\n", sink, inside);  // keeps the work from being optimised away
  quorvel::bench::Report("geometry_distance", "ops/s", ours_distance, geodesic);
  const auto& [a, b] = pairs[largest_at];
  fmt::print("bench geometry_distance_difference: {:.6f} m largest over {} pairs ({:.5f} {:.5f} to {:.5f} {:.5f})\n",
             largest, distances, a.Lat, a.Lng, b.Lat, b.Lng);
  quorvel::bench::Report("geometry_polygon", "ops/s", contem, crossing);
  return 0;
}
