#include "common/log/log_writer.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>

#include "common/log/tests/log_fixture.h"
#include "platform/crash/crash_handler.h"
#include "platform/process/program_path.h"

namespace quorvel::common::test {
namespace {

const std::string kDivisor(40, '-');
const std::string kBanner = "-------- Início do log (1.0.0.0) --------";

[[gnu::noinline]] void WriteToReadOnlyPage() {
  void* page = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(page) = 1;
}

// Whether the thread blocks SIGABRT, from the "SigBlk:" line of its status.
bool BlocksAbort(const std::filesystem::path& status) {
  std::ifstream in(status);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("SigBlk:", 0) == 0)
      return (std::stoull(line.substr(7), nullptr, 16) >> (SIGABRT - 1) & 1) != 0;
  return false;
}

// An abort sent to the whole process by someone else (kill -ABRT), while the calling thread
// blocks it: the kernel hands it to a thread that does not, which must never be the writer's
// (there the handler could not let the writer finish the batch in its hands).
[[noreturn]] void AbortSentToTheProcess() {
  std::thread([] {
    for (;;) ::pause();
  }).detach();
  sigset_t abort_only;
  sigemptyset(&abort_only);
  sigaddset(&abort_only, SIGABRT);
  ::pthread_sigmask(SIG_BLOCK, &abort_only, nullptr);
  int taking_it = 0;
  for (int tries = 0; tries < 1000; ++tries) {
    taking_it = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
      if (!BlocksAbort(task.path() / "status")) ++taking_it;
    if (taking_it == 1) break;  // the helper thread, once it runs
    ::usleep(1000);
  }
  if (taking_it != 1) ::_exit(3);
  ::kill(::getpid(), SIGABRT);
  for (;;) ::pause();
}

// A child process logs, then dies of a fatal signal with the crash handler installed; every line
// logged before the signal must be in the file, in order.
TEST(LogWriterTest, ACrashLeavesEveryLineLoggedBeforeItInTheFile) {
  struct Case {
    const char* name;
    int signal;
    void (*crash)();
    bool writer_thread;  // without one, every line is still queued when the signal comes
  };
  const Case cases[] = {
      {"segv-queued", SIGSEGV, WriteToReadOnlyPage, false},
      {"abort-queued", SIGABRT, [] { std::abort(); }, false},
      {"segv-running", SIGSEGV, WriteToReadOnlyPage, true},
      {"abort-running", SIGABRT, [] { std::abort(); }, true},
      {"abort-sent-to-the-process", SIGABRT, AbortSentToTheProcess, true},
  };
  constexpr int kLines = 5000;
  for (const Case& c : cases) {
    LogFixture f;
    // The child gets a copy of the shared writer without its thread: leave nothing in its hands.
    LogWriter::Shared().Flush();
    const pid_t child = ::fork();
    if (child == 0) {
      platform::InstallCrashHandler({f.Folder() / "crash", "prog", "1.0.0.0"}, {}, f.clock);
      LogWriter::Options options;
      options.start_thread = c.writer_thread;
      LogWriter writer(options);
      TQuorvelLogger logger(f.clock, writer);
      logger.SetDiretorio("Logs");
      for (int i = 0; i < kLines; ++i) logger.AdicionarFmt(false, TLogLevel::stDebug, "linha {}", i);
      ::alarm(20);  // a signal nobody takes ends the child all the same
      c.crash();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child) << c.name;
    ASSERT_TRUE(WIFSIGNALED(status)) << c.name;
    EXPECT_EQ(WTERMSIG(status), c.signal) << c.name;
    const auto bodies = LogFixture::Bodies(f.TodayFile());
    ASSERT_EQ(bodies.size(), 3u + kLines) << c.name;
    EXPECT_EQ(bodies[1], kBanner) << c.name;
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(bodies[3 + i], fmt::format("linha {}", i)) << c.name;
  }
}

// The other thread of a process that has only one besides the calling thread.
long OtherThread() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    if (const long tid = std::stol(task.path().filename().string()); tid != ::getpid()) return tid;
  return 0;
}

