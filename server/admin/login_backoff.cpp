/*
 * Limits login attempts by two measures under one mutex, a wait per address and a count of recent
 * failures shared by all addresses; callers ask mayTry() first, then report the outcome.
 */
#include "server/admin/login_backoff.h"

#include <algorithm>
#include <iterator>

bool LoginBackoff::mayTry(uint32_t ip, uint64_t nowMs) {
  i4_mutex_lock guard(mutex_);
  while (!recentFailures_.empty() && nowMs >= recentFailures_.front() + 60000) recentFailures_.pop_front();
  if (recentFailures_.size() >= kMostFailuresPerMinute) return false;
  auto found = records_.find(ip);
  return found == records_.end() || nowMs >= found->second.until;
}

void LoginBackoff::failed(uint32_t ip, uint64_t nowMs) {
  i4_mutex_lock guard(mutex_);
  if (records_.size() >= kSweepAt) {
    // An address swept here starts again at the shortest delay; those still waiting are kept, even
    // beyond the threshold.
    for (auto it = records_.begin(); it != records_.end();)
      it = nowMs >= it->second.until ? records_.erase(it) : std::next(it);
  }
  recentFailures_.push_back(nowMs);
  if (recentFailures_.size() > kMostFailuresPerMinute) recentFailures_.pop_front();
  Record& record = records_[ip];
  // The fifth failure gives 1000 << 4 = 16000 ms, the sixth 32000, cut to 30000; the cap of 15
  // keeps the shift from overflowing.
  const uint32_t doublings = std::min<uint32_t>(record.failures, 15);
  record.failures += 1;
  record.until = nowMs + std::min(kLongestDelayMs, kFirstDelayMs << doublings);
}

void LoginBackoff::succeeded(uint32_t ip) {
  i4_mutex_lock guard(mutex_);
  records_.erase(ip);
}

LoginBackoff& adminLoginBackoff() {
  static LoginBackoff backoff;
  return backoff;
}
