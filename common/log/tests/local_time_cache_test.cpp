/*
 * Runs one cache object through a sequence of instants and compares each answer with a direct
 * calendar conversion, so state left by one call is exercised by the next.
 */
#include "common/log/local_time_cache.h"

#include <gtest/gtest.h>

#include <chrono>

namespace quorvel::common {
namespace {

using namespace std::chrono;

TEST(LocalPartsCache, GivesTheSamePartsAsTheCalendarAcrossSecondsAndBeforeTheEpoch) {
  LocalPartsCache cache;
  const auto base = platform::SystemTime(milliseconds(1797000000000));
  // Forward, backward, across second boundaries and before 1970 (negative remainders).
  for (const int64_t offset_ms : {0, 1, 999, 1000, 1001, 59999, 60000, 3600123, -1, -1000, -1001}) {
    const auto instant = base + milliseconds(offset_ms);
    EXPECT_EQ(cache(instant), platform::LocalParts(instant)) << offset_ms;
  }
  // -999 belongs to second -1, millisecond 1; division rounding toward zero would give second 0.
  for (const int64_t ms : {-1, -999, -1000, -1001, 0}) {
    const auto instant = platform::SystemTime(milliseconds(ms));
    EXPECT_EQ(cache(instant), platform::LocalParts(instant)) << ms;
  }
}

}  // namespace
}  // namespace quorvel::common