// Whether the thread sleeps in an open(2): the only open the writer can sleep in here is the one
// of a pipe without a reader.
bool SleepsInOpen(long tid) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  std::ifstream stat(task + "/stat");
  std::string pid, name, state;
  stat >> pid >> name >> state;
  std::ifstream syscall(task + "/syscall");
  long number = -1;
  syscall >> number;
  return state == "S" && (number == SYS_openat || number == SYS_open);
}

// The thread writing a batch dies of a signal in its middle: the lines the batch gathered and
// those it had not reached yet are in the file all the same. That thread is the writer's own, or
// without one the caller of Flush. A second logger's file is a pipe nobody reads, so that the
// writing stops in the middle of a batch and stays there.
TEST(LogWriterTest, ACrashInTheMiddleOfABatchOnTheThreadWritingItLosesNoLine) {
  struct Case {
    const char* name;
    bool writer_thread;
  };
  for (const Case c : {Case{"writer-thread", true}, Case{"caller-flushing", false}}) {
    LogFixture f;
    LogWriter::Shared().Flush();
    std::filesystem::create_directories(f.TodayFile().parent_path());
    ASSERT_EQ(::mkfifo(f.TodayFile("pipe_").c_str(), 0644), 0) << c.name;
    constexpr int kLines = 2000;
    const pid_t child = ::fork();
    if (child == 0) {
      ::alarm(20);
      platform::InstallCrashHandler({f.Folder() / "crash", "prog", "1.0.0.0"}, {}, f.clock);
      LogWriter::Options options;
      options.start_thread = c.writer_thread;
      LogWriter writer(options);
      TQuorvelLogger logger(f.clock, writer);
      TQuorvelLogger stuck(f.clock, writer);
      logger.SetDiretorio("Logs");
      stuck.SetDiretorio("Logs");
      stuck.SetPrefixo("pipe_");
      for (int i = 0; i < kLines; ++i) {
        if (i == kLines / 2) stuck.Adicionar("never read");
        logger.AdicionarFmt(false, TLogLevel::stDebug, "linha {}", i);
      }
      const long writing = c.writer_thread ? OtherThread() : ::syscall(SYS_gettid);
      std::thread([writing] {
        while (!SleepsInOpen(writing)) ::usleep(1000);
        ::syscall(SYS_tgkill, ::getpid(), writing, SIGSEGV);
        for (;;) ::pause();
      }).detach();
      if (!c.writer_thread) writer.Flush();
      for (;;) ::pause();
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child) << c.name;
    ASSERT_TRUE(WIFSIGNALED(status)) << c.name;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV) << c.name;
    const auto bodies = LogFixture::Bodies(f.TodayFile());
    ASSERT_EQ(bodies.size(), 3u + kLines) << c.name;
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(bodies[3 + i], fmt::format("linha {}", i)) << c.name;
  }
}

// Several threads on two loggers that share one descriptor: the files trade it at every write.
TEST(LogWriterTest, ManyThreadsKeepTheirOrderAndNoLineIsTorn) {
  LogFixture f;
  LogWriter::Options options;
  options.max_open_files = 1;
  LogWriter writer(options);
  constexpr int kThreads = 6;
  constexpr int kLines = 3000;
  {
    TQuorvelLogger a(f.clock, writer);
    TQuorvelLogger b(f.clock, writer);
    for (TQuorvelLogger* logger : {&a, &b}) logger->SetDiretorio("Logs");
    b.SetPrefixo("b_");
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        TQuorvelLogger& logger = t % 2 == 0 ? a : b;
        const std::string padding(static_cast<std::size_t>(t) * 100, 'x');
        for (int i = 0; i < kLines; ++i)
          logger.AdicionarFmt(false, TLogLevel::stDebug, "t{} n{} {}", t, i, padding);
      });
  }
  const std::regex shape(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d\.\d\d\d : t(\d) n(\d+) (x*))");
  for (const std::string prefix : {"log_", "b_"}) {
    const auto lines = LogFixture::ReadLines(f.TodayFile(prefix));
    ASSERT_EQ(lines.size(), 3u + kThreads / 2 * kLines) << prefix;
    std::vector<int> next(kThreads, 0);
    std::smatch m;
    for (std::size_t i = 3; i < lines.size(); ++i) {
      ASSERT_TRUE(std::regex_match(lines[i], m, shape)) << lines[i];
      const int t = std::stoi(m[1]);
      ASSERT_EQ(std::stoi(m[2]), next[t]++) << prefix;
      ASSERT_EQ(m[3].length(), t * 100);
    }
  }
}

