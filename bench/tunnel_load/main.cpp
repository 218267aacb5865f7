// bench_tunnel_load [--devices N] [--full] [--sources K] [--loops L]
// bench_tunnel_load --relay [--devices N[,N...]] [--rates R[,R...]] [--step S] [--p99-ms B]
//                           [--overload S] [--settings fresh|off|both] [--dead-replica]
// Opens N simulated devices (from K loopback source addresses) against the tunnel's device
// server: each logs in, accepts its answer and pings. Then the same devices connect to a
// minimal Asio server that only holds its connections; at fresh-install settings (device logs
// on) and with logging off, each beside a minimal server's run of its own. Each server runs in a process of its own
// and the devices in another, so each server's resident memory is its own. --full asks for 100,000
// devices (it needs an open file limit above 100,000 for each process).
// --relay: the relay ceiling for 2,000 and 19,000 devices (or the counts given), whose tunnel's
// broker side runs on the broker of QV_STOMP_HOST/QV_STOMP_PORT (default 127.0.0.1:61613), at
// fresh-install settings and with logging off; see relay_bench.h.
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/tunnel_load/relay_bench.h"
#include "testing/devices/device_load.h"
#include "common/log/quorvel_logger.h"
#include "platform/process/program_path.h"
#include "tunnel/device_log_files.h"
#include "tunnel/quorvel_tunnel_logs.h"
#include "tunnel/tunnel_context.h"
#include "tunnel/tunnel_server.h"

namespace {

using namespace quorvel;
using Clock = std::chrono::steady_clock;

struct Options {
  std::size_t devices = 1000;
  unsigned sources = 4;
  unsigned loops = 0;
};

long ResidentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// Raises the open-file limit to `wanted` (the hard limit too, where the process may), or as far
// as the hard limit allows; returns the limit in force.
std::size_t RaiseFileLimit(std::size_t wanted) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < wanted) {
    rlimit raised{wanted, wanted};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return wanted;
  }
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, std::max<rlim_t>(limit.rlim_cur, wanted));
  setrlimit(RLIMIT_NOFILE, &limit);
  getrlimit(RLIMIT_NOFILE, &limit);
  return static_cast<std::size_t>(limit.rlim_cur);
}

class CountingSink final : public tunnel::DeviceMessageSink {
 public:
  bool EnviarServidor(tunnel::TMensagemTunel) override {
    ++count;
    return true;
  }
  std::atomic<std::size_t> count{0};
};

// The server side of one run: started before the devices, measured once they are all in.
class ServerUnderTest {
 public:
  virtual ~ServerUnderTest() = default;
  virtual uint16_t Port() const = 0;
  virtual std::size_t Held() const = 0;
};

// The tunnel's device server, at fresh-install settings (main log at stDebug in the logs folder
// under the program's folder, each device's traffic and procedure logs, the device log files) or
// with logging off.
class TunnelUnderTest final : public ServerUnderTest {
 public:
  TunnelUnderTest(unsigned loops, bool fresh_install, const std::filesystem::path& folder)
      : logs_(fresh_install ? static_cast<std::unique_ptr<tunnel::TunnelLogs>>(
                                  std::make_unique<tunnel::QuorvelTunnelLogs>(main_log_,
                                                                              platform::RealClock()))
                            : std::make_unique<tunnel::NullTunnelLogs>()),
        device_logs_(folder / "Logs", platform::RealClock(), *logs_),
        context_(*logs_, sink_, device_logs_, platform::RealClock(), Settings()),
        server_(context_, loops) {
    // As the program sets its main log; a new install writes [Log] Level=stDebug.
    main_log_.SetPrefixo("log_");
    main_log_.SetDiretorio("Logs");
    main_log_.SetMaximoDias(60);
    main_log_.SetMultiThread(true);
    main_log_.SetLogLevel(fresh_install ? common::TLogLevel::stDebug : common::TLogLevel::stError);
    server_.Start("127.0.0.1", 0);
  }
  uint16_t Port() const override { return server_.Port(); }
  std::size_t Held() const override { return context_.registry.Count(); }

