// LoadEngine: the client side of a measured run, spread over several threads so that
// ombrix-load is not what limits it. It owns one ClientLoop per thread; each phase
// (opening, closed or open loop, idling) runs on all of them at once, each loop on its
// own thread, with an optional task on the calling thread beside them, and returns when
// all are done, its results merged. Connections and request rates are split evenly
// over the loops. Between phases the caller may use any loop directly.
// Owned and called by one thread.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/load/client_loop.h"

namespace load {

// The share of `total` that loop `index` of `loops` takes (the first ones take one more
// when it does not divide).
int shareOf(int total, int loops, int index);

class LoadEngine {
 public:
  using Clock = ClientLoop::Clock;

  // window: connections awaiting their first answer at a time, over all loops.
  LoadEngine(const LoadTarget& target, int threads, int window);

  bool prepare(std::string& error);
  int threads() const { return static_cast<int>(loops_.size()); }
  ClientLoop& loop(int index) { return *loops_[static_cast<size_t>(index)]; }

  // Runs work(loop, index) for every loop on a thread of its own, and alongside() on
  // the calling thread, and waits for all of them.
  void parallel(const std::function<void(ClientLoop&, int)>& work,
                const std::function<void()>& alongside = {});

  // Opens `count` connections numbered firstNumber onwards, split over the loops.
  OpenResult open(int count, uint32_t firstNumber, const HelloPlan& hello, Clock::time_point deadline);
  // The phases of ClientLoop over all loops: `active` connections in all, `rate` in all.
  TrafficResult closedLoop(int active, const RequestPlan& request, Clock::time_point until,
                           Clock::time_point drainUntil, const std::function<void()>& alongside = {});
  TrafficResult openLoop(double rate, int active, const RequestPlan& request, Clock::time_point until,
                         Clock::time_point drainUntil, const std::function<void()>& alongside = {});
  void idle(Clock::time_point until, const std::function<void()>& alongside = {});
  void closeAll();

  int live();
  int closedByTarget();

  LoadEngine(const LoadEngine&) = delete;
  LoadEngine& operator=(const LoadEngine&) = delete;

 private:
  std::atomic<int> inflight_{0};  // declared before the loops, which hold it
  std::vector<std::unique_ptr<ClientLoop>> loops_;
};

// Merges the results of several loops (samples appended, counts added, the earliest
// start and the latest end kept).
void mergeInto(OpenResult& into, OpenResult&& from);
void mergeInto(TrafficResult& into, TrafficResult&& from);

}  // namespace load