// Threads log to one file and each to its own while another flushes. A line handed over after
// another thread's line that its thread had seen logged comes after it in the file; each flush
// returns with the last line it had seen logged in the file.
TEST(LogWriterTest, LinesFromManyThreadsKeepEveryOrderTheirThreadsCouldSee) {
  LogFixture f;
  LogWriter writer;
  constexpr int kThreads = 6;
  constexpr int kLines = 2000;
  std::atomic<int> published{0};  // the id of a line logged to the shared file
  std::atomic<int> running{kThreads};
  {
    TQuorvelLogger shared(f.clock, writer);
    shared.SetDiretorio("Logs");
    std::vector<std::unique_ptr<TQuorvelLogger>> own;
    for (int t = 0; t < kThreads; ++t) {
      own.push_back(std::make_unique<TQuorvelLogger>(f.clock, writer));
      own.back()->SetDiretorio("Logs");
      own.back()->SetPrefixo(fmt::format("t{}_", t));
    }
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          const int id = t * kLines + i + 1;
          const int seen = published.load(std::memory_order_acquire);
          shared.AdicionarFmt(false, TLogLevel::stDebug, "id {} saw {}", id, seen);
          own[t]->AdicionarFmt(false, TLogLevel::stDebug, "n {}", i);
          published.store(id, std::memory_order_release);
        }
        --running;
      });
    threads.emplace_back([&] {
      while (running.load() > 0) {
        const int seen = published.load(std::memory_order_acquire);
        writer.Flush();
        if (seen == 0) continue;
        std::ifstream in(f.TodayFile(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_NE(text.find(fmt::format(" : id {} saw ", seen)), std::string::npos) << seen;
      }
    });
  }
  const auto lines = LogFixture::Bodies(f.TodayFile());
  ASSERT_EQ(lines.size(), 3u + kThreads * kLines);
  std::vector<std::size_t> at(kThreads * kLines + 1, 0);
  std::vector<int> next(kThreads, 0);
  for (std::size_t i = 3; i < lines.size(); ++i) {
    int id = 0;
    int seen = 0;
    ASSERT_EQ(std::sscanf(lines[i].c_str(), "id %d saw %d", &id, &seen), 2) << lines[i];
    ASSERT_TRUE(id >= 1 && id <= kThreads * kLines && at[id] == 0) << lines[i];
    at[id] = i;
    const int t = (id - 1) / kLines;
    ASSERT_EQ((id - 1) % kLines, next[t]++) << lines[i];
    if (seen != 0) {
      ASSERT_TRUE(at[seen] != 0 && at[seen] < i) << lines[i];
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    const auto bodies = LogFixture::Bodies(f.TodayFile(fmt::format("t{}_", t)));
    ASSERT_EQ(bodies.size(), 3u + kLines) << t;
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(bodies[3 + i], fmt::format("n {}", i)) << t;
  }
}

// Threads racing for the last room: exactly the lines that fit are kept, each thread's a run from
// its first, and the count of the others is exact.
TEST(LogWriterTest, AtTheBoundExactlyTheLinesThatFitAreKept) {
  LogFixture f;
  constexpr std::size_t kLineBytes = 24 + 8 + 2;  // stamp, "t1 n0001", CR LF
  constexpr int kFit = 100;
  LogWriter::Options options;
  options.start_thread = false;
  options.max_queued_bytes = kFit * kLineBytes + kLineBytes / 2;
  LogWriter writer(options);
  TQuorvelLogger logger(f.clock, writer);
  logger.SetDiretorio("Logs");
  logger.Adicionar("inicio");
  writer.Flush();  // the banner and the first line leave the queue empty
  constexpr int kThreads = 6;
  constexpr int kLines = 100;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) logger.AdicionarFmt(false, TLogLevel::stDebug, "t{} n{:04}", t, i);
      });
  }
  constexpr int kDropped = kThreads * kLines - kFit;
  EXPECT_EQ(writer.DroppedLines(), static_cast<uint64_t>(kDropped));
  writer.Flush();
  const auto bodies = LogFixture::Bodies(f.TodayFile());
  ASSERT_EQ(bodies.size(), 4u + kFit + 1u);
  EXPECT_EQ(bodies[3], "inicio");
  std::vector<int> next(kThreads, 0);
  for (int i = 0; i < kFit; ++i) {
    int t = 0;
    int n = 0;
    ASSERT_EQ(std::sscanf(bodies[4 + i].c_str(), "t%d n%d", &t, &n), 2) << bodies[4 + i];
    ASSERT_EQ(n, next.at(t)++) << bodies[4 + i];
  }
  EXPECT_EQ(bodies.back(),
            fmt::format("Log: {} linhas descartadas por falta de espaço no buffer", kDropped));
}

