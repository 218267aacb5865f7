// The program logger (TQuorvelLogger on a LogWriter of its own) against spdlog's asynchronous
// logger, writing the same lines to the same kind of files:
//   lines: a body formatted from arguments at the call (fmt on both sides), behind the stamp
//   "dd/mm/yy hh:nn:ss.zzz : " of the local time and ended by "\r\n", 120 bytes in all; the level
//   passes the filter of both loggers (stDebug, as a fresh install writes), and neither line
//   carries it;
//   files: one a day per logger (<prefix><yymmdd>.log), old ones cleaned up after 60 days (spdlog:
//   its daily file sink keeping 60 files), each side in a folder of its own under one temporary
//   folder; every round of a thread count appends to the same file (emptied after each round's
//   lines are checked);
//   durability: ours hands every line to the system within a bound of a few milliseconds (the
//   writer wakes at the first line and gathers for 2 ms after each write), so spdlog's logger is
//   flushed every 2 ms by a thread of the bench;
//   room: each side holds a whole round queued (ours its 64 MB bound, spdlog a queue of as many
//   messages as the round has lines, blocking when full), so neither drops nor waits for room.
// Each side keeps its writing thread for every round of a thread count, as a program keeps its
// writer (ours: a LogWriter; spdlog: a thread pool of one thread), and makes a logger each round.
// Per round and side, 1 or 4 threads log the round's lines between them; the figures are the
// callers' time per line (the time in the logging calls, summed over the threads, divided by the
// lines) and the process's processor time per line, from before the callers start until every
// line is written (ours: Flush; spdlog: a flush handled by its thread after the last line). Both
// files of a round must hold the same lines. Rounds alternate which side goes first; the median
// of each side counts.
//   bench_logger [--lines N] [--rounds R] [--only ours|spdlog]
// --only runs one side's rounds (for a profiler) and prints no figures.
#include <fmt/format.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/daily_file_sink.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/rounds.h"
#include "common/log/log_writer.h"
#include "common/log/quorvel_logger.h"
#include "platform/clock/clock.h"
#include "platform/process/program_path.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;
using SteadyClock = std::chrono::steady_clock;

// 94 bytes of body whatever the numbers: with the stamp and the line end, 120.
#define QV_BENCH_BODY "Mensagem {:08} recebida de /queue/Tarnwell.Posicoes: dispositivo {:06}, {:03} bytes, gravada"
constexpr std::size_t kLineBytes = 120;

double ProcessCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Figures {
  double caller_ns = 0;  // per line
  double cpu_ns = 0;     // per line
};

// Runs `threads` threads that log `lines` lines between them through `log(i)`, and answers the
// seconds spent in the calls, summed over the threads.
template <typename Log>
double RunCallers(std::size_t threads, std::size_t lines, Log log) {
  std::vector<double> took(threads);
  std::vector<std::thread> callers;
  for (std::size_t t = 0; t < threads; ++t)
    callers.emplace_back([&, t] {
      const std::size_t first = lines * t / threads, last = lines * (t + 1) / threads;
      const auto start = SteadyClock::now();
      for (std::size_t i = first; i < last; ++i) log(i);
      took[t] = std::chrono::duration<double>(SteadyClock::now() - start).count();
    });
  for (std::thread& caller : callers) caller.join();
  double total = 0;
  for (const double seconds : took) total += seconds;
  return total;
}

Figures PerLine(double caller_seconds, double cpu_seconds, std::size_t lines) {
  return {caller_seconds * 1e9 / static_cast<double>(lines),
          cpu_seconds * 1e9 / static_cast<double>(lines)};
}

