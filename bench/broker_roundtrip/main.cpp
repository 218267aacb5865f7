// Messages per second, processor time and latency from the send call to the dispatcher through
// the real broker, beside a raw-socket STOMP producer and consumer measured in the same process,
// in alternating rounds; the same with 16 KB bodies; processor time of an idle reader and writer;
// then resident memory before and after a long run.
//
// Everything runs twice: first with the loggers as a fresh install sets them (level stDebug,
// files in a folder of their own), then with logging off (level stError: no line per message).
// The clock of each message starts right before its send call, for ours (Enviar) and for the
// baseline (the socket write) alike. Processor time is the process's own (getrusage) from the
// first send of a round until its work has settled, so work left behind by a round (log lines,
// finishing tasks) is counted in that round.
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/broker_roundtrip/raw_stomp_pair.h"
#include "common/broker/conexao_stomp.h"
#include "common/broker/leitor_stomp.h"
#include "common/log/quorvel_logger.h"
#include "platform/process/program_path.h"

// With --count-allocations every operator new of the process is counted, so that the allocations
// per message of each path can be printed. Off by default: the shared counter costs time itself.
std::atomic<bool> g_count_allocations{false};
std::atomic<uint64_t> g_allocations{0};

void* CountedNew(std::size_t size) {
  if (g_count_allocations.load(std::memory_order_relaxed))
    g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* operator new(std::size_t size) { return CountedNew(size); }
void* operator new[](std::size_t size) { return CountedNew(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace quorvel;
using SteadyClock = std::chrono::steady_clock;

// Left to the process after each round before its processor time is read.
constexpr auto kSettle = std::chrono::milliseconds(200);
constexpr auto kIdleSpan = std::chrono::seconds(2);

struct Options {
  std::string host = "127.0.0.1";
  int port = 61613;
  size_t messages = 5000;
  size_t body = 200;
  size_t big_messages = 2000;
  size_t big_body = 16 * 1024;
  size_t memory_messages = 20000;
  // Rounds of both paths, alternating which goes first; the medians are reported, since other
  // work on the machine moves single figures a lot.
  size_t rounds = 5;
  bool logging_off_only = false;
  bool count_allocations = false;
};

Options Parse(int argc, char** argv) {
  Options o;
  if (const char* h = getenv("QV_STOMP_HOST")) o.host = h;
  if (const char* p = getenv("QV_STOMP_PORT")) o.port = std::atoi(p);
  for (int i = 1; i < argc; ++i) {
    const std::string key = argv[i];
    if (key == "--logging-off-only") {
      o.logging_off_only = true;
      continue;
    }
    if (key == "--count-allocations") {
      o.count_allocations = true;
      continue;
    }
    if (i + 1 >= argc) break;
    const std::string value = argv[++i];
    if (key == "--messages") o.messages = std::stoul(value);
    else if (key == "--body") o.body = std::stoul(value);
    else if (key == "--big-messages") o.big_messages = std::stoul(value);
    else if (key == "--big-body") o.big_body = std::stoul(value);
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

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Voluntary and forced context switches of the process so far.
long ContextSwitches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

// ", N allocations per message" while allocations are counted.
std::string AllocationsPerMessage(uint64_t start, size_t messages) {
  if (!g_count_allocations.load()) return {};
  return fmt::format(", {:.1f} allocations per message",
                     static_cast<double>(g_allocations.load() - start) / messages);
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
  std::atomic<size_t> finished{0};  // tasks that have run their end-of-task hook
  // The last task of a round wakes the sender, which does not poll.
  std::atomic<size_t> expected{0};
  std::mutex mutex;
  std::condition_variable all_finished;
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
  void AoTerminarThread() override {
    TProcessarSolicitacoes::AoTerminarThread();
    if (arrivals_->finished.fetch_add(1, std::memory_order_acq_rel) + 1 == arrivals_->expected) {
      std::lock_guard lock(arrivals_->mutex);
      arrivals_->all_finished.notify_all();
    }
  }

 private:
  std::shared_ptr<Arrivals> arrivals_;
};

// One round of one path.
struct Round {
  double rate = 0;              // messages per second, first send to last one handled
  double cpu_per_100k = 0;      // processor seconds per 100,000 messages
  std::vector<double> latencies_ms;
};

// Sends `messages` through one writer to one reader; waits until every task has finished.
Round RunOurs(common::TConexaoStomp& writer, const std::shared_ptr<Arrivals>& arrivals,
              const std::string& topic, size_t messages, size_t body_size) {
  arrivals->sent.assign(messages, {});
  arrivals->arrived = std::vector<std::atomic<int64_t>>(messages);
  arrivals->count = 0;
  arrivals->finished = 0;
  arrivals->expected = messages;
  std::vector<std::string> bodies(messages);
  for (size_t i = 0; i < messages; ++i) {
    bodies[i] = std::to_string(i) + " ";
    bodies[i].resize(std::max(bodies[i].size(), body_size), 'x');
  }
  const double cpu_start = CpuSeconds();
  const long switches_start = ContextSwitches();
  const uint64_t allocations_start = g_allocations.load();
  const auto start = SteadyClock::now();
  for (size_t i = 0; i < messages; ++i) {
    arrivals->sent[i] = SteadyClock::now();
    writer.Enviar("", topic, "Bench", "F", bodies[i]);
  }
  const double queued = std::chrono::duration<double>(SteadyClock::now() - start).count();
  const auto deadline = SteadyClock::now() + std::chrono::seconds(300);
  {
    std::unique_lock lock(arrivals->mutex);
    while (arrivals->finished.load(std::memory_order_acquire) < messages &&
           SteadyClock::now() < deadline)
      arrivals->all_finished.wait_for(lock, std::chrono::seconds(1));
  }
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  std::this_thread::sleep_for(kSettle);
  const double cpu = CpuSeconds() - cpu_start;
  fmt::print(stderr,
             "  ours {} messages of {} bytes: queued in {:.3f} s, all handled at {:.3f} s, {:.2f} "
             "context switches per message{}\n",
             messages, body_size, queued, seconds,
             static_cast<double>(ContextSwitches() - switches_start) / messages,
             AllocationsPerMessage(allocations_start, messages));
  Round result;
  result.rate = arrivals->finished / seconds;
  result.cpu_per_100k = cpu * 100000.0 / static_cast<double>(messages);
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

Round RunRaw(const Options& o, const std::string& topic, size_t messages, size_t body_size) {
  const double cpu_start = CpuSeconds();
  const long switches_start = ContextSwitches();
  const uint64_t allocations_start = g_allocations.load();
  const bench::RoundTripResult raw = bench::RunRawPair(o.host, o.port, topic, messages, body_size);
  std::this_thread::sleep_for(kSettle);
  const double cpu = CpuSeconds() - cpu_start;
  fmt::print(stderr, "  raw {} messages of {} bytes: {:.2f} context switches per message{}\n",
             messages, body_size,
             static_cast<double>(ContextSwitches() - switches_start) / messages,
             AllocationsPerMessage(allocations_start, messages));
  Round result;
  result.rate = raw.received / raw.seconds;
  result.cpu_per_100k = cpu * 100000.0 / static_cast<double>(messages);
  result.latencies_ms = raw.latencies_ms;
  return result;
}

struct Figures {
  std::vector<double> rate, cpu, p50, p99;
  void Add(const Round& r) {
    rate.push_back(r.rate);
    cpu.push_back(r.cpu_per_100k);
    p50.push_back(Percentile(r.latencies_ms, 0.50));
    p99.push_back(Percentile(r.latencies_ms, 0.99));
  }
};

void PrintLine(const std::string& name, double ours, double base, const char* unit,
               int decimals) {
  fmt::print("bench {}: {:.{}f} {} vs baseline {:.{}f} {}: ratio {:.3f}\n", name, ours, decimals,
             unit, base, decimals, unit, base > 0 ? ours / base : 0.0);
}

// Alternating rounds of ours and the raw pair; prints the medians.
void Compare(const Options& o, common::TConexaoStomp& writer,
             const std::shared_ptr<Arrivals>& arrivals, const std::string& topic,
             const std::string& name, size_t messages, size_t body_size, bool latency) {
  Figures ours, base;
  RunOurs(writer, arrivals, topic, std::min<size_t>(messages, 500), body_size);  // warm-up
  for (size_t round = 0; round < o.rounds; ++round) {
    const auto raw = [&] {
      base.Add(RunRaw(o, fmt::format("{}Raw{}", topic, round), messages, body_size));
    };
    if (round % 2 == 0) raw();
    ours.Add(RunOurs(writer, arrivals, topic, messages, body_size));
    if (round % 2 == 1) raw();
    fmt::print(stderr,
               "  {} round {}: {:.0f} msg/s vs baseline {:.0f} msg/s: ratio {:.3f}; cpu per 100k "
               "{:.2f} s vs {:.2f} s\n",
               name, round + 1, ours.rate.back(), base.rate.back(),
               ours.rate.back() / base.rate.back(), ours.cpu.back(), base.cpu.back());
  }
  PrintLine(name + "_throughput", Median(ours.rate), Median(base.rate), "msg/s", 0);
  PrintLine(name + "_cpu_per_100k", Median(ours.cpu), Median(base.cpu), "s", 3);
  if (!latency) return;
  PrintLine(name + "_p50", Median(ours.p50), Median(base.p50), "ms", 3);
  PrintLine(name + "_p99", Median(ours.p99), Median(base.p99), "ms", 3);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  g_count_allocations = o.count_allocations;
  char folder_template[] = "/tmp/qv-bench-broker-XXXXXX";
  const char* folder = mkdtemp(folder_template);
  if (!folder) return 1;
  const std::filesystem::path base_folder(folder);
  platform::SetProgramFileForTests(base_folder / "bench");
  try {
    // As the program's broker kit makes them (the folder is taken under the program's folder).
    auto make_logger = [&](const char* name) {
      auto log = std::make_shared<common::TQuorvelLogger>();
      log->SetPrefixo("log_");
      log->SetDiretorio(fmt::format("ActiveMQ/{}/", name));
      log->SetMultiThread(true);
      log->SetMaximoDias(15);
      log->SetLogLevel(common::TLogLevel::stDebug);
      return log;
    };
    auto reader_log = make_logger("Leitor");
    auto writer_log = make_logger("Escritor");
    const std::string topic = fmt::format("BenchRoundTrip{}", getpid());
    auto arrivals = std::make_shared<Arrivals>();
    common::TLeitorStomp reader(
        [arrivals](common::TDadosSolicitacao dados) {
          return std::make_shared<TimingTask>(std::move(dados), arrivals);
        },
        "Bench", topic, o.host, o.port, 60000, reader_log, nullptr);
    common::TConexaoStomp writer("Bench", o.host, o.port, writer_log, nullptr, false);

    struct Setting {
      common::TLogLevel level;
      const char* suffix;
      const char* label;
    };
    std::vector<Setting> settings;
    if (!o.logging_off_only)
      settings.push_back({common::TLogLevel::stDebug, "", "fresh-install logging (stDebug)"});
    settings.push_back({common::TLogLevel::stError, "_logging_off", "logging off (stError)"});
    for (const Setting& s : settings) {
      fmt::print(stderr, "{}:\n", s.label);
      reader_log->SetLogLevel(s.level);
      writer_log->SetLogLevel(s.level);
      Compare(o, writer, arrivals, topic, fmt::format("broker_roundtrip{}", s.suffix), o.messages,
              o.body, true);
      if (o.big_messages > 0)
        Compare(o, writer, arrivals, topic, fmt::format("broker_roundtrip_16k{}", s.suffix),
                o.big_messages, o.big_body, false);
    }

    // A reader and a writer with nothing to do, after the rounds have grown the task pool.
    std::this_thread::sleep_for(kSettle);
    const double idle_start = CpuSeconds();
    std::this_thread::sleep_for(kIdleSpan);
    const double idle = CpuSeconds() - idle_start;
    fmt::print(stderr, "  idle: {} request threads\n", reader.ThreadsProcessamento());
    // The baseline is one processor busy for the whole span.
    PrintLine("broker_roundtrip_idle_cpu_over_2s", idle,
              std::chrono::duration<double>(kIdleSpan).count(), "s", 3);

    // Memory is read after a first batch has grown the pool to its working size.
    reader_log->SetLogLevel(settings.front().level);
    writer_log->SetLogLevel(settings.front().level);
    long rss_before = RssKb();
    size_t left = o.memory_messages;
    bool first = true;
    while (left > 0) {
      const size_t batch = std::min<size_t>(left, 10000);
      RunOurs(writer, arrivals, topic, batch, o.body);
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
