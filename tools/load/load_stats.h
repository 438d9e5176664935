// Summaries of measured durations: median and percentiles by nearest rank. Plain
// values, one thread.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

struct DurationSummary {
  size_t count = 0;
  double medianMs = 0, p90Ms = 0, p99Ms = 0, p999Ms = 0, maxMs = 0, minMs = 0;
};

// The nearest-rank percentile of sorted samples: the smallest with at least fraction p
// (0 < p <= 1) of all samples at or below it; 0 for no samples.
double percentileOf(const std::vector<double>& sorted, double p);
// Events per second over a span of seconds; 0 for an empty span.
double perSecond(double events, double seconds);

// Summarises durations given in microseconds (the vector is sorted in place).
DurationSummary summarise(std::vector<double>& micros);
// "median 1.23 ms, p90 ..., p99 ..., max ..." or "no samples".
std::string describe(const DurationSummary& summary);
// Bytes as "12.3 KiB" / "4.5 MiB".
std::string bytesText(double bytes);
