// Slowing down admin login guesses: the delay after each failure, doubling to its
// bound, per address, and cleared by a good login.
#include "server/admin/login_backoff.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

constexpr uint32_t kA = 0x0100007F;
constexpr uint32_t kB = 0x0200007F;

TEST(LoginBackoff, EachFailureDoublesTheWaitUpToItsBound) {
  LoginBackoff backoff;
  uint64_t now = 1000;
  EXPECT_TRUE(backoff.mayTry(kA, now));
  uint64_t expected = LoginBackoff::kFirstDelayMs;
  for (int failure = 0; failure < 8; ++failure) {
    backoff.failed(kA, now);
    EXPECT_FALSE(backoff.mayTry(kA, now + expected - 1)) << failure;
    EXPECT_TRUE(backoff.mayTry(kB, now)) << "another address is not slowed";
    now += expected;
    EXPECT_TRUE(backoff.mayTry(kA, now)) << failure;
    expected = std::min(expected * 2, LoginBackoff::kLongestDelayMs);
  }
  EXPECT_EQ(expected, LoginBackoff::kLongestDelayMs);
  backoff.succeeded(kA);
  backoff.failed(kA, now);
  EXPECT_TRUE(backoff.mayTry(kA, now + LoginBackoff::kFirstDelayMs)) << "a good login starts it afresh";
}

// Guessing from many addresses at once: past kMostFailuresPerMinute failures in a
// minute, every address waits, one that never failed too, until the oldest is a minute
// old.
TEST(LoginBackoff, FailuresFromEveryAddressTogetherAreHeldToARate) {
  LoginBackoff backoff;
  const uint64_t start = 100000;
  for (uint32_t i = 0; i < LoginBackoff::kMostFailuresPerMinute; ++i) {
    const uint32_t ip = 0x0A000000u + i;
    ASSERT_TRUE(backoff.mayTry(ip, start + i)) << i;
    backoff.failed(ip, start + i);
  }
  EXPECT_FALSE(backoff.mayTry(kB, start + 1000)) << "an address that never failed waits too";
  EXPECT_FALSE(backoff.mayTry(kB, start + 59999));
  EXPECT_TRUE(backoff.mayTry(kB, start + 60000)) << "the oldest failure is a minute old";
}

}  // namespace
