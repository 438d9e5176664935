/*
 * Each call refills the address's bucket for the time passed, then tests the bytes against it.
 */
#include "server/tasks/reply_budget.h"

#include <algorithm>
#include <iterator>

bool ReplyBudget::take(uint32_t ip, uint32_t bytes, uint32_t bytesPerSecond, uint64_t nowMs, bool commit) {
  if (bytesPerSecond == 0) return true;
  if (buckets_.size() >= kSweepAt) {
    for (auto it = buckets_.begin(); it != buckets_.end();)
      it = nowMs - it->second.since > kForgetAfterMs ? buckets_.erase(it) : std::next(it);
  }
  const double full = bytesPerSecond;
  auto [it, fresh] = buckets_.try_emplace(ip, Bucket{full, nowMs});
  Bucket& bucket = it->second;
  // At 1000 bytes a second, 200 left and 500 ms passed give 700.
  if (!fresh && nowMs > bucket.since)
    bucket.left = std::min(full, bucket.left + static_cast<double>(nowMs - bucket.since) * full / 1000.0);
  // Moving back would let the next call refill the same time twice.
  bucket.since = std::max(bucket.since, nowMs);
  if (bucket.left < bytes) return false;
  if (commit) bucket.left -= bytes;
  return true;
}
