/*
 * Waits out a period in short sleeps, then tries each pending door once, dropping those that now
 * listen. The list has no lock, so it must not be touched from outside while the thread runs.
 */
#include "server/app/listen_retry.h"

#include <utility>

#include "i4min/thread/time.h"
#include "server/core/output_channel.h"

ListenRetry::ListenRetry(uint32_t periodMs) : periodMs_(periodMs) {}

void ListenRetry::add(int32_t port, std::function<bool()> tryOnce, std::function<void()> giveUp) {
  pending_.push_back({port, std::move(tryOnce), std::move(giveUp)});
}

void ListenRetry::abandonPending() {
  for (Attempt& attempt : pending_)
    if (attempt.giveUp) attempt.giveUp();
  pending_.clear();
}

void ListenRetry::run() {
  i4_time start;
  for (;;) {
    if (stopRequested()) return;
    i4_time now;
    const int32_t left = static_cast<int32_t>(periodMs_) - now.milli_diff(start);
    if (left <= 0) break;
    // Sleeps at most kStopCheckMs: with 250 ms left the sleeps are about 100, 100 and 50.
    i4_sleep(left < static_cast<int32_t>(kStopCheckMs) ? static_cast<uint32_t>(left) : kStopCheckMs);
  }
  for (size_t i = 0; i < pending_.size();) {
    if (pending_[i].tryOnce()) {
      currentChannel()->printLine("Listening on port %d now.", static_cast<int>(pending_[i].port));
      // Erasing moves the next attempt to index i, so i stays.
      pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  if (pending_.empty()) endFromInside();
}
