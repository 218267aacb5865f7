#include "bench/tunnel_load/relay_bench.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "bench/tunnel_load/arrival_recorder.h"
#include "common/log/quorvel_logger.h"
#include "platform/process/program_path.h"
#include "platform/stomp/stomp_client.h"
#include "testing/devices/device_load.h"
#include "testing/devices/device_simulator.h"
#include "tunnel/broker/broker_side.h"
#include "tunnel/connection_registry.h"
#include "tunnel/device_log_files.h"
#include "tunnel/quorvel_tunnel_logs.h"
#include "tunnel/replication/replication.h"
#include "tunnel/tunnel_context.h"
#include "tunnel/tunnel_server.h"

namespace quorvel::tunnel::bench {
namespace {

namespace fs = std::filesystem;
using platform::Milliseconds;

constexpr int kAvlOrigin = 0;  // device messages of origin 0 go to the AVL servers' topic
constexpr std::size_t kSenderThreads = 8;
constexpr std::size_t kLoginThreads = 64;
// Open files beside the devices' sockets: broker connections, log files, the program's own.
constexpr std::size_t kFilesBesideDevices = 256;
// The log writer's descriptors when the device logs are on: it holds more only while the process
// has that many more to spare.
constexpr std::size_t kFilesOfDeviceLogs = 256;
constexpr Milliseconds kIdleDrain{15'000};

platform::Clock& clock() { return platform::RealClock(); }

// The relayed messages go to topics of this run, so that programs subscribed to the servers'
// topics on the same broker neither receive them nor slow their delivery.
std::string TopicSuffix() { return "Bench" + std::to_string(::getpid()); }

// ---------------------------------------------------------------------------------------------
// The devices, in a process of their own (so that the tunnel's and the devices' sockets each
// have the whole open-file limit), driven through two pipes.

struct Command {
  enum Kind : int { kLogIn, kSend, kClose, kExit } kind = kExit;
  uint16_t port = 0;
  std::size_t devices = 0;
  double rate = 0;
  double seconds = 0;
  char marker[48] = {};
};

struct Reply {
  std::size_t failed = 0;  // log in
  std::size_t sent = 0;    // send
  double seconds = 0;      // send: from the first due time to the last message written
};

int g_to_devices = -1;
int g_from_devices = -1;

bool WriteAll(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void SleepUntil(platform::SteadyTime at) {
  const auto wait = std::chrono::duration_cast<Milliseconds>(at - clock().SteadyNow());
  if (wait.count() > 0) clock().SleepFor(wait);
}

class DeviceProcess {
 public:
  Reply Handle(const Command& c) {
    Reply reply;
    switch (c.kind) {
      case Command::kLogIn:
        reply.failed = LogIn(c.port, c.devices);
        break;
      case Command::kSend:
        Send(c, reply);
        break;
      case Command::kClose:
        devices_.clear();
        break;
      case Command::kExit:
        break;
    }
    return reply;
  }

 private:
  std::size_t LogIn(uint16_t port, std::size_t count) {
    devices_.clear();
    devices_.resize(count);
    std::atomic<std::size_t> failed{0};
    std::vector<std::jthread> logins;
    for (std::size_t t = 0; t < kLoginThreads; ++t)
      logins.emplace_back([&, t] {
        for (std::size_t i = t; i < count; i += kLoginThreads) {
          devices_[i] = std::make_unique<testing::DeviceSimulator>();
          if (!devices_[i]->Connect("127.0.0.1", port) ||
              !devices_[i]->LogIn(testing::DeviceLoad::Serial("R", i), 0,
                                  testing::DeviceSimulator::Ms(60'000)))
            ++failed;
        }
      });
    logins.clear();
    return failed.load();
  }

  // Message k is due k / rate seconds after the start and goes from device k mod N. A device
  // whose socket is full (the tunnel is not reading) holds up its sender thread: the offered
  // load drops, which is what the reply's time shows.
  void Send(const Command& c, Reply& reply) {
    const std::size_t n = devices_.size();
    const auto total = static_cast<std::size_t>(std::llround(c.rate * c.seconds));
    const std::string marker = c.marker;
    std::atomic<std::size_t> sent{0};
    const auto start = clock().SteadyNow() + Milliseconds{20};
    {
      std::vector<std::jthread> senders;
      for (std::size_t t = 0; t < kSenderThreads; ++t)
        senders.emplace_back([&, t] {
          std::size_t mine = 0;
          for (std::size_t k = 0; k < total; ++k) {
            if ((k % n) % kSenderThreads != t) continue;
            SleepUntil(start + std::chrono::nanoseconds(
                                   static_cast<int64_t>(static_cast<double>(k) * 1e9 / c.rate)));
            if (devices_[k % n]->SendFrame(kAvlOrigin, 1, TimedText(marker, k, clock()))) ++mine;
          }
          sent += mine;
        });
    }
    reply.sent = sent.load();
    reply.seconds = std::chrono::duration<double>(clock().SteadyNow() - start).count();
  }

  std::vector<std::unique_ptr<testing::DeviceSimulator>> devices_;
};

Reply AskDevices(const Command& command) {
  Reply reply;
  if (!WriteAll(g_to_devices, &command, sizeof command) ||
      !ReadAll(g_from_devices, &reply, sizeof reply))
    throw std::runtime_error("the device process is gone");
  return reply;
}

// ---------------------------------------------------------------------------------------------
// The tunnel's device server with its broker side on the broker, in this process. Its own request
// topic keeps it apart from a tunnel already running on the same broker.

class RelayTunnel {
 public:
  RelayTunnel(const RelayBenchOptions& options, const fs::path& folder, bool fresh_install)
      : main_log_(clock()),
        logs_(fresh_install ? static_cast<std::unique_ptr<TunnelLogs>>(
                                  std::make_unique<QuorvelTunnelLogs>(main_log_, clock()))
                            : std::make_unique<NullTunnelLogs>()),
        broker_(clock(), *logs_, main_log_, BrokerOptions(options, folder, fresh_install)),
        device_logs_(folder / "Logs", clock(), *logs_),
        context_(*logs_, broker_.Relay(), device_logs_, clock(), Settings()),
        server_(context_),
        dead_replica_(options.dead_replica),
        folder_(folder) {
    // As the program sets its main log, in a folder under the program's folder (the logger takes
    // no other); a new install writes [Log] Level=stDebug.
    main_log_.SetPrefixo("log_");
    main_log_.SetDiretorio("Logs/");
    main_log_.SetMultiThread(true);
    main_log_.SetLogLevel(fresh_install ? common::TLogLevel::stDebug : common::TLogLevel::stError);
    broker_.Attach(context_.registry);
    server_.Start("127.0.0.1", 0);
  }
  ~RelayTunnel() {
    server_.Stop();
    broker_.Stop();
  }
  bool StartBroker() {
    for (int i = 0; i < 30; ++i) {
      if (broker_.ActivateBroker()) {
        if (dead_replica_) ConfigureDeadReplica();
        return true;
      }
      clock().SleepFor(Milliseconds{1000});
    }
    return false;
  }
  uint16_t Port() const { return server_.Port(); }
  std::size_t Connections() const { return context_.registry.Count(); }
  TAVLThreadEnvio& Relay() { return broker_.Relay(); }

 private:
  static BrokerSideOptions BrokerOptions(const RelayBenchOptions& options, const fs::path& folder,
                                         bool fresh_install) {
    BrokerSideOptions o;
    o.Identificador = "TunelBench" + std::to_string(::getpid());
    o.Topico = o.Identificador;
    o.IP = options.broker_host;
    o.Porta = options.broker_port;
    // [ActiveMQ] NivelLog reads stDebug when the file does not say.
    o.NivelLog = fresh_install ? common::TLogLevel::stDebug : common::TLogLevel::stError;
    o.logs_folder = folder / "Logs";
    o.relay.topic_suffix = TopicSuffix();
    o.buffer_folder = folder / "buffer";
    return o;
  }
  static TunnelSettings Settings() {
    TunnelSettings settings;
    settings.MaximoConexoes = 10'000'000;
    return settings;
  }

  // As the start-up pass does for a replica whose broker does not answer (a port nobody listens
  // on): the creation fails and its wait begins.
  void ConfigureDeadReplica() {
    replication_ = std::make_unique<TunnelReplication>(
        broker_.Manager(), clock(),
        ReplicationOptions{"TunelBench", folder_ / "Logs" / "Replicacao", {}, false});
    try {
      replication_->CriarConexaoReplicacao("127.0.0.1", 1);
    } catch (const std::exception&) {
    }
    std::cerr << "bench tunnel_load: dead replica 127.0.0.1:1 "
              << replication_->StatusReplicacao("127.0.0.1", 1) << "\n";
  }

  common::TQuorvelLogger main_log_;
  std::unique_ptr<TunnelLogs> logs_;
  BrokerSide broker_;
  DeviceLogFiles device_logs_;
  TunnelContext context_;
  TunnelServer server_;
  bool dead_replica_;
  fs::path folder_;
  std::unique_ptr<TunnelReplication> replication_;
};

// ---------------------------------------------------------------------------------------------

struct Step {
  double offered = 0;   // messages/s asked of the devices
  double achieved = 0;  // messages/s the devices could write
  std::size_t sent = 0;
  Arrivals arrivals;
  double P99Ms() const { return Percentile(arrivals.latencies_ns, 0.99) / 1e6; }
  bool Exact() const { return arrivals.latencies_ns.size() == sent && arrivals.duplicates == 0; }
  // Every message arrived once and the devices could send at the pace asked.
  bool Kept() const { return Exact() && achieved >= 0.95 * offered; }
  // The rule of the ceiling, the same for the relay and the plain producer.
  bool Within(double p99_bound_ms) const { return Kept() && P99Ms() <= p99_bound_ms; }
};

std::string NextMarker(const char* kind) {
  static int step = 0;
  return "[b" + std::string(kind) + std::to_string(::getpid()) + "s" + std::to_string(++step) +
         ":";
}

Step RelayStep(const RelayBenchOptions& options, double rate, double seconds,
               TAVLThreadEnvio& relay) {
  Step step;
  step.offered = rate;
  const std::string marker = NextMarker("R");
  ArrivalRecorder recorder(options.broker_host, options.broker_port,
                           TopicoPorPeriferico(kAvlOrigin) + TopicSuffix(), marker, clock());
  Command command;
  command.kind = Command::kSend;
  command.rate = rate;
  command.seconds = seconds;
  std::snprintf(command.marker, sizeof command.marker, "%s", marker.c_str());
  const Reply reply = AskDevices(command);
  step.sent = reply.sent;
  step.achieved = reply.seconds > 0 ? static_cast<double>(reply.sent) / reply.seconds : 0;
  // Until every message arrived, or none arrived for a while and the relay holds none.
  for (;;) {
    step.arrivals = recorder.WaitWhileArriving(reply.sent, kIdleDrain);
    if (step.arrivals.latencies_ns.size() >= reply.sent || relay.PendingMessages() == 0) break;
  }
  return step;
}

// The plain producer: one STOMP connection sending the same number of messages of the relay's
// body size on the same schedule. Each message asks for a receipt, as the relay's messages count
// as sent only once the broker has confirmed them; the receipts are taken in as they come and the
// last one is awaited, so no message waits for the one before.
Step RawStep(const RelayBenchOptions& options, double rate, double seconds, std::size_t body_size) {
  Step step;
  step.offered = rate;
  const std::string topic = "RelayBench" + std::to_string(::getpid());
  const std::string marker = NextMarker("P");
  ArrivalRecorder recorder(options.broker_host, options.broker_port, topic, marker, clock());
  platform::StompConnectOptions connect;
  connect.host = options.broker_host;
  connect.port = options.broker_port;
  platform::StompClient producer(connect, clock());
  const auto total = static_cast<std::size_t>(std::llround(rate * seconds));
  const std::string destination = "/topic/quorvel." + topic;
  std::string frame;
  std::string receipt;
  const auto start = clock().SteadyNow();
  for (std::size_t k = 0; k < total; ++k) {
    SleepUntil(start + std::chrono::nanoseconds(static_cast<int64_t>(k * 1e9 / rate)));
    std::string body = TimedText(marker, k, clock());
    if (body.size() < body_size) body.append(body_size - body.size(), 'x');
    receipt = producer.NextReceiptId();
    const platform::StompHeaderView headers[] = {
        {"destination", destination}, {"Funcao", "Processar"}, {"receipt", receipt}};
    frame.clear();
    platform::AppendStompFrame(frame, "SEND", headers, body);
    producer.WriteEncoded(frame);
    producer.Connected();  // takes in the receipts that came meanwhile
    ++step.sent;
  }
  const double elapsed = std::chrono::duration<double>(clock().SteadyNow() - start).count();
  step.achieved = elapsed > 0 ? static_cast<double>(step.sent) / elapsed : 0;
  if (!receipt.empty()) producer.AwaitReceipt(receipt, Milliseconds{30'000});
  step.arrivals = recorder.WaitWhileArriving(step.sent, kIdleDrain);
  producer.Disconnect();
  return step;
}

const char* SettingsName(bool fresh_install) {
  return fresh_install ? "fresh-install settings (stDebug, device logs on)" : "logging off";
}

// One device count at one kind of settings: the ramp, then the overload run.
bool RunOne(const RelayBenchOptions& options, std::size_t devices, bool fresh_install,
            std::size_t& body_size) {
  const fs::path folder =
      fs::temp_directory_path() / ("bench_tunnel_relay_" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  // The tunnel's logs go under the program's folder: the bench's folder stands for it.
  platform::SetProgramFileForTests(folder / "gastrow");
  bool ok = true;
  {
    RelayTunnel tunnel(options, folder, fresh_install);
    if (!tunnel.StartBroker()) {
      std::cerr << "the tunnel's broker side did not start\n";
      return false;
    }
    Command login;
    login.kind = Command::kLogIn;
    login.port = tunnel.Port();
    login.devices = devices;
    if (const Reply r = AskDevices(login); r.failed > 0) {
      std::cerr << r.failed << " of " << devices << " devices could not log in\n";
      return false;
    }
    std::fprintf(stderr, "%zu devices logged in (%s)\n", devices, SettingsName(fresh_install));

    // The ceilings: the highest load of the ramp up to which every message arrived once, at the
    // pace asked, with a p99 within the bound; the relay's and the plain producer's by that one
    // rule, their steps alternating (each side goes first at every other step), the ramp going on
    // until both are past their ceilings.
    // First one step of each side at the lowest load, not counted: the first messages after the
    // logins (the first of each connection, on topics and subscriptions just made, while the
    // login's lines are still being written) would otherwise fall on whichever side goes first.
    {
      const Step relay =
          RelayStep(options, options.rates.front(), options.step_seconds, tunnel.Relay());
      body_size = std::max(body_size, relay.arrivals.body_size);
      const Step raw = RawStep(options, options.rates.front(), options.step_seconds,
                               std::max<std::size_t>(body_size, 1));
      std::fprintf(stderr,
                   "  warm-up at %.0f/s (not counted): relay p99 %.2f ms, %zu of %zu once; plain "
                   "producer p99 %.2f ms, %zu of %zu once\n",
                   options.rates.front(), relay.P99Ms(), relay.arrivals.latencies_ns.size(),
                   relay.sent, raw.P99Ms(), raw.arrivals.latencies_ns.size(), raw.sent);
      if (!relay.Exact()) ok = false;
    }
    double ceiling = 0;
    double raw_ceiling = 0;
    bool relay_past = false;
    bool raw_past = false;
    const double bound = options.p99_bound_ms;
    for (std::size_t i = 0; i < options.rates.size() && !(relay_past && raw_past); ++i) {
      const double rate = options.rates[i];
      std::optional<Step> relay;
      std::optional<Step> raw;
      const auto relay_step = [&] {
        if (relay_past) return;
        relay = RelayStep(options, rate, options.step_seconds, tunnel.Relay());
        body_size = std::max(body_size, relay->arrivals.body_size);
      };
      const auto raw_step = [&] {
        if (!raw_past)
          raw = RawStep(options, rate, options.step_seconds, std::max<std::size_t>(body_size, 1));
      };
      if (i % 2 == 0) {
        relay_step();
        raw_step();
      } else {
        raw_step();
        relay_step();
      }
      const auto describe = [&](const std::optional<Step>& step) {
        if (!step) return std::string("-");
        char text[160];
        std::snprintf(text, sizeof text, "p99 %.2f ms, %zu of %zu once (%zu doubled) at %.0f/s%s",
                      step->P99Ms(), step->arrivals.latencies_ns.size(), step->sent,
                      step->arrivals.duplicates, step->achieved,
                      step->Within(bound) ? "" : " <- past its ceiling");
        return std::string(text);
      };
      std::fprintf(stderr, "  %6.0f/s: relay %s; plain producer %s\n", rate,
                   describe(relay).c_str(), describe(raw).c_str());
      if (relay) {
        if (relay->Within(bound)) ceiling = rate;
        else relay_past = true;
      }
      if (raw) {
        if (raw->Within(bound)) raw_ceiling = rate;
        else raw_past = true;
      }
    }
    std::printf(
        "bench tunnel_relay_ceiling (%zu devices, %s): %.0f messages/s vs baseline %.0f "
        "messages/s: ratio %.3f\n",
        devices, SettingsName(fresh_install), ceiling, raw_ceiling,
        raw_ceiling > 0 ? ceiling / raw_ceiling : 0.0);

    // Twice the ceiling (twice the lowest step when there is none): nothing may be lost, and
    // where the tunnel cannot keep up the devices are slowed.
    const double overload = 2 * std::max(ceiling, options.rates.front());
    const std::size_t held_before = tunnel.Relay().TimesReadingHeld();
    const Step over = RelayStep(options, overload, options.overload_seconds, tunnel.Relay());
    const double reduced = over.offered > 0 ? 1 - over.achieved / over.offered : 0;
    std::printf(
        "bench tunnel_relay_overload (%zu devices, %s): offered %.0f messages/s, devices slowed "
        "to %.0f messages/s (%.0f%% less); %zu of %zu messages arrived, %zu lost, %zu doubled, "
        "p99 %.0f ms, reading held %zu times\n",
        devices, SettingsName(fresh_install), over.offered, over.achieved,
        std::max(0.0, 100 * reduced), over.arrivals.latencies_ns.size(), over.sent,
        over.sent - std::min(over.sent, over.arrivals.latencies_ns.size()),
        over.arrivals.duplicates, over.P99Ms(), tunnel.Relay().TimesReadingHeld() - held_before);
    std::fflush(stdout);
    if (!over.Exact()) ok = false;
    Command close;
    close.kind = Command::kClose;
    AskDevices(close);
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return ok;
}

}  // namespace

void StartDeviceProcess() {
  int to_child[2], to_parent[2];
  if (::pipe(to_child) != 0 || ::pipe(to_parent) != 0) throw std::runtime_error("pipe");
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(to_child[1]);
    ::close(to_parent[0]);
    DeviceProcess devices;
    Command command;
    while (ReadAll(to_child[0], &command, sizeof command) && command.kind != Command::kExit) {
      const Reply reply = devices.Handle(command);
      if (!WriteAll(to_parent[1], &reply, sizeof reply)) break;
    }
    ::_exit(0);
  }
  ::close(to_child[0]);
  ::close(to_parent[1]);
  g_to_devices = to_child[1];
  g_from_devices = to_parent[0];
}

int RunRelayBench(const RelayBenchOptions& options) {
  if (options.devices.empty() || options.rates.empty() || options.step_seconds <= 0 ||
      options.overload_seconds <= 0) {
    std::cerr << "devices, rates and durations must be given\n";
    return 2;
  }
  int status = 0;
  try {
    // The relay's body size, once seen, is the plain producer's.
    std::size_t body_size = 0;
    for (std::size_t wanted : options.devices) {
      for (bool fresh : {true, false}) {
        if ((fresh && !options.fresh_install) || (!fresh && !options.logging_off)) continue;
        std::size_t devices = wanted;
        const std::size_t reserve = kFilesBesideDevices + (fresh ? kFilesOfDeviceLogs : 0);
        if (options.file_limit > 0 && devices + reserve > options.file_limit) {
          devices = options.file_limit > reserve ? options.file_limit - reserve : 0;
          std::printf(
              "open-file limit %zu (hard) is too low for %zu devices plus %zu other files: "
              "running %zu devices\n",
              options.file_limit, wanted, reserve, devices);
          std::fflush(stdout);
        }
        if (devices == 0) continue;
        if (!RunOne(options, devices, fresh, body_size)) status = 1;
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "relay bench failed: " << e.what() << "\n";
    status = 1;
  }
  Command exit;
  exit.kind = Command::kExit;
  WriteAll(g_to_devices, &exit, sizeof exit);
  ::close(g_to_devices);
  ::close(g_from_devices);
  int child_status = 0;
  ::wait(&child_status);
  return status;
}

}  // namespace quorvel::tunnel::bench
