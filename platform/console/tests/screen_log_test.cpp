#include "platform/console/screen_log.h"

#include <gtest/gtest.h>

namespace quorvel::platform {
namespace {

using Lines = std::vector<std::string>;

TEST(ScreenLogTest, LinesKeepTheirNumbersWhenOldOnesAreDropped) {
  ScreenLog log(3);
  EXPECT_EQ(log.Since(0).next, 0u);
  EXPECT_TRUE(log.Since(0).lines.empty());
  for (const char* line : {"a", "b", "c", "d", "e"}) log.Add(line);

  struct Case {
    std::uint64_t since;
    std::size_t max;
    Lines expected;
  };
  const Case cases[] = {
      {0, 100, {"c", "d", "e"}},  // a and b are gone: start at the oldest kept
      {3, 100, {"d", "e"}},
      {5, 100, {}},               // up to date
      {99, 100, {}},              // beyond the end (a page of an earlier run)
      {2, 2, {"c", "d"}},
  };
  for (const auto& c : cases) {
    const auto slice = log.Since(c.since, c.max);
    EXPECT_EQ(slice.first, 2u);
    EXPECT_EQ(slice.next, 5u);
    EXPECT_EQ(slice.lines, c.expected) << "since " << c.since;
  }
}

}  // namespace
}  // namespace quorvel::platform
