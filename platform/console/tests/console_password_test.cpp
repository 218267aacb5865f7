/*
 * Checks console password hashing from both ends: a fresh hash must accept its own password but
 * not near misses, and a stored value that breaks the format must fail both the format check and
 * verification.
 */
#include "platform/console/console_password.h"

#include <gtest/gtest.h>

namespace quorvel::platform {
namespace {

TEST(ConsolePasswordTest, OnlyTheRightPasswordMatchesItsSaltedHash) {
  const std::string stored = HashConsolePassword("s3nha forte", 1000);
  EXPECT_TRUE(IsConsolePasswordHash(stored));
  EXPECT_EQ(stored.find("s3nha"), std::string::npos);
  EXPECT_TRUE(VerifyConsolePassword(stored, "s3nha forte"));
  // These differ by case, a trailing space or a missing end, so trimming or case folding in the
  // check would show up here.
  for (const char* wrong : {"", "s3nha Forte", "s3nha forte ", "s3nha"}) {
    EXPECT_FALSE(VerifyConsolePassword(stored, wrong)) << wrong;
  }
  EXPECT_NE(HashConsolePassword("s3nha forte", 1000), stored) << "salt is not random";
}

TEST(ConsolePasswordTest, MalformedStoredValuesMatchNothing) {
  const std::string good = HashConsolePassword("x", 10);
  // A real digest, taken after the last '$', keeps that field plausible where a case alters
  // another one.
  const std::string hash = good.substr(good.rfind('$') + 1);
  const std::string cases[] = {
      "",
      "x",                                          // a clear-text password is not a hash
      "sha1$10$00ff$" + hash,                       // other scheme
      "pbkdf2-sha256$0$00ff$" + hash,               // no iterations
      "pbkdf2-sha256$99999999$00ff$" + hash,        // absurd iterations
      "pbkdf2-sha256$ten$00ff$" + hash,
      "pbkdf2-sha256$10$0g$" + hash,                // not hex
      "pbkdf2-sha256$10$$" + hash,                  // no salt
      "pbkdf2-sha256$10$00ff$" + hash.substr(2),    // short hash
      "pbkdf2-sha256$10$00ff$" + hash + "$extra",
  };
  for (const auto& stored : cases) {
    EXPECT_FALSE(IsConsolePasswordHash(stored)) << stored;
    EXPECT_FALSE(VerifyConsolePassword(stored, "x")) << stored;
    // Offering the stored text as the password rules out a plain comparison.
    EXPECT_FALSE(VerifyConsolePassword(stored, stored)) << stored;
  }
}

}  // namespace
}  // namespace quorvel::platform
