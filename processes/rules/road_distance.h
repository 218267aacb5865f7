#pragma once
// The road distance between two points from the outside web map service, and the estimate that
// replaces it whenever the service fails, is slow or answers without a distance.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/geo/g_lat_lng.h"
#include "common/log/quorvel_logger.h"
#include "platform/clock/clock.h"

namespace quorvel::processes {

using common::GLatLng;

// The straight-line distance in metres stretched by the band it falls in (x2, x1.8, x1.6, x1.4).
double EstimateFromStraight(double metros);
double CalcularDistanciaEspacial(const GLatLng& origem, const GLatLng& destino);

// The metres in a map answer: the number after `distance:"` up to the first blank, "," read as
// ".", times 1000 when "km" is within the 20 characters after the key. Empty when the key is
// missing or the number does not parse.
std::optional<double> ParseRoadDistance(std::string_view answer);

// "/maps?f=d&hl=pt-BR&saddr=<lat,lng>&daddr=<lat,lng>&output=js"
std::string DirectionsPath(const GLatLng& origem, const GLatLng& destino);

class RoadDistance {
 public:
  virtual ~RoadDistance() = default;
  // Metres; never raises.
  virtual double CalcularDistancia(const GLatLng& origem, const GLatLng& destino) = 0;
};

struct RoadDistanceSettings {
  std::string base_url;  // "http://host:port"; empty: always the estimate
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds total_timeout{10000};
};

// Over HTTP with libcurl, one connection kept for reuse. A request never takes longer than the
// total time-out; a failure of any kind gives the estimate.
class HttpRoadDistance final : public RoadDistance {
 public:
  HttpRoadDistance(RoadDistanceSettings settings, common::TQuorvelLogger& log);
  ~HttpRoadDistance() override;
  HttpRoadDistance(const HttpRoadDistance&) = delete;
  HttpRoadDistance& operator=(const HttpRoadDistance&) = delete;

  double CalcularDistancia(const GLatLng& origem, const GLatLng& destino) override;

 private:
  // The answer's body, or empty with the failure's text in `error`.
  std::optional<std::string> Get(const std::string& path, std::string& error);

  RoadDistanceSettings settings_;
  common::TQuorvelLogger& log_;
  std::mutex mutex_;
  void* curl_ = nullptr;
};

// Keeps the road distance off the caller's critical path: the request runs on a thread of its
// own, the caller waits at most `budget` on the clock and otherwise takes the estimate; while an
// earlier request is still running (a hung service), callers take the estimate at once instead of
// queueing behind it.
class BoundedRoadDistance final : public RoadDistance {
 public:
  BoundedRoadDistance(RoadDistance& inner, platform::Clock& clock, platform::Milliseconds budget,
                      common::TQuorvelLogger& log);
  // Waits for a request in flight to end (the inner client's own time-out bounds it).
  ~BoundedRoadDistance() override;
  BoundedRoadDistance(const BoundedRoadDistance&) = delete;
  BoundedRoadDistance& operator=(const BoundedRoadDistance&) = delete;

  double CalcularDistancia(const GLatLng& origem, const GLatLng& destino) override;

 private:
  void Loop(std::stop_token stop);

  RoadDistance& inner_;
  platform::Clock& clock_;
  platform::Milliseconds budget_;
  common::TQuorvelLogger& log_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool busy_ = false;
  bool has_job_ = false;
  GLatLng origem_, destino_;
  uint64_t job_id_ = 0;
  uint64_t done_id_ = 0;
  double result_ = 0;
  std::jthread worker_;  // last: starts after the members it uses
};

}  // namespace quorvel::processes
