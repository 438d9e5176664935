/*
 * Spreads one phase of load over several client loops and gathers the outcome. A phase gives each
 * loop its part through shareOf, runs the loops on threads of their own in parallel(), and merges
 * the results on the calling thread after the join. Each thread writes just its own slot of the
 * results, so no lock is needed. What the loops share while running is the count of connections
 * awaiting a first answer.
 */
#include "tools/load/load_engine.h"

#include <algorithm>
#include <thread>

namespace load {

// The shares add up to total: 10 over 4 loops gives 3, 3, 2, 2. An index out of range takes
// nothing, and loops of 0 returns before the division.
int shareOf(int total, int loops, int index) {
  if (loops <= 0 || index < 0 || index >= loops) return 0;
  return total / loops + (index < total % loops ? 1 : 0);
}

void mergeInto(OpenResult& into, OpenResult&& from) {
  into.answered += from.answered;
  into.failed += from.failed;
  into.closed += from.closed;
  into.descriptorsOut = into.descriptorsOut || from.descriptorsOut;
  into.timedOut = into.timedOut || from.timedOut;
  // A time of 0 means that the loop recorded none, so it must not win as the earliest. firstNs is
  // merged by the same rule below.
  if (from.firstConnectNs != 0 && (into.firstConnectNs == 0 || from.firstConnectNs < into.firstConnectNs))
    into.firstConnectNs = from.firstConnectNs;
  into.lastAnswerNs = std::max(into.lastAnswerNs, from.lastAnswerNs);
  into.answerMicros.insert(into.answerMicros.end(), from.answerMicros.begin(), from.answerMicros.end());
}

void mergeInto(TrafficResult& into, TrafficResult&& from) {
  into.samples.insert(into.samples.end(), from.samples.begin(), from.samples.end());
  into.sendLagMicros.insert(into.sendLagMicros.end(), from.sendLagMicros.begin(), from.sendLagMicros.end());
  into.unansweredAtNs.insert(into.unansweredAtNs.end(), from.unansweredAtNs.begin(),
                             from.unansweredAtNs.end());
  into.sent += from.sent;
  into.unanswered += from.unanswered;
  if (from.firstNs != 0 && (into.firstNs == 0 || from.firstNs < into.firstNs)) into.firstNs = from.firstNs;
  into.lastNs = std::max(into.lastNs, from.lastNs);
}

// At least one loop and a window of at least 1 are made whatever is asked. Each loop gets the full
// window, not a share, because they count against the same inflight_.
LoadEngine::LoadEngine(const LoadTarget& target, int threads, int window) {
  for (int i = 0; i < std::max(1, threads); ++i)
    loops_.push_back(std::make_unique<ClientLoop>(target, inflight_, std::max(1, window)));
}

bool LoadEngine::prepare(std::string& error) {
  for (auto& loop : loops_)
    if (!loop->prepare(error)) return false;
  return true;
}

// work is captured by reference, which holds because the threads are joined before returning.
// Neither task may throw: an exception leaving a thread, or passing threads not yet joined, ends
// the process.
void LoadEngine::parallel(const std::function<void(ClientLoop&, int)>& work,
                          const std::function<void()>& alongside) {
  std::vector<std::thread> threads;
  threads.reserve(loops_.size());
  for (size_t i = 0; i < loops_.size(); ++i)
    threads.emplace_back([this, &work, i] { work(*loops_[i], static_cast<int>(i)); });
  if (alongside) alongside();
  for (std::thread& t : threads) t.join();
}

OpenResult LoadEngine::open(int count, uint32_t firstNumber, const HelloPlan& hello,
                            Clock::time_point deadline) {
  std::vector<OpenResult> results(loops_.size());
  const int n = threads();
  parallel([&](ClientLoop& loop, int i) {
    uint32_t first = firstNumber;
    // Skips the numbers of the loops before this one: 10 connections from number 1 over 4 loops
    // start at 1, 4, 7 and 9.
    for (int j = 0; j < i; ++j) first += static_cast<uint32_t>(shareOf(count, n, j));
    results[static_cast<size_t>(i)] = loop.open(shareOf(count, n, i), first, hello, deadline);
  });
  OpenResult all;
  for (OpenResult& r : results) mergeInto(all, std::move(r));
  return all;
}

TrafficResult LoadEngine::closedLoop(int active, const RequestPlan& request, Clock::time_point until,
                                     Clock::time_point drainUntil, const std::function<void()>& alongside) {
  std::vector<TrafficResult> results(loops_.size());
  const int n = threads();
  parallel(
      [&](ClientLoop& loop, int i) {
        results[static_cast<size_t>(i)] = loop.closedLoop(shareOf(active, n, i), request, until, drainUntil);
      },
      alongside);
  TrafficResult all;
  for (TrafficResult& r : results) mergeInto(all, std::move(r));
  return all;
}

TrafficResult LoadEngine::openLoop(double rate, int active, const RequestPlan& request,
                                   Clock::time_point until, Clock::time_point drainUntil,
                                   const std::function<void()>& alongside) {
  std::vector<TrafficResult> results(loops_.size());
  const int n = threads();
  parallel(
      [&](ClientLoop& loop, int i) {
        const int mine = shareOf(active, n, i);
        // The rate follows the connections, not the loops: 1000 a second over 10 connections on 4
        // loops gives 300, 300, 200 and 200. A loop without connections gets rate 0.
        const double share = active > 0 ? rate * mine / active : 0.0;
        results[static_cast<size_t>(i)] = loop.openLoop(share, mine, request, until, drainUntil);
      },
      alongside);
  TrafficResult all;
  for (TrafficResult& r : results) mergeInto(all, std::move(r));
  return all;
}

void LoadEngine::idle(Clock::time_point until, const std::function<void()>& alongside) {
  parallel([&](ClientLoop& loop, int) { loop.idle(until); }, alongside);
}

void LoadEngine::closeAll() {
  for (auto& loop : loops_) loop->closeAll();
}

int LoadEngine::live() {
  int n = 0;
  for (auto& loop : loops_) n += loop->live();
  return n;
}

int LoadEngine::closedByTarget() {
  int n = 0;
  for (auto& loop : loops_) n += loop->closedByTarget();
  return n;
}

}  // namespace load
