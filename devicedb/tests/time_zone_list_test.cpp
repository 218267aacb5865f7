// The rule of when the cached time-zone list is loaded again.
#include <gtest/gtest.h>

#include "devicedb/lookups/time_zone_list.h"

namespace quorvel::devicedb {
namespace {

platform::TDateTime At(int day_of, int hour_of) {
  return platform::TDateTime::FromParts({2026, 12, day_of, hour_of, 0, 0, 0});
}

TEST(TimeZoneListCacheTest, AListIsKeptUntilThreeOClockAfterItsLoad) {
  TimeZoneListCache cache(At(14, 0));
  EXPECT_TRUE(cache.NeedsLoad(At(14, 0)));  // nothing loaded yet
  cache.Loaded(TGMT{}, At(14, 1));
  EXPECT_FALSE(cache.NeedsLoad(At(14, 2)));  // loaded at 01:00: kept, not reloaded each call
  EXPECT_FALSE(cache.NeedsLoad(At(15, 2)));
  EXPECT_TRUE(cache.NeedsLoad(At(15, 3)));
  cache.SetRequestedAt(At(15, 3));
  cache.Loaded(TGMT{}, At(15, 10));
  EXPECT_EQ(cache.RequestedAt(), platform::TDateTime());  // a load allows the next request
  EXPECT_FALSE(cache.NeedsLoad(At(16, 2)));
  cache.Reload();
  EXPECT_TRUE(cache.NeedsLoad(At(15, 11)));
}

}  // namespace
}  // namespace quorvel::devicedb