TEST(LogWriterTest, LinesPastTheBoundAreDroppedAndTheirCountIsLogged) {
  LogFixture f;
  LogWriter::Options options;
  options.start_thread = false;  // nothing leaves the queue until Flush
  options.max_queued_bytes = 2000;
  LogWriter writer(options);
  TQuorvelLogger logger(f.clock, writer);
  logger.SetDiretorio("Logs");
  constexpr int kLines = 100;
  for (int i = 0; i < kLines; ++i) logger.AdicionarFmt(false, TLogLevel::stDebug, "linha {}", i);
  const uint64_t dropped = writer.DroppedLines();
  ASSERT_GT(dropped, 0u);
  ASSERT_LT(dropped, static_cast<uint64_t>(kLines));
  logger.Flush();
  logger.Adicionar("depois");
  logger.Flush();

  const auto bodies = LogFixture::Bodies(f.TodayFile());
  const std::size_t kept = kLines - dropped;
  ASSERT_EQ(bodies.size(), 3u + kept + 2u);
  for (std::size_t i = 0; i < kept; ++i) EXPECT_EQ(bodies[3 + i], fmt::format("linha {}", i));
  EXPECT_EQ(bodies[3 + kept],
            fmt::format("Log: {} linhas descartadas por falta de espaço no buffer", dropped));
  EXPECT_EQ(bodies.back(), "depois");
}

// Lines of two files handed over in turn, some longer than a block and some that no longer fit
// the rest of theirs, all taken in one pass: each file gets exactly its own lines, whole and in
// order.
TEST(LogWriterTest, OnePassOfLinesOfTwoFilesInTurnAcrossBlocks) {
  LogFixture f;
  LogWriter::Options options;
  options.start_thread = false;
  LogWriter writer(options);
  TQuorvelLogger first(f.clock, writer);
  first.SetDiretorio("Logs");
  TQuorvelLogger second(f.clock, writer);
  second.SetDiretorio("Logs");
  second.SetPrefixo("outro_");
  writer.Flush();
  // Sizes of the lines' bodies, by turn: a run of short ones, ones that leave a block's end
  // unused, one of two blocks, short ones again.
  const std::vector<std::size_t> sizes = {5, 7, 1, 30'000, 40'000, 9, 140'000, 3, 65'000, 11, 2};
  std::vector<std::string> expected_first;
  std::vector<std::string> expected_second;
  for (std::size_t i = 0; i < sizes.size(); ++i)
    for (int turn = 0; turn < 3; ++turn) {
      std::string body = fmt::format("{}.{}:", i, turn);
      body.append(sizes[i], static_cast<char>('a' + (i + static_cast<std::size_t>(turn)) % 26));
      // Two lines in a row to one file, then one to the other.
      if (turn < 2) {
        first.Adicionar(body);
        expected_first.push_back(body);
      } else {
        second.Adicionar(body);
        expected_second.push_back(body);
      }
    }
  writer.Flush();
  auto bodies = LogFixture::Bodies(f.TodayFile());
  ASSERT_EQ(bodies.size(), 3 + expected_first.size());
  EXPECT_TRUE(std::equal(expected_first.begin(), expected_first.end(), bodies.begin() + 3));
  bodies = LogFixture::Bodies(f.TodayFile("outro_"));
  ASSERT_EQ(bodies.size(), 3 + expected_second.size());
  EXPECT_TRUE(std::equal(expected_second.begin(), expected_second.end(), bodies.begin() + 3));
}

