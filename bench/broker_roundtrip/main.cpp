// Messages per second and latency from Enviar to the dispatcher through the real broker, beside
// a raw-socket STOMP producer and consumer measured in the same run; then resident memory before
// and after a long run.
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/broker_roundtrip/raw_stomp_pair.h"
#include "common/broker/conexao_stomp.h"
#include "common/broker/leitor_stomp.h"
#include "common/log/quorvel_logger.h"
#include "platform/process/program_path.h"

namespace {

using namespace quorvel;
using SteadyClock = std::chrono::steady_clock;

struct Options {
  std::string host = "127.0.0.1";
  int port = 61613;
  size_t messages = 5000;
  size_t body = 200;
  size_t memory_messages = 20000;
  // Rounds of both paths, alternating which goes first; the medians are reported, since other
  // work on the machine moves single figures a lot.
  size_t rounds = 5;
};

Options Parse(int argc, char** argv) {
  Options o;
  if (const char* h = getenv("QV_STOMP_HOST")) o.host = h;
  if (const char* p = getenv("QV_STOMP_PORT")) o.port = std::atoi(p);
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--messages") o.messages = std::stoul(value);
    else if (key == "--body") o.body = std::stoul(value);
    else if (key == "--memory-messages") o.memory_messages = std::stoul(value);
    else if (key == "--rounds") o.rounds = std::max<size_t>(1, std::stoul(value));
    else if (key == "--host") o.host = value;
    else if (key == "--port") o.port = std::stoi(value);
  }
  return o;
}

long RssKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * values.size()))];
}

struct Arrivals {
  std::vector<SteadyClock::time_point> sent;
  std::vector<std::atomic<int64_t>> arrived;  // steady ticks, by sequence number
  std::atomic<size_t> count{0};
};

class TimingTask : public common::TProcessarSolicitacoes {
 public:
  TimingTask(common::TDadosSolicitacao dados, std::shared_ptr<Arrivals> arrivals)
      : TProcessarSolicitacoes(std::move(dados)), arrivals_(std::move(arrivals)) {}

 protected:
  void ProcessarRespostaComando() override {
    const auto now = SteadyClock::now();
    const std::string body = Mensagem();
    const size_t seq = std::stoul(body.substr(0, body.find(' ')));
    if (seq < arrivals_->arrived.size())
      arrivals_->arrived[seq].store(now.time_since_epoch().count(), std::memory_order_relaxed);
    arrivals_->count.fetch_add(1, std::memory_order_release);
  }

 private:
  std::shared_ptr<Arrivals> arrivals_;
};

struct OurPath {
  double seconds = 0;
  std::vector<double> latencies_ms;
};

