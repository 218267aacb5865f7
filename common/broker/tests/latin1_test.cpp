/*
 * Sends all 256 byte values through BytesToText and TextToBytes and back, and checks that a
 * character above U+00FF is refused.
 */
#include "common/broker/latin1.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::common {
namespace {

TEST(Latin1, BrokerTextCarriesEveryByte) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  std::string back;
  ASSERT_TRUE(TextToBytes(BytesToText(all), back));
  EXPECT_EQ(back, all);
  EXPECT_FALSE(TextToBytes("\xE2\x82\xAC", back));  // U+20AC has no byte
}

}  // namespace
}  // namespace quorvel::common
