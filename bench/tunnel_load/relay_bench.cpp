#include "bench/tunnel_load/relay_bench.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "bench/tunnel_load/arrival_recorder.h"
#include "common/log/quorvel_logger.h"
#include "platform/stomp/stomp_client.h"
#include "testing/devices/device_load.h"
#include "testing/devices/device_simulator.h"
#include "tunnel/broker/broker_side.h"
#include "tunnel/connection_registry.h"
#include "tunnel/device_log_files.h"
#include "tunnel/tunnel_context.h"
#include "tunnel/tunnel_server.h"

namespace quorvel::tunnel::bench {
namespace {

namespace fs = std::filesystem;
using platform::Milliseconds;

constexpr int kAvlOrigin = 0;  // device messages of origin 0 go to the AVL servers' topic
constexpr std::size_t kSenderThreads = 4;
constexpr std::size_t kLoginThreads = 64;

platform::Clock& clock() { return platform::RealClock(); }

// The tunnel's device server with its broker side on the broker, in this process. Its own request
// topic keeps it apart from a tunnel already running on the same broker.
class RelayTunnel {
 public:
  RelayTunnel(const RelayBenchOptions& options, const fs::path& folder)
      : main_log_(clock()),
        broker_(clock(), logs_, main_log_, BrokerOptions(options, folder)),
        device_logs_(folder / "Logs", clock(), logs_),
        context_(logs_, broker_.Relay(), device_logs_, clock(), Settings()),
        server_(context_) {
    main_log_.SetDiretorio((folder / "Logs").string());
    broker_.Attach(context_.registry);
    server_.Start("127.0.0.1", 0);
  }
  ~RelayTunnel() {
    server_.Stop();
    broker_.Stop();
  }
  bool StartBroker() {
    for (int i = 0; i < 30; ++i) {
      if (broker_.ActivateBroker()) return true;
      clock().SleepFor(Milliseconds{1000});
    }
    return false;
  }
  uint16_t Port() const { return server_.Port(); }

 private:
  static BrokerSideOptions BrokerOptions(const RelayBenchOptions& options, const fs::path& folder) {
    BrokerSideOptions o;
    o.Identificador = "TunelBench" + std::to_string(::getpid());
    o.Topico = o.Identificador;
    o.IP = options.broker_host;
    o.Porta = options.broker_port;
    o.NivelLog = common::TLogLevel::stError;
    o.logs_folder = "Logs";  // beside the bench program
    o.buffer_folder = folder / "buffer";
    return o;
  }
  static TunnelSettings Settings() {
    TunnelSettings settings;
    settings.MaximoConexoes = 10'000'000;
    return settings;
  }