 private:
  static tunnel::TunnelSettings Settings() {
    tunnel::TunnelSettings settings;
    settings.MaximoConexoes = 10'000'000;
    return settings;
  }
  common::TQuorvelLogger main_log_{platform::RealClock()};
  std::unique_ptr<tunnel::TunnelLogs> logs_;
  CountingSink sink_;
  tunnel::DeviceLogFiles device_logs_;
  tunnel::TunnelContext context_;
  tunnel::TunnelServer server_;
};

// Accepts and keeps each connection with one pending read, nothing more.
class MinimalServer final : public ServerUnderTest {
 public:
  explicit MinimalServer(unsigned loops) {
    if (loops == 0) loops = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < loops; ++i) loops_.push_back(std::make_unique<Loop>());
    acceptor_.emplace(loops_[0]->io,
                      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_->listen(asio::socket_base::max_listen_connections);
    Accept();
    for (auto& loop : loops_) loop->thread = std::jthread([&io = loop->io] { io.run(); });
  }
  ~MinimalServer() override {
    for (auto& loop : loops_) {
      loop->guard.reset();
      loop->io.stop();
    }
  }
  uint16_t Port() const override { return acceptor_->local_endpoint().port(); }
  std::size_t Held() const override { return held_.load(); }

 private:
  struct Loop {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::jthread thread;
  };
  struct HeldSocket {
    explicit HeldSocket(asio::ip::tcp::socket s) : socket(std::move(s)) {}
    asio::ip::tcp::socket socket;
    char byte = 0;
  };
  void Accept() {
    auto& io = loops_[next_++ % loops_.size()]->io;
    acceptor_->async_accept(io, [this](const asio::error_code& ec, asio::ip::tcp::socket socket) {
      if (ec) return;
      auto held = std::make_shared<HeldSocket>(std::move(socket));
      ++held_;
      Read(held);
      Accept();
    });
  }
  void Read(const std::shared_ptr<HeldSocket>& held) {
    held->socket.async_read_some(asio::buffer(&held->byte, 1),
                                 [this, held](const asio::error_code& ec, std::size_t) {
                                   if (ec) {
                                     --held_;
                                     return;
                                   }
                                   Read(held);
                                 });
  }
  std::vector<std::unique_ptr<Loop>> loops_;
  std::optional<asio::ip::tcp::acceptor> acceptor_;
  std::size_t next_ = 0;
  std::atomic<std::size_t> held_{0};
};

struct Figures {
  std::size_t held = 0;
  double bytes_per_connection = 0;
  double accepted_per_second = 0;
  std::size_t failed = 0;
};

// Runs the devices in a child process against `server`; the child keeps its devices until the
// parent has measured.
unsigned g_invocation = 1;  // set from the bench's process id