// Ours: one writer for every round, as a program keeps it; a logger of its own each round.
Figures RunOurs(common::LogWriter& writer, const fs::path& folder, const std::string& prefix,
                std::size_t threads, std::size_t lines) {
  common::TQuorvelLogger log(platform::RealClock(), writer);
  log.SetDiretorio(folder.filename().string() + "/");
  log.SetPrefixo(prefix);
  log.SetLogLevel(common::TLogLevel::stDebug);
  // The banner and the first line are written before the clock starts.
  log.AdicionarFmt(false, common::TLogLevel::stDebug, QV_BENCH_BODY, 0, 0, 0);
  log.Flush();
  const double cpu_start = ProcessCpuSeconds();
  const double caller = RunCallers(threads, lines, [&](std::size_t i) {
    log.AdicionarFmt(false, common::TLogLevel::stDebug, QV_BENCH_BODY, i, i % 20000, 40 + i % 900);
  });
  log.Flush();
  return PerLine(caller, ProcessCpuSeconds() - cpu_start, lines);
}

// spdlog's daily file sink, telling the bench when a flush has reached it: messages are handled in
// order, so every line logged before the flush is then written.
class CountedFlushSink final : public spdlog::sinks::sink {
 public:
  explicit CountedFlushSink(std::shared_ptr<spdlog::sinks::sink> inner) : inner_(std::move(inner)) {}

  void log(const spdlog::details::log_msg& msg) override { inner_->log(msg); }
  void flush() override {
    inner_->flush();
    std::lock_guard lock(mutex_);
    ++flushes_;
    flushed_.notify_all();
  }
  void set_pattern(const std::string& pattern) override { inner_->set_pattern(pattern); }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    inner_->set_formatter(std::move(formatter));
  }

  void WaitForFlushes(uint64_t count) {
    std::unique_lock lock(mutex_);
    flushed_.wait(lock, [&] { return flushes_ >= count; });
  }

 private:
  std::shared_ptr<spdlog::sinks::sink> inner_;
  std::mutex mutex_;
  std::condition_variable flushed_;
  uint64_t flushes_ = 0;
};

// spdlog: one thread pool for every round, a logger of its own each round.
Figures RunSpdlog(const std::shared_ptr<spdlog::details::thread_pool>& pool,
                  const fs::path& folder, const std::string& prefix, std::size_t threads,
                  std::size_t lines) {
  auto sink = std::make_shared<CountedFlushSink>(
      std::make_shared<spdlog::sinks::daily_file_format_sink_mt>(
          (folder / (prefix + "%y%m%d.log")).string(), 0, 0, false, 60));
  auto log = std::make_shared<spdlog::async_logger>("bench", sink, pool,
                                                     spdlog::async_overflow_policy::block);
  log->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "%d/%m/%y %H:%M:%S.%e : %v", spdlog::pattern_time_type::local, "\r\n"));
  log->set_level(spdlog::level::debug);
  log->debug(QV_BENCH_BODY, 0, 0, 0);
  log->flush();
  sink->WaitForFlushes(1);
  const double cpu_start = ProcessCpuSeconds();
  // Lines reach the system within 2 ms, as ours do.
  std::mutex mutex;
  std::condition_variable stop_flushing;
  bool stopping = false;
  uint64_t flushes = 1;
  std::thread flusher([&] {
    std::unique_lock lock(mutex);
    while (!stop_flushing.wait_for(lock, std::chrono::milliseconds(2), [&] { return stopping; })) {
      log->flush();
      ++flushes;
    }
  });
  const double caller = RunCallers(threads, lines, [&](std::size_t i) {
    log->debug(QV_BENCH_BODY, i, i % 20000, 40 + i % 900);
  });
  {
    std::lock_guard lock(mutex);
    stopping = true;
  }
  stop_flushing.notify_one();
  flusher.join();
  log->flush();
  sink->WaitForFlushes(flushes + 1);
  const Figures figures = PerLine(caller, ProcessCpuSeconds() - cpu_start, lines);
  // The file closes once the pool has let go of the logger's last message.
  log.reset();
  return figures;
}

