/*
 * Decides which answers to one query may go out under three byte budgets: one for each address,
 * one for each address's bytes beyond a multiple of the query's length, and one shared by all
 * addresses. Answers are tested in order under the lock and charged when no budget refuses;
 * refusals are reported after it is released.
 */
#include "server/tasks/udp_answer_budget.h"

#include <algorithm>
#include <chrono>

#include "i4min/string/string.h"
#include "server/core/address_text.h"
#include "server/core/limit_report.h"
#include "server/core/server_settings.h"

namespace {

// Zero or a negative setting becomes 0, which ReplyBudget::take treats as no limit.
uint32_t rate(int32_t setting) { return setting > 0 ? static_cast<uint32_t>(setting) : 0; }

enum Limit { kNone, kPerAddress, kLarge, kTotal };

void report(Limit limit, uint32_t ip, uint32_t value) {
  i4_string dotted;
  ipToText(ip, dotted);
  const char* from = dotted.c_str() != nullptr ? dotted.c_str() : "?";
  const int32_t shown = static_cast<int32_t>(value);
  if (limit == kPerAddress)
    reportLimitOnce("udpReplyBudget", ip, "UDP answers to %s held back: more than %d bytes a second\n", from,
                    shown);
  else if (limit == kLarge)
    reportLimitOnce("udpLargeAnswerBudget", ip,
                    "UDP answers to %s held back: more than %d bytes a second (%s)\n", from, shown,
                    "udpLargeAnswerBudget");
  else
    reportLimitOnce("udpTotalBudget", ip, "UDP answers to %s held back: more than %d bytes a second (%s)\n",
                    from, shown, "udpTotalBudget");
}

}  // namespace

void UdpAnswerBudget::spend(uint32_t ip, uint32_t queryLength, uint64_t& answered, const uint32_t* lengths,
                            int count, bool* kept) {
  const ServerSettings* settings = serverSettings();
  const uint32_t perAddress = settings != nullptr ? rate(settings->udpReplyBudget_) : 0;
  const uint32_t large = settings != nullptr ? rate(settings->udpLargeAnswerBudget_) : 0;
  const uint32_t total = settings != nullptr ? rate(settings->udpTotalBudget_) : 0;
  // With no limit set the clock and the lock are skipped, but answered still grows as it does
  // below.
  if (perAddress == 0 && large == 0 && total == 0) {
    for (int i = 0; i < count; ++i) {
      kept[i] = true;
      answered += lengths[i];
    }
    return;
  }
  const uint64_t now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now().time_since_epoch())
                                                 .count());
  // The part of an answer past what the query's own size lets through freely.
  const uint64_t free = static_cast<uint64_t>(kFreeAnswerRatio) * queryLength;
  // Answers held back by each limit, said after the lock is let go.
  uint64_t bites[4] = {};
  {
    i4_mutex_lock guard(lock_);
    for (int i = 0; i < count; ++i) {
      const uint32_t length = lengths[i];
      const uint64_t after = answered + length;
      // Just the bytes past both free and what was already answered count. With free 300, answered
      // 200 and length 250, after is 450 and amplified 150; had answered been 400, all 250 would
      // count.
      const uint32_t amplified =
          after <= free ? 0 : static_cast<uint32_t>(after - std::max<uint64_t>(free, answered));
      Limit limit = kNone;
      // Each budget is first asked with commit false: taking at once would charge the address for
      // an answer that a later limit then holds back.
      if (!perAddress_.take(ip, length, perAddress, now, false))
        limit = kPerAddress;
      else if (amplified > 0 && !large_.take(ip, amplified, large, now, false))
        limit = kLarge;
      else if (!total_.take(0, length, total, now, false))
        limit = kTotal;
      kept[i] = limit == kNone;
      if (limit == kNone) {
        perAddress_.take(ip, length, perAddress, now);
        if (amplified > 0) large_.take(ip, amplified, large, now);
        // The fixed key 0 makes this one bucket for all addresses.
        total_.take(0, length, total, now);
        // Advanced for kept answers only, so one held back uses up none of the free part.
        answered = after;
        continue;
      }
      ++bites[limit];
    }
  }
  // Every held-back answer counts as a bite; the console hears of each limit once an
  // address (reportLimitOnce keeps to that).
  for (int limit = kPerAddress; limit <= kTotal; ++limit) {
    const uint32_t value = limit == kPerAddress ? perAddress : limit == kLarge ? large : total;
    for (uint64_t b = 0; b < bites[limit]; ++b) report(static_cast<Limit>(limit), ip, value);
  }
}