// Sends `messages` through one writer to one reader; waits for all of them.
OurPath Run(common::TConexaoStomp& writer, const std::shared_ptr<Arrivals>& arrivals,
            const std::string& topic, size_t messages, size_t body_size) {
  arrivals->sent.assign(messages, {});
  arrivals->arrived = std::vector<std::atomic<int64_t>>(messages);
  arrivals->count = 0;
  const auto start = SteadyClock::now();
  for (size_t i = 0; i < messages; ++i) {
    std::string body = std::to_string(i) + " ";
    body.resize(std::max(body.size(), body_size), 'x');
    arrivals->sent[i] = SteadyClock::now();
    writer.Enviar("", topic, "Bench", "F", body);
  }
  const double queued = std::chrono::duration<double>(SteadyClock::now() - start).count();
  const auto deadline = SteadyClock::now() + std::chrono::seconds(300);
  double drained = 0;
  while (arrivals->count < messages && SteadyClock::now() < deadline) {
    if (drained == 0 && writer.Fila()->Tamanho() == 0)
      drained = std::chrono::duration<double>(SteadyClock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  fmt::print(stderr, "  {} messages: queued in {:.3f} s, queue drained at {:.3f} s, all dispatched at {:.3f} s\n",
             messages, queued, drained, std::chrono::duration<double>(SteadyClock::now() - start).count());
  OurPath result;
  result.seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  (void)arrivals->count.load(std::memory_order_acquire);
  for (size_t i = 0; i < messages; ++i) {
    const int64_t ticks = arrivals->arrived[i].load(std::memory_order_relaxed);
    if (ticks == 0) continue;
    const SteadyClock::time_point at{SteadyClock::duration(ticks)};
    result.latencies_ms.push_back(
        std::chrono::duration<double, std::milli>(at - arrivals->sent[i]).count());
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  char folder_template[] = "/tmp/qv-bench-broker-XXXXXX";
  const char* folder = mkdtemp(folder_template);
  if (!folder) return 1;
  platform::SetProgramFileForTests(std::filesystem::path(folder) / "bench");
  try {
    auto make_logger = [](const char* dir) {
      auto log = std::make_shared<common::TQuorvelLogger>();
      log->SetDiretorio(dir);
      log->SetMultiThread(true);
      log->SetLogLevel(common::TLogLevel::stError);
      return log;
    };
    const std::string topic = fmt::format("BenchRoundTrip{}", getpid());
    auto arrivals = std::make_shared<Arrivals>();
    common::TLeitorStomp reader(
        [arrivals](common::TDadosSolicitacao dados) {
          return std::make_shared<TimingTask>(std::move(dados), arrivals);
        },
        "Bench", topic, o.host, o.port, 60000, make_logger("Leitor"), nullptr);
    common::TConexaoStomp writer("Bench", o.host, o.port, make_logger("Escritor"), nullptr, false);

    Run(writer, arrivals, topic, std::min<size_t>(o.messages, 500), o.body);  // warm-up
    std::vector<double> ours_rates, base_rates;
    OurPath ours;
    bench::RoundTripResult baseline;
    for (size_t round = 0; round < o.rounds; ++round) {
      const auto raw = [&] {
        baseline = bench::RunRawPair(o.host, o.port, fmt::format("{}Raw{}", topic, round),
                                     o.messages, o.body);
        base_rates.push_back(baseline.received / baseline.seconds);
      };
      if (round % 2 == 0) raw();
      ours = Run(writer, arrivals, topic, o.messages, o.body);
      ours_rates.push_back(o.messages / ours.seconds);
      if (round % 2 == 1) raw();
      fmt::print(stderr, "  round {}: {:.0f} msg/s vs baseline {:.0f} msg/s: ratio {:.3f}\n", round + 1,
                 ours_rates.back(), base_rates.back(), ours_rates.back() / base_rates.back());
    }

    const double ours_rate = Median(ours_rates);
    const double base_rate = Median(base_rates);
    fmt::print("bench broker_roundtrip_throughput: {:.0f} msg/s vs baseline {:.0f} msg/s: ratio {:.3f} "
               "(medians of {} rounds)\n",
               ours_rate, base_rate, ours_rate / base_rate, o.rounds);
    for (const auto& [name, p] : {std::pair{"p50", 0.50}, std::pair{"p99", 0.99}}) {
      const double a = Percentile(ours.latencies_ms, p);
      const double b = Percentile(baseline.latencies_ms, p);
      fmt::print("bench broker_roundtrip_{}: {:.3f} ms vs baseline {:.3f} ms: ratio {:.3f}\n", name,
                 a, b, b > 0 ? a / b : 0.0);
    }

    // Memory is read after a first batch has grown the pool to its working size.
    long rss_before = RssKb();
    size_t left = o.memory_messages;
    bool first = true;
    while (left > 0) {
      const size_t batch = std::min<size_t>(left, 10000);
      Run(writer, arrivals, topic, batch, o.body);
      left -= batch;
      fmt::print(stderr, "  resident memory after {} messages: {} kB, {} request threads\n",
                 o.memory_messages - left, RssKb(), reader.ThreadsProcessamento());
      if (first) rss_before = RssKb();
      first = false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long rss_after = RssKb();
    fmt::print("bench broker_roundtrip_rss_after_first_batch: {} kB\n", rss_before);
    fmt::print("bench broker_roundtrip_rss_after_{}_messages: {} kB vs baseline {} kB: ratio {:.3f}\n",
               o.memory_messages, rss_after, rss_before,
               rss_before > 0 ? static_cast<double>(rss_after) / rss_before : 0.0);
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench broker_roundtrip: {}\n", e.what());
    std::filesystem::remove_all(folder);
    return 1;
  }
  std::filesystem::remove_all(folder);
  return 0;
}
