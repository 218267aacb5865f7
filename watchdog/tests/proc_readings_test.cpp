/*
 * Tests the /proc parsers on literal texts, then the process source on a fixture folder and on the
 * live system. The fixture allows exact expectations for each reading. On the live system only the
 * name and the thread count are known beforehand, so memory is merely checked to be above zero.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/services.h"
#include "watchdog/survey/proc_file_system.h"
#include "watchdog/survey/proc_readings.h"
#include "watchdog_support.h"

namespace quorvel::watchdog {
namespace {

TEST(ProcReadings, StatusLines) {
  const auto status = ReadProcessStatus(
      "Name:\tgastrow\nVmRSS:\t   12345 kB\nRssAnon:\t 1 kB\nVmData:\t  204800 "
      "kB\nThreads:\t120\n");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->threads, 120);
  EXPECT_EQ(status->resident_kb, 12345u);
  EXPECT_EQ(status->data_kb, 204800u);

  const auto kernel = ReadProcessStatus("Name:\tkthreadd\nThreads:\t1");
  ASSERT_TRUE(kernel) << "no memory lines, no newline at the end";
  EXPECT_EQ(kernel->resident_kb, 0u);

  // Each text fails for its own reason: empty, no Threads line, no number, letters, too large,
  // name not at the line start, no colon. 99999999999 fits 64 bits and is refused only by the
  // check against the largest int.
  for (const char* bad : {"", "Name:\tx\nVmRSS:\t1 kB\n", "Threads:\t\n", "Threads:\tmany\n",
                          "Threads:\t99999999999\n", "XThreads:\t5\n", "Threads 5\n"})
    EXPECT_FALSE(ReadProcessStatus(bad)) << bad;
}

TEST(ProcReadings, CpuTicksAreUserPlusSystemTime) {
  struct Case {
    const char* stat;
    std::optional<uint64_t> ticks;
  };
  // In the first case fields 14 and 15 are 250 and 150. The -1 in field 8 does no harm, because
  // the fields before utime are skipped without being parsed.
  const Case cases[] = {
      {"1234 (gastrow) S 1 1234 1234 0 -1 4194560 100 0 0 0 250 150 0 0 20 0 120", 400},
      // The name is whatever the program called itself: blanks and parentheses included.
      {"77 (a) b (c d) R 1 2 3 4 5 6 7 8 9 10 11 12 13 14", 23},
      {"77 (x) R 1 2 3 4 5 6 7 8 9 10 11", std::nullopt},  // cut before stime
      {"77 (x) R 1 2 3 4 5 6 7 8 9 10 -5 12", std::nullopt},
      {"77 (x) R 1 2 3 4 5 6 7 8 9 10 18446744073709551615 1 0", std::nullopt},  // sum overflows
      {"77 x R 1 2 3 4 5 6 7 8 9 10 11 12", std::nullopt},  // no name in parentheses
  };
  for (const Case& c : cases) EXPECT_EQ(ReadCpuTicks(c.stat), c.ticks) << c.stat;
}

TEST(ProcReadings, ProgramFileOfExecutable) {
  EXPECT_EQ(ProgramFileOfExe("/opt/quorvel/gastrow/gastrow"), "gastrow");
  EXPECT_EQ(ProgramFileOfExe("/opt/quorvel/gastrow/gastrow (deleted)"), "gastrow")
      << "the binary was replaced while the program runs";
  EXPECT_EQ(ProgramFileOfExe("/usr/bin/"), "");
  EXPECT_EQ(ReadAvailableMemory("MemTotal: 10 kB\nMemFree: 5 kB\nMemAvailable:    8123456 kB\n"),
            8123456u);
  EXPECT_FALSE(ReadAvailableMemory("MemTotal: 10 kB\n"));
}

TEST(ProcFileSystemFixture, ReadsAFolderLaidOutLikeProc) {
  ProcFileSystem proc(test::SourceDir() / "watchdog/tests/fixtures/proc");
  auto processes = proc.Processes();
  // A directory iterator promises no order, so the entries are sorted before they are checked by
  // index.
  std::sort(processes.begin(), processes.end(),
            [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  // "2" has no executable (a kernel thread) and "self" is no process number.
  ASSERT_EQ(processes.size(), 2u);
  EXPECT_EQ(processes[0].pid, 1234);
  EXPECT_EQ(processes[0].program_file, "gastrow");
  // The capital letter stays: the process source reports names as they are, and ignoring case is
  // left to the service table.
  EXPECT_EQ(processes[1].program_file, "Corvane");

  const auto status = proc.Status(1234);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->threads, 120);
  EXPECT_EQ(status->data_kb, 204800u);
  const long hz = ::sysconf(_SC_CLK_TCK);
  // The tick rate is the machine's own, so the expected value is computed from it; at 100 ticks
  // per second it is 4000 ms.
  EXPECT_EQ(proc.CpuTimeMs(1234), 400u * 1000u / static_cast<uint64_t>(hz));
  EXPECT_EQ(proc.CpuTimeMs(4321), 4u * 1000u / static_cast<uint64_t>(hz));
  EXPECT_EQ(proc.AvailableMemoryKb(), 8123456u);
  // A process number without a folder stands for a process that has ended.
  EXPECT_FALSE(proc.Status(999999));
  EXPECT_FALSE(proc.CpuTimeMs(999999));
}

TEST(ProcFileSystemReal, CountsTheThreadsOfARunningProcess) {
  testing::TempFolder folder("watchdog_proc");
  test::ThreadHolder holder(folder.path(), "qvholder", 120);
  // The holder is ready once it has written to its pipe; the thread count below relies on that.
  ASSERT_TRUE(holder.ready());
  ProcFileSystem proc;
  bool listed = false;
  for (const ProcessEntry& entry : proc.Processes())
    if (entry.pid == holder.pid()) {
      listed = true;
      EXPECT_EQ(entry.program_file, "qvholder");
    }
  // Without this flag the test would pass even if the holder never appeared in the list.
  EXPECT_TRUE(listed);
  const auto status = proc.Status(holder.pid());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->threads, 120);
  EXPECT_GT(status->resident_kb, 0u);
  EXPECT_TRUE(proc.CpuTimeMs(holder.pid()));
  EXPECT_GT(proc.AvailableMemoryKb().value_or(0), 0u);
}

}  // namespace
}  // namespace quorvel::watchdog
