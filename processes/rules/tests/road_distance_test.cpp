// Road distance: the answer's parsing, the estimate bands, and the HTTP client against a local
// stub that answers, fails, hangs or is not there.
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/geo/distancia_gps.h"
#include "processes/rules/road_distance.h"
#include "testing/fake_clock.h"

namespace quorvel::processes {
namespace {

// Kilometres are scaled by 1000 and either a comma or a point separates decimals, so "12,3 km" is
// 12300. An answer that cannot be read must give no value at all, not zero, because a caller could
// take zero for a real distance.
TEST(RoadDistanceParseTest, AnswersAndTheirMetres) {
  struct Case {
    const char* answer;
    std::optional<double> metres;
  };
  const Case cases[] = {
      {R"(x={distance:"12,3 km",time:"9 min"})", 12300},
      {R"(distance:"850 m")", 850},
      {R"(distance:"1.5 km")", 1500},
      {R"(no key here)", std::nullopt},
      {R"(distance: "12,3 km")", std::nullopt},  // the quote must follow at once
      {R"(distance:"abc km")", std::nullopt},
      {R"(distance:"12,3km")", std::nullopt},  // no blank within the 20 characters
      {R"(distance:"")", std::nullopt},
      {R"(distance:"nan m")", std::nullopt},
      {R"(distance:"inf km")", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    const std::optional<double> got = ParseRoadDistance(c.answer);
    // A fatal assertion, so a missing value stops the test before either optional is dereferenced.
    ASSERT_EQ(got.has_value(), c.metres.has_value());
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.metres);
    }
  }
}

// The factor drops as the straight distance grows: 2 below 1000 m, 1.8 from 1000, 1.6 from 2000
// and 1.4 from 3000. Each lower bound belongs to the new band, which is why 999 gives 1998 but
// 1000 gives 1800.
TEST(RoadDistanceParseTest, EstimateBands) {
  struct Case {
    double straight, estimate;
  };
  const Case cases[] = {{800, 1600},  {999, 1998},  {1000, 1800}, {1500, 2700},
                        {2000, 3200}, {2500, 4000}, {3000, 4200}, {5000, 7000}};
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(EstimateFromStraight(c.straight), c.estimate);
}

// A loopback stub whose answer each test sets; "hang" holds the request until the test ends.
class MapStub {
 public:
  MapStub() {
    server_.Get("/maps", [this](const httplib::Request& req, httplib::Response& res) {
      // The lock covers the recorded paths and the chosen answer, which the test thread also
      // touches.
      std::unique_lock lock(mutex_);
      paths_.push_back(req.path + "?" + QueryOf(req));
      if (mode_ == "hang") {
        // Waiting releases the mutex, so the test can still call Answer or Paths while a request
        // hangs. The predicate covers spurious wake-ups and a release that came before the wait.
        released_.wait(lock, [this] { return release_; });
        return;
      }
      if (mode_ == "500") {
        res.status = 500;
        return;
      }
      res.set_content(body_, "text/javascript");
    });
    // Binding before the thread starts makes the port known by the time the constructor returns,
    // so Url is usable at once.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // Held requests are released before the server stops; otherwise a handler still waiting could
  // keep the join from ever finishing. The inner scope drops the mutex first, because a woken
  // handler must take it again to return.
  ~MapStub() {
    {
      std::lock_guard lock(mutex_);
      release_ = true;
    }
    released_.notify_all();
    server_.stop();
    thread_.join();
  }

  // Mode and body change under one lock, so a request never sees the mode of one case with the
  // body of another.
  void Answer(std::string mode, std::string body = {}) {
    std::lock_guard lock(mutex_);
    mode_ = std::move(mode);
    body_ = std::move(body);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Paths() {
    std::lock_guard lock(mutex_);
    return paths_;
  }

 private:
  // Rebuilds the query in a fixed order from the parsed parameters, so the comparison sees decoded
  // values. A missing parameter shows up as a key with nothing after the equals sign.
  static std::string QueryOf(const httplib::Request& req) {
    std::string q;
    for (const char* key : {"f", "hl", "saddr", "daddr", "output"}) {
      if (!q.empty()) q += "&";
      q += std::string(key) + "=" + req.get_param_value(key);
    }
    return q;
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool release_ = false;
  std::string mode_ = "body";
  std::string body_;
  std::vector<std::string> paths_;
};

TEST(HttpRoadDistanceTest, AnswersFailuresAndTimeOuts) {
  MapStub stub;
  common::TQuorvelLogger log;
  log.SetDiretorio("Logs");
  GLatLng origin, destination;
  origin.Lat = -23.5;
  origin.Lng = -46.6;
  destination.Lat = -23.51;
  destination.Lng = -46.61;
  const double estimate = CalcularDistanciaEspacial(origin, destination);
  // The points lie about 1.5 km apart, so the 1.8 band gives roughly 2.7 km. That cannot be
  // confused with the 850 or 12300 metres of the readable answers, so each case shows which source
  // was used.
  ASSERT_GT(estimate, 2000);

  RoadDistanceSettings settings;
  settings.base_url = stub.Url();
  settings.connect_timeout = std::chrono::milliseconds(500);
  // Bounds the "hang" case, where the stub holds the request until it is destroyed.
  settings.total_timeout = std::chrono::milliseconds(300);
  HttpRoadDistance road(settings, log);
  struct Case {
    const char* mode;
    const char* body;
    double metres;
  };
  const Case cases[] = {
      {"body", R"(route={distance:"12,3 km"})", 12300},
      {"body", R"(route={distance:"850 m"})", 850},
      {"body", "<html>garbage</html>", estimate},
      {"body", R"(distance:"x,y km")", estimate},
      {"500", "", estimate},
      {"hang", "", estimate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.body);
    stub.Answer(c.mode, c.body);
    EXPECT_DOUBLE_EQ(road.CalcularDistancia(origin, destination), c.metres);
  }
  const std::vector<std::string> paths = stub.Paths();
  ASSERT_FALSE(paths.empty());
  // Coordinates are written with six decimals and a point, latitude before longitude.
  EXPECT_EQ(paths.front(),
            "/maps?f=d&hl=pt-BR&saddr=-23.500000,-46.600000&daddr=-23.510000,-46.610000&output=js");
  EXPECT_EQ(DirectionsPath(origin, destination),
            "/maps?f=d&hl=pt-BR&saddr=-23.500000,-46.600000&daddr=-23.510000,-46.610000&output=js");
}

TEST(HttpRoadDistanceTest, ClosedPortAndNoServiceGiveTheEstimate) {
  common::TQuorvelLogger log;
  log.SetDiretorio("Logs");
  GLatLng origin, destination;
  origin.Lat = -23.5;
  origin.Lng = -46.6;
  destination.Lat = -23.5;
  destination.Lng = -46.605;
  const double estimate = CalcularDistanciaEspacial(origin, destination);
  // Here the points are only about 510 m apart, which falls in the doubling band and gives an
  // estimate near 1020 m.
  EXPECT_DOUBLE_EQ(estimate, EstimateFromStraight(common::DistanciaLatLng(origin, destination)));

  // Binding a probe lets the system pick a free port, which avoids a fixed number that something
  // else might be using.
  int closed_port = 0;
  {
    httplib::Server probe;
    closed_port = probe.bind_to_any_port("127.0.0.1");
  }  // released again: nothing listens there now
  RoadDistanceSettings settings;
  settings.base_url = "http://127.0.0.1:" + std::to_string(closed_port);
  settings.total_timeout = std::chrono::milliseconds(500);
  HttpRoadDistance closed(settings, log);
  EXPECT_DOUBLE_EQ(closed.CalcularDistancia(origin, destination), estimate);

  // Default settings, with no URL given, must lead to the same estimate as a port that refuses the
  // connection.
  HttpRoadDistance none(RoadDistanceSettings{}, log);
  EXPECT_DOUBLE_EQ(none.CalcularDistancia(origin, destination), estimate);
}

}  // namespace
}  // namespace quorvel::processes

namespace quorvel::processes {
namespace {

// A road service that answers only when the test lets it.
class GatedRoad final : public RoadDistance {
 public:
  // The call is counted before it waits, so Calls includes requests still held at the gate. Once
  // opened, the gate stays open and later calls return 4321 at once.
  double CalcularDistancia(const GLatLng&, const GLatLng&) override {
    std::unique_lock lock(mutex_);
    ++calls_;
    entered_.notify_all();
    open_.wait(lock, [this] { return open_gate_; });
    return 4321;
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_gate_ = true;
    open_.notify_all();
  }
  int Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable open_, entered_;
  bool open_gate_ = false;
  int calls_ = 0;
};

TEST(BoundedRoadDistanceTest, CallerWaitsAtMostTheBudgetAndNeverBehindAHungRequest) {
  testing::FakeClock clock;
  common::TQuorvelLogger log(clock);
  log.SetDiretorio("Logs");
  GatedRoad gated;
  GLatLng origin, destination;
  origin.Lat = -23.5;
  origin.Lng = -46.6;
  destination.Lat = -23.5;
  destination.Lng = -46.61;
  const double estimate = CalcularDistanciaEspacial(origin, destination);
  {
    // The inner scope destroys the bounded wrapper before the road and clock it was given.
    BoundedRoadDistance bounded(gated, clock, std::chrono::milliseconds(2000), log);
    double first = 0;
    std::thread caller([&] { first = bounded.CalcularDistancia(origin, destination); });
    // The caller must already be waiting on the fake clock before time moves. Advancing earlier
    // could let it start its budget from the new time and wait for an advance that never comes.
    ASSERT_TRUE(clock.AwaitWaiters(1));
    // One millisecond past the 2000 ms budget, so the wait expires without any real delay.
    clock.Advance(std::chrono::milliseconds(2001));
    caller.join();
    EXPECT_DOUBLE_EQ(first, estimate);
    // The service still hangs: the next caller does not wait at all.
    EXPECT_DOUBLE_EQ(bounded.CalcularDistancia(origin, destination), estimate);
    // This deadline uses real time because the request runs on a real thread, which may not have
    // reached the road yet. Five seconds only limits how long a broken run can spin.
    const auto entered = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (gated.Calls() == 0 && std::chrono::steady_clock::now() < entered)
      std::this_thread::yield();
    EXPECT_EQ(gated.Calls(), 1);  // one request in flight, nothing queued behind it
    gated.Open();
    // Once the hung request ended, answers come from the service again.
    double answer = 0;
    // Opening the gate does not finish the held request instantly, so early calls may still return
    // the estimate. The loop asks again until 4321 appears, a value well away from the estimate of
    // roughly 1.8 km for these points.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (answer != 4321 && std::chrono::steady_clock::now() < deadline) {
      answer = bounded.CalcularDistancia(origin, destination);
      std::this_thread::yield();
    }
    EXPECT_DOUBLE_EQ(answer, 4321);
  }
}

}  // namespace
}  // namespace quorvel::processes