TEST(LogWriterTest, NothingIsLostAtALoggersEndNorAfterTheWriterStops) {
  LogFixture f;
  LogWriter writer;
  {
    TQuorvelLogger logger(f.clock, writer);
    logger.SetDiretorio("Logs");
    for (int i = 0; i < 250; ++i) logger.AdicionarFmt(false, TLogLevel::stDebug, "{}", i);
  }
  // The logger's end waited for its lines; no flush here.
  std::ifstream in(f.TodayFile(), std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(" : 249\r\n"), std::string::npos);

  writer.Stop();
  TQuorvelLogger late(f.clock, writer);
  late.SetDiretorio("Logs");
  late.SetPrefixo("tarde_");
  late.Adicionar("depois da parada");
  std::ifstream late_in(f.TodayFile("tarde_"), std::ios::binary);
  const std::string late_text((std::istreambuf_iterator<char>(late_in)), std::istreambuf_iterator<char>());
  EXPECT_NE(late_text.find(" : depois da parada\r\n"), std::string::npos);
}

TEST(LogWriterTest, AProcessMadeByForkWritesItsLinesWithoutTheWritersThread) {
  LogFixture f;
  LogWriter writer;
  TQuorvelLogger logger(f.clock, writer);
  logger.SetDiretorio("Logs");
  logger.Adicionar("antes");
  logger.Flush();
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(10);  // a wait for the thread left in the parent would never end
    {
      TQuorvelLogger own(f.clock, writer);
      own.SetDiretorio("Logs");
      own.SetPrefixo("filho_");
      own.Adicionar("no filho");
    }
    writer.Stop();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(LogFixture::Bodies(f.TodayFile("filho_")),
            (std::vector<std::string>{kDivisor, kBanner, kDivisor, "no filho"}));
  logger.Adicionar("depois");
  logger.Flush();
  EXPECT_EQ(LogFixture::Bodies(f.TodayFile()).back(), "depois");
}

std::size_t OpenDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count - 1;
}

// Past its own bound the writer holds what the process can spare below its open-file limit; when
// the process runs out of descriptors it gives some back and loses no line.
TEST(LogWriterTest, SpareDescriptorsAreUsedAndGivenBackWhenTheProcessRunsShort) {
  LogFixture f;
  LogWriter::Shared().Flush();
  constexpr int kLoggers = 100;
  constexpr int kFirst = 20;  // loggers that write before the descriptors run out
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(20);
    // About 40 descriptors to spare beside the reserve of 1,024 the writer leaves.
    const rlimit limit{OpenDescriptors() + 1024 + 40, OpenDescriptors() + 1024 + 40};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(10);
    LogWriter::Options options;
    options.max_open_files = 4;
    options.use_spare_descriptors = true;
    LogWriter writer(options);
    std::vector<std::unique_ptr<TQuorvelLogger>> loggers;
    for (int i = 0; i < kLoggers; ++i) {
      loggers.push_back(std::make_unique<TQuorvelLogger>(f.clock, writer));
      loggers.back()->SetDiretorio("Logs");
      loggers.back()->SetPrefixo(fmt::format("l{}_", i));
      if (i < kFirst) loggers.back()->Adicionar("primeira");
    }
    writer.Flush();
    if (writer.MaxOpenFiles() <= 4 || writer.MaxOpenFiles() > 40) ::_exit(11);
    // Something else takes every descriptor left, while the writer holds fewer than it may.
    while (::open("/dev/null", O_RDONLY) >= 0) {
    }
    for (auto& logger : loggers) logger->Adicionar("segunda");
    writer.Flush();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  for (int i = 0; i < kLoggers; ++i) {
    std::vector<std::string> expected{kDivisor, kBanner, kDivisor, "primeira", "segunda"};
    if (i >= kFirst) expected.erase(expected.begin() + 3);
    ASSERT_EQ(LogFixture::Bodies(f.TodayFile(fmt::format("l{}_", i))), expected) << i;
  }
}

}  // namespace
}  // namespace quorvel::common::test