// The lines and bytes of the side's files in `folder` (emptied on the way, the loggers append to
// them), less the first `skip` lines.
std::pair<std::size_t, std::size_t> TakeFiles(const fs::path& folder, const std::string& prefix,
                                              std::size_t skip) {
  std::size_t lines = 0, bytes = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().rfind(prefix, 0) != 0) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      if (skip > 0) {
        --skip;
        continue;
      }
      ++lines;
      bytes += line.size() + 1;
    }
    in.close();
    fs::resize_file(entry.path(), 0);
  }
  return {lines, bytes};
}

using quorvel::bench::Option;

}  // namespace

int main(int argc, char** argv) {
  const std::size_t lines = Option(argc, argv, "--lines", 100'000);
  const std::size_t rounds = Option(argc, argv, "--rounds", 5);
  std::string only;
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == std::string("--only")) only = argv[i + 1];
  if (lines * kLineBytes > common::LogWriter::Options{}.max_queued_bytes / 2) {
    fmt::print(stderr, "--lines {}: a round must fit in half of the writer's queue\n", lines);
    return 2;
  }

  char folder_template[] = "/tmp/qv-bench-logger-XXXXXX";
  if (!mkdtemp(folder_template)) return 1;
  const fs::path root(folder_template);
  platform::SetProgramFileForTests(root / "bench_logger");
  const fs::path ours_folder = root / "ours", spdlog_folder = root / "spdlog";
  fs::create_directories(ours_folder);
  fs::create_directories(spdlog_folder);

  int failures = 0;
  for (const std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
    std::vector<double> ours_caller, ours_cpu, spdlog_caller, spdlog_cpu;
    common::LogWriter writer;
    const auto pool = only == "ours" ? nullptr
                                     : std::make_shared<spdlog::details::thread_pool>(lines + 1024, 1);
    // The same files every round, so that rounds measure lines added to a day's file, not the
    // first seconds of a new one.
    const std::string prefix = fmt::format("t{}_", threads);
    const auto run = [&](bool ours_side) {
      if (!only.empty() && only != (ours_side ? "ours" : "spdlog")) return;
      if (ours_side) {
        const Figures f = RunOurs(writer, ours_folder, prefix, threads, lines);
        ours_caller.push_back(f.caller_ns);
        ours_cpu.push_back(f.cpu_ns);
      } else {
        const Figures f = RunSpdlog(pool, spdlog_folder, prefix, threads, lines);
        spdlog_caller.push_back(f.caller_ns);
        spdlog_cpu.push_back(f.cpu_ns);
      }
      // Ours starts with the three banner lines; both with the untimed first line.
      const auto [written, bytes] =
          TakeFiles(ours_side ? ours_folder : spdlog_folder, prefix, ours_side ? 4 : 1);
      if (written != lines || bytes != lines * kLineBytes) {
        fmt::print(stderr, "{} with {} threads: {} lines of {} written, {} bytes for {}\n",
                   ours_side ? "ours" : "spdlog", threads, written, lines, bytes,
                   lines * kLineBytes);
        ++failures;
      }
    };
    run(true);  // untimed warm-up of both sides, which makes the files
    run(false);
    // A running program's day file is older than the first seconds after a file appears in its
    // folder, during which ours lists the folder again at each reopen (file systems with coarse
    // times could hide a later change).
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    ours_caller.clear();
    ours_cpu.clear();
    spdlog_caller.clear();
    spdlog_cpu.clear();
    for (std::size_t r = 0; r < rounds; ++r) {
      run(r % 2 == 0);
      run(r % 2 != 0);
    }
    if (!only.empty()) continue;
    const std::string suffix = fmt::format("_{}_thread{}", threads, threads > 1 ? "s" : "");
    bench::Report("logger_caller" + suffix, "ns/line", bench::Median(ours_caller),
                  bench::Median(spdlog_caller));
    bench::Report("logger_cpu" + suffix, "ns/line", bench::Median(ours_cpu),
                  bench::Median(spdlog_cpu));
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return failures == 0 ? 0 : 1;
}
