// Per-iteration timing for benchmarks whose tail matters: each iteration's own time is
// handed to Google Benchmark as manual time (register them with UseManualTime) and
// the median and 99th percentile of the run are added as counters (p50_us, p99_us).
#pragma once
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace bench {

// Runs op once per iteration, timing only op; between runs `untimed` may restore state.
template <class Op, class Untimed>
void timeEachIteration(benchmark::State& state, Op op, Untimed untimed) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> micros;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    op();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    micros.push_back(seconds * 1e6);
    untimed();
  }
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

template <class Op>
void timeEachIteration(benchmark::State& state, Op op) {
  timeEachIteration(state, op, [] {});
}

}  // namespace bench