// `run` picks the devices' source addresses: each run (and each invocation, by its process id)
// connects from addresses of its own, so no socket left in TIME_WAIT by an earlier run takes a
// source port it needs and the accept rate is that of a clean socket state.
Figures Measure(ServerUnderTest& server, const Options& options, bool login, unsigned run) {
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long before_kb = ResidentKb();
  int to_parent[2], to_child[2];
  if (pipe(to_parent) != 0 || pipe(to_child) != 0) return {};
  const auto started = Clock::now();
  const pid_t child = fork();
  if (child == 0) {
    testing::DeviceLoadOptions load;
    load.port = server.Port();
    load.devices = options.devices;
    load.login = login;
    load.connects_in_flight = 4096;
    load.sources.clear();
    for (unsigned i = 0; i < options.sources; ++i)
      load.sources.push_back("127." + std::to_string(g_invocation) + "." + std::to_string(run) +
                             "." + std::to_string(2 + i));
    testing::DeviceLoad devices(load);
    devices.Start();
    devices.WaitSettled(std::chrono::minutes(10));
    if (login) {
      devices.PingAll();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    const std::size_t failed = devices.Failed();
    [[maybe_unused]] auto w = write(to_parent[1], &failed, sizeof failed);
    char go;
    [[maybe_unused]] auto r = read(to_child[0], &go, 1);
    devices.Stop();
    _exit(0);
  }
  Figures figures;
  // The accept rate ends when the server has accepted every device, not when the devices have
  // logged in: the tunnel's devices log in, the minimal server's do not.
  std::optional<Clock::time_point> all_accepted;
  pollfd child_done{to_parent[0], POLLIN, 0};
  while (!all_accepted) {
    if (server.Held() >= options.devices) all_accepted = Clock::now();
    else if (::poll(&child_done, 1, 1) > 0) break;  // some devices failed
  }
  [[maybe_unused]] auto r = read(to_parent[0], &figures.failed, sizeof figures.failed);
  const std::size_t expected = options.devices - figures.failed;
  while (!all_accepted && server.Held() < expected &&
         Clock::now() - started < std::chrono::seconds(30))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const double seconds =
      std::chrono::duration<double>(all_accepted.value_or(Clock::now()) - started).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  figures.held = server.Held();
  const long after_kb = ResidentKb();
  figures.bytes_per_connection = figures.held ? (after_kb - before_kb) * 1024.0 / figures.held : 0;
  figures.accepted_per_second = seconds > 0 ? figures.held / seconds : 0;
  [[maybe_unused]] auto w = write(to_child[1], "x", 1);
  int status = 0;
  waitpid(child, &status, 0);
  return figures;
}

// Runs one measure in a process of its own, so memory freed by an earlier measure cannot be
// reused by a later one.
template <typename Run>
Figures Isolated(Run run) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    const Figures figures = run();
    [[maybe_unused]] auto w = write(fds[1], &figures, sizeof figures);
    _exit(0);
  }
  Figures figures;
  if (read(fds[0], &figures, sizeof figures) != static_cast<ssize_t>(sizeof figures)) figures = {};
  int status = 0;
  waitpid(child, &status, 0);
  close(fds[0]);
  close(fds[1]);
  return figures;
}

}  // namespace

