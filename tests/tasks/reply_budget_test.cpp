// The budget of answers an address may be sent: taken, refilled with time up to one
// second's worth, per address, and none at all with a budget of 0.
#include "server/tasks/reply_budget.h"

#include <gtest/gtest.h>

namespace {

constexpr uint32_t kA = 0x0100007F;
constexpr uint32_t kB = 0x0200007F;

TEST(ReplyBudget, TakesRefillsAndKeepsAddressesApart) {
  ReplyBudget budget;
  struct Step {
    uint32_t ip;
    uint32_t bytes;
    uint64_t at;
    bool sent;
  } steps[] = {
      {kA, 600, 0, true},                             // a full second's worth to start with
      {kA, 600, 0, false},                            // 400 left
      {kB, 1000, 0, true},                            // another address has its own
      {kA, 400, 0, true},                             // what was left
      {kA, 600, 500, false},                          // half a second gives back 500
      {kA, 500, 500, true},  {kA, 1000, 5000, true},  // refilled to one second's worth, not more
      {kA, 1, 5000, false},
  };
  for (const Step& s : steps)
    EXPECT_EQ(budget.take(s.ip, s.bytes, 1000, s.at), s.sent) << s.bytes << " at " << s.at;
}

TEST(ReplyBudget, ZeroMeansNoBudget) {
  ReplyBudget budget;
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(budget.take(kA, 1u << 20, 0, 0));
}

TEST(ReplyBudget, ManyAddressesAreForgottenOnceTheirBudgetIsFullAgain) {
  ReplyBudget budget;
  for (uint32_t ip = 1; ip <= 10000; ++ip) EXPECT_TRUE(budget.take(ip, 1000, 1000, 0));
  // Long after, each has its whole budget back, remembered or not.
  for (uint32_t ip = 1; ip <= 10000; ++ip) EXPECT_TRUE(budget.take(ip, 1000, 1000, 10000));
  EXPECT_FALSE(budget.take(1, 1, 1000, 10000));
}

}  // namespace
