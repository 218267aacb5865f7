// Distance and point-in-polygon throughput of the geometry used by the process server's rules,
// against a plain haversine distance and a plain crossing test measured in the same run.
//   bench_geometry [--distances N] [--polygon-points N] [--tests N]
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "common/geo/distancia_gps.h"
#include "common/geo/g_polygon.h"

namespace {

using quorvel::common::GLatLng;
using Clock = std::chrono::steady_clock;

double Haversine(double lng1, double lat1, double lng2, double lat2) {
  constexpr double kRadius = 6371008.8;
  constexpr double kRad = std::numbers::pi / 180;
  const double dlat = (lat2 - lat1) * kRad;
  const double dlng = (lng2 - lng1) * kRad;
  const double h = std::sin(dlat / 2) * std::sin(dlat / 2) +
                   std::cos(lat1 * kRad) * std::cos(lat2 * kRad) * std::sin(dlng / 2) * std::sin(dlng / 2);
  return 2 * kRadius * std::asin(std::sqrt(h));
}

bool NaiveInside(const std::vector<GLatLng>& ring, const GLatLng& p) {
  bool inside = false;
  for (std::size_t j = 0, i = ring.size() - 1; j < ring.size(); i = j++) {
    const GLatLng& a = ring[j];
    const GLatLng& b = ring[i];
    if ((a.Lat > p.Lat) != (b.Lat > p.Lat) &&
        p.Lng < (b.Lng - a.Lng) * (p.Lat - a.Lat) / (b.Lat - a.Lat) + a.Lng)
      inside = !inside;
  }
  return inside;
}

template <typename Work>
double OpsPerSecond(std::size_t operations, Work work) {
  const auto start = Clock::now();
  work();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return seconds > 0 ? static_cast<double>(operations) / seconds : 0;
}

void Report(const char* name, double figure, double baseline) {
  fmt::print("bench {}: {:.0f} ops/s vs baseline {:.0f} ops/s: ratio {:.3f}\n", name, figure,
             baseline, baseline > 0 ? figure / baseline : 0);
}

std::size_t Option(int argc, char** argv, const std::string& name, std::size_t fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == name) return static_cast<std::size_t>(std::strtoull(argv[i + 1], nullptr, 10));
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t distances = Option(argc, argv, "--distances", 500'000);
  const std::size_t polygon_points = Option(argc, argv, "--polygon-points", 200);
  const std::size_t tests = Option(argc, argv, "--tests", 500'000);

  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> lat(-33.0, 5.0), lng(-73.0, -35.0);
  std::vector<GLatLng> points(distances + 1);
  for (GLatLng& p : points) {
    p.Lat = lat(random);
    p.Lng = lng(random);
  }

  double sink = 0;
  const double vincenty = OpsPerSecond(distances, [&] {
    for (std::size_t i = 0; i < distances; ++i)
      sink += quorvel::common::DistanciaPontosGPS(points[i].Lng, points[i].Lat, points[i + 1].Lng,
                                                  points[i + 1].Lat);
  });
  const double haversine = OpsPerSecond(distances, [&] {
    for (std::size_t i = 0; i < distances; ++i)
      sink += Haversine(points[i].Lng, points[i].Lat, points[i + 1].Lng, points[i + 1].Lat);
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
  std::uniform_real_distribution<double> probe_lat(-23.8, -23.3), probe_lng(-46.88, -46.38);
  std::vector<GLatLng> probes(tests);
  for (GLatLng& p : probes) {
    p.Lat = probe_lat(random);
    p.Lng = probe_lng(random);
  }
  std::size_t inside = 0;
  const double contem = OpsPerSecond(tests, [&] {
    for (const GLatLng& p : probes) inside += polygon.Contem(p) ? 1 : 0;
  });
  const double naive = OpsPerSecond(tests, [&] {
    for (const GLatLng& p : probes) inside += NaiveInside(ring, p) ? 1 : 0;
  });

  fmt::print("checksum {:.3f} {}\n", sink, inside);  // keeps the work from being optimised away
  Report("geometry_distance", vincenty, haversine);
  Report("geometry_polygon", contem, naive);
  return 0;
}