  NullTunnelLogs logs_;
  common::TQuorvelLogger main_log_;
  BrokerSide broker_;
  DeviceLogFiles device_logs_;
  TunnelContext context_;
  TunnelServer server_;
};

struct Schedule {
  std::size_t devices;
  std::size_t rounds;
  Milliseconds period;
  // Message `round` of device `device` is due at this offset from the start: each round spreads
  // the devices evenly over the period.
  Milliseconds Due(std::size_t round, std::size_t device) const {
    return Milliseconds{static_cast<long long>(round) * period.count() +
                        static_cast<long long>(device) * period.count() /
                            static_cast<long long>(devices)};
  }
  std::size_t Total() const { return devices * rounds; }
};

void SleepUntil(platform::SteadyTime start, Milliseconds offset) {
  const auto wait = std::chrono::duration_cast<Milliseconds>(start + offset - clock().SteadyNow());
  if (wait.count() > 0) clock().SleepFor(wait);
}

struct Run {
  Arrivals arrivals;
  int64_t first_send_ns = 0;
  std::size_t sent = 0;
  double Rate() const {
    const double seconds = static_cast<double>(arrivals.last_arrival_ns - first_send_ns) / 1e9;
    return seconds > 0 ? static_cast<double>(arrivals.latencies_ns.size()) / seconds : 0;
  }
  double P99Ms() const { return Percentile(arrivals.latencies_ns, 0.99) / 1e6; }
};

Milliseconds Drain(const Schedule& schedule) {
  return schedule.period * 2 + Milliseconds{10'000};
}

Run RelayRun(const RelayBenchOptions& options, const Schedule& schedule, const fs::path& folder) {
  Run run;
  RelayTunnel tunnel(options, folder);
  if (!tunnel.StartBroker()) {
    std::cerr << "the tunnel's broker side did not start\n";
    return run;
  }
  const std::string marker = "[bR" + std::to_string(::getpid()) + ":";
  ArrivalRecorder recorder(options.broker_host, options.broker_port,
                           TopicoPorPeriferico(kAvlOrigin), marker, clock());
  // A login takes a few round trips: many go on at once.
  std::vector<std::unique_ptr<testing::DeviceSimulator>> devices(schedule.devices);
  std::atomic<std::size_t> refused{0};
  {
    std::vector<std::jthread> logins;
    for (std::size_t t = 0; t < kLoginThreads; ++t)
      logins.emplace_back([&, t] {
        for (std::size_t i = t; i < schedule.devices; i += kLoginThreads) {
          devices[i] = std::make_unique<testing::DeviceSimulator>();
          if (!devices[i]->Connect("127.0.0.1", tunnel.Port()) ||
              !devices[i]->LogIn(testing::DeviceLoad::Serial("R", i)))
            ++refused;
        }
      });
  }
  if (refused > 0) {
    std::cerr << refused << " devices could not log in\n";
    return run;
  }
  std::atomic<std::size_t> sent{0};
  const auto start = clock().SteadyNow();
  run.first_send_ns = SteadyNanoseconds(clock());
  {
    std::vector<std::jthread> senders;
    for (std::size_t t = 0; t < kSenderThreads; ++t)
      senders.emplace_back([&, t] {
        for (std::size_t round = 0; round < schedule.rounds; ++round)
          for (std::size_t i = t; i < schedule.devices; i += kSenderThreads) {
            SleepUntil(start, schedule.Due(round, i));
            const auto text = TimedText(marker, round * schedule.devices + i, clock());
            if (devices[i]->SendFrame(kAvlOrigin, 1, text)) ++sent;
          }
      });
  }
  run.sent = sent.load();
  run.arrivals = recorder.WaitFor(run.sent, Drain(schedule));
  return run;
}

Run RawRun(const RelayBenchOptions& options, const Schedule& schedule, std::size_t body_size) {
  Run run;
  const std::string topic = "RelayBench" + std::to_string(::getpid());
  const std::string marker = "[bP" + std::to_string(::getpid()) + ":";
  ArrivalRecorder recorder(options.broker_host, options.broker_port, topic, marker, clock());
  platform::StompConnectOptions connect;
  connect.host = options.broker_host;
  connect.port = options.broker_port;
  platform::StompClient producer(connect, clock());
  const auto start = clock().SteadyNow();
  run.first_send_ns = SteadyNanoseconds(clock());
  for (std::size_t round = 0; round < schedule.rounds; ++round)
    for (std::size_t i = 0; i < schedule.devices; ++i) {
      SleepUntil(start, schedule.Due(round, i));
      std::string body = TimedText(marker, round * schedule.devices + i, clock());
      if (body.size() < body_size) body.append(body_size - body.size(), 'x');
      producer.Send("/topic/quorvel." + topic, body, {{"Funcao", "Processar"}});
      ++run.sent;
    }
  run.arrivals = recorder.WaitFor(run.sent, Drain(schedule));
  producer.Disconnect();
  return run;
}

}  // namespace

int RunRelayBench(const RelayBenchOptions& options) {
  if (options.devices == 0 || options.period_seconds <= 0 || options.duration_seconds <= 0) {
    std::cerr << "devices, period and duration must be above zero\n";
    return 2;
  }
  const Schedule schedule{
      options.devices,
      std::max<std::size_t>(1, static_cast<std::size_t>(
                                   std::llround(options.duration_seconds / options.period_seconds))),
      Milliseconds{std::max<long long>(1, std::llround(options.period_seconds * 1000))}};
  const fs::path folder =
      fs::temp_directory_path() / ("bench_tunnel_relay_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  Run relay, raw;
  try {
    relay = RelayRun(options, schedule, folder);
    // The same messages without the tunnel: count, schedule and STOMP body size of the relay's.
    raw = RawRun(options, schedule, relay.arrivals.body_size);
  } catch (const std::exception& e) {
    std::cerr << "relay bench failed: " << e.what() << "\n";
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 1;
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);

  const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("bench tunnel_relay_rate: %.1f messages/s vs baseline %.1f messages/s: ratio %.3f\n",
              relay.Rate(), raw.Rate(), ratio(relay.Rate(), raw.Rate()));
  std::printf("bench tunnel_relay_p99: %.2f ms vs baseline %.2f ms: ratio %.3f\n", relay.P99Ms(),
              raw.P99Ms(), ratio(relay.P99Ms(), raw.P99Ms()));
  const std::size_t expected = schedule.Total();
  if (relay.arrivals.latencies_ns.size() != expected || raw.arrivals.latencies_ns.size() != expected) {
    std::fprintf(stderr, "messages arrived: relay %zu of %zu, baseline %zu of %zu\n",
                 relay.arrivals.latencies_ns.size(), expected, raw.arrivals.latencies_ns.size(),
                 expected);
    return 1;
  }
  return 0;
}

}  // namespace quorvel::tunnel::bench