std::vector<double> NumberList(const std::string& text) {
  std::vector<double> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t comma = text.find(',', at);
    out.push_back(std::stod(text.substr(at, comma - at)));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

int RelayMain(int argc, char** argv) {
  tunnel::bench::RelayBenchOptions options;
  if (const char* host = std::getenv("QV_STOMP_HOST"); host && *host) options.broker_host = host;
  if (const char* port = std::getenv("QV_STOMP_PORT"); port && *port)
    options.broker_port = std::stoi(port);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--relay") {
      continue;
    } else if (arg == "--devices" && has_value) {
      options.devices.clear();
      for (double d : NumberList(argv[++i])) options.devices.push_back(static_cast<std::size_t>(d));
    } else if (arg == "--rates" && has_value) {
      options.rates = NumberList(argv[++i]);
    } else if (arg == "--step" && has_value) {
      options.step_seconds = std::stod(argv[++i]);
    } else if (arg == "--p99-ms" && has_value) {
      options.p99_bound_ms = std::stod(argv[++i]);
    } else if (arg == "--overload" && has_value) {
      options.overload_seconds = std::stod(argv[++i]);
    } else if (arg == "--dead-replica") {
      options.dead_replica = true;
    } else if (arg == "--settings" && has_value) {
      const std::string which = argv[++i];
      options.fresh_install = which != "off";
      options.logging_off = which != "fresh";
    } else {
      std::cerr << "usage: bench_tunnel_load --relay [--devices N[,N...]] [--rates R[,R...]] "
                   "[--step S] [--p99-ms B] [--overload S] [--settings fresh|off|both] "
                   "[--dead-replica]\n";
      return 2;
    }
  }
  std::size_t most = 0;
  for (std::size_t d : options.devices) most = std::max(most, d);
  // The devices run in a process of their own: each process needs its devices' sockets.
  options.file_limit = RaiseFileLimit(most + 2048);
  tunnel::bench::StartDeviceProcess();
  return tunnel::bench::RunRelayBench(options);
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--relay") return RelayMain(argc, argv);
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--devices" && has_value)
      options.devices = std::stoul(argv[++i]);
    else if (arg == "--full")
      options.devices = 100'000;
    else if (arg == "--sources" && has_value)
      options.sources = static_cast<unsigned>(std::stoul(argv[++i]));
    else if (arg == "--loops" && has_value)
      options.loops = static_cast<unsigned>(std::stoul(argv[++i]));
    else {
      std::cerr << "usage: bench_tunnel_load [--devices N] [--full] [--sources K] [--loops L]\n";
      return 2;
    }
  }
  g_invocation = 1 + static_cast<unsigned>(::getpid() % 250);
  // Beside the devices: the log writer's 256 descriptors, the device log files and the rest.
  constexpr std::size_t kOtherFiles = 400;
  const std::size_t files = RaiseFileLimit(options.devices + kOtherFiles);
  if (options.devices + kOtherFiles > files) {
    std::cerr << "open file limit " << files << " holds " << files - kOtherFiles << " devices, not "
              << options.devices << "; raise the hard limit (ulimit -Hn) for the full size\n";
    options.devices = files - kOtherFiles;
  }
  // About 28,000 source ports per source address.
  options.sources =
      std::max<unsigned>(options.sources, static_cast<unsigned>(options.devices / 25'000 + 1));

  // Each settings in turn: the tunnel, then the minimal server beside it.
  const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  unsigned run = 0;
  for (const bool fresh_install : {true, false}) {
    const char* settings =
        fresh_install ? "fresh-install settings (stDebug, device logs on)" : "logging off";
    const unsigned tunnel_run = ++run;
    const Figures tunnel_figures = Isolated([&] {
      const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                           ("bench_tunnel_load_" + std::to_string(::getpid()));
      std::filesystem::remove_all(folder);
      std::filesystem::create_directories(folder);
      // The tunnel's logs go under the program's folder: the bench's folder stands for it.
      platform::SetProgramFileForTests(folder / "gastrow");
      Figures figures;
      {
        TunnelUnderTest tunnel(options.loops, fresh_install, folder);
        figures = Measure(tunnel, options, true, tunnel_run);
      }
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
      return figures;
    });
    const unsigned baseline_run = ++run;
    const Figures baseline = Isolated([&] {
      MinimalServer minimal(options.loops);
      return Measure(minimal, options, false, baseline_run);
    });
    std::printf(
        "bench tunnel_load_connections (%s): %zu connections vs baseline %zu connections: ratio "
        "%.3f\n",
        settings, tunnel_figures.held, baseline.held, ratio(tunnel_figures.held, baseline.held));
    std::printf(
        "bench tunnel_load_memory (%s): %.0f bytes/connection vs baseline %.0f bytes/connection: "
        "ratio %.3f\n",
        settings, tunnel_figures.bytes_per_connection, baseline.bytes_per_connection,
        ratio(tunnel_figures.bytes_per_connection, baseline.bytes_per_connection));
    std::printf(
        "bench tunnel_load_accept (%s): %.0f connections/s vs baseline %.0f connections/s: ratio "
        "%.3f\n",
        settings, tunnel_figures.accepted_per_second, baseline.accepted_per_second,
        ratio(tunnel_figures.accepted_per_second, baseline.accepted_per_second));
    std::fflush(stdout);
    if (tunnel_figures.failed || baseline.failed)
      std::fprintf(stderr, "devices that failed (%s): tunnel %zu, baseline %zu\n", settings,
                   tunnel_figures.failed, baseline.failed);
  }
  return 0;
}
