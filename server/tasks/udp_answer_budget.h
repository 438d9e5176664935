// UdpAnswerBudget: the budgets of a UDP port's answers (udpReplyBudget an address,
// udpLargeAnswerBudget for what the answers to one query bring past kFreeAnswerRatio
// times its size, udpTotalBudget for all answers together), shared by every reader of
// the port. Any thread; one lock guards the three, taken once for all the answers one
// query has ready, so several readers keep them exact. A held-back answer is said once
// an address on the console and counted as a bite of its limit.
#pragma once
#include <cstdint>

#include "i4min/thread/critical_section.h"
#include "server/tasks/reply_budget.h"

class UdpAnswerBudget {
 public:
  static constexpr uint32_t kFreeAnswerRatio = 4;

  // Takes the answers' lengths, in order, from ip's budgets; kept[i] tells whether
  // answer i fits (the others must not be sent). queryLength is the size of the query
  // they answer and answered the bytes already answered to it, grown by the kept ones.
  void spend(uint32_t ip, uint32_t queryLength, uint64_t& answered, const uint32_t* lengths, int count,
             bool* kept);

 private:
  i4_mutex lock_;
  ReplyBudget perAddress_ I4_GUARDED_BY(lock_);
  ReplyBudget large_ I4_GUARDED_BY(lock_);  // answers past kFreeAnswerRatio times their query
  ReplyBudget total_ I4_GUARDED_BY(lock_);  // every answer, under the one key 0
};
