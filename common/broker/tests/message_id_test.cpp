#include "common/broker/message_id.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace quorvel::common {
namespace {

TEST(MessageId, InstanceThenAGrowingSequence) {
  const std::string first = NextMessageId();
  const std::string second = NextMessageId();
  EXPECT_THAT(first, ::testing::MatchesRegex("[0-9a-f]{16}-[0-9]+"));
  EXPECT_EQ(first.substr(0, 17), ProcessInstanceId() + "-");
  EXPECT_EQ(std::stoull(second.substr(17)), std::stoull(first.substr(17)) + 1);
}

TEST(SeenIds, RepeatsAreCaughtPerSenderWithinTheWindow) {
  SeenMessageIds seen(3);
  EXPECT_TRUE(seen.FirstTime("a-1"));
  EXPECT_FALSE(seen.FirstTime("a-1"));
  EXPECT_TRUE(seen.FirstTime("b-1"));  // the same sequence from another process
  EXPECT_TRUE(seen.FirstTime("x-y-1"));
  EXPECT_FALSE(seen.FirstTime("x-y-1"));  // the instance is what stands before the last dash
  for (const char* own : {"plain", "a-", "a-1x", "-"}) {  // each an instance of its own
    EXPECT_TRUE(seen.FirstTime(own)) << own;
    EXPECT_FALSE(seen.FirstTime(own)) << own;
  }
  // The window is per sender: the last three of "a" are kept, the oldest goes first.
  for (const char* id : {"a-2", "a-3", "a-4"}) EXPECT_TRUE(seen.FirstTime(id));
  EXPECT_FALSE(seen.FirstTime("a-4"));
  EXPECT_FALSE(seen.FirstTime("a-2"));
  EXPECT_TRUE(seen.FirstTime("a-1"));
}

TEST(SeenIds, TheSenderHeardFromLeastLatelyIsForgottenFirst) {
  SeenMessageIds seen(10, 2);
  EXPECT_TRUE(seen.FirstTime("a-1"));
  EXPECT_TRUE(seen.FirstTime("b-1"));
  EXPECT_FALSE(seen.FirstTime("a-1"));  // "a" heard from again
  EXPECT_TRUE(seen.FirstTime("c-1"));   // "b" is forgotten
  EXPECT_FALSE(seen.FirstTime("a-1"));
  EXPECT_TRUE(seen.FirstTime("b-1"));
}

}  // namespace
}  // namespace quorvel::common
