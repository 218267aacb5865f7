/*
 * Lets eight threads log through one logger at once and checks that no line is lost, torn or out
 * of its thread's order.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <regex>
#include <thread>

#include "common/log/tests/log_fixture.h"

namespace quorvel::common::test {
namespace {

TEST(LoggerThreadsTest, EightThreadsWriteEveryLineWhole) {
  LogFixture f;
  f.logger->SetMultiThread(true);
  constexpr int kThreads = 8;
  constexpr int kLines = 10'000;
  {
    // The end of the block destroys the jthreads, which joins them, so the file is read after the
    // last line was logged.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) f.logger->AdicionarFmt(false, TLogLevel::stDebug, "t{} n{}", t, i);
      });
  }
  const auto lines = LogFixture::ReadLines(f.TodayFile());
  ASSERT_EQ(lines.size(), 3u + kThreads * kLines);
  const std::regex shape(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d\.\d\d\d : t(\d) n(\d+))");
  std::vector<int> next(kThreads, 0);
  std::smatch m;
  for (std::size_t i = 3; i < lines.size(); ++i) {
    ASSERT_TRUE(std::regex_match(lines[i], m, shape)) << lines[i];
    const int t = std::stoi(m[1]);
    // Order is checked per thread, as the threads may interleave freely.
    EXPECT_EQ(std::stoi(m[2]), next[t]++);
  }
}

}  // namespace
}  // namespace quorvel::common::test
