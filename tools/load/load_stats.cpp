/*
 * Reduces measured durations to a median, percentiles and extremes, and turns results into text.
 * Samples arrive in microseconds and are sorted once in place, because the percentile lookup
 * relies on ascending order; the summary holds milliseconds.
 */
#include "tools/load/load_stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

double percentileOf(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  // The rank in integers, p taken in millionths: ceil(0.07 * 100) in floating point is 8.
  const unsigned long long millionths = static_cast<unsigned long long>(std::llround(p * 1e6));
  // Adding 999999 before the division rounds up. Ten samples at p 0.99 give 9900000 + 999999, so
  // rank 10 and, after the step to a zero-based index, the largest sample; at p 0.5 the rank is 5.
  size_t index = static_cast<size_t>((millionths * sorted.size() + 999999) / 1000000);
  if (index > 0) --index;
  return sorted[std::min(index, sorted.size() - 1)];
}

double perSecond(double events, double seconds) { return seconds > 0 ? events / seconds : 0.0; }

DurationSummary summarise(std::vector<double>& micros) {
  DurationSummary s;
  s.count = micros.size();
  if (micros.empty()) return s;
  std::sort(micros.begin(), micros.end());
  s.minMs = micros.front() / 1000.0;
  s.medianMs = percentileOf(micros, 0.5) / 1000.0;
  s.p90Ms = percentileOf(micros, 0.9) / 1000.0;
  s.p99Ms = percentileOf(micros, 0.99) / 1000.0;
  s.p999Ms = percentileOf(micros, 0.999) / 1000.0;
  s.maxMs = micros.back() / 1000.0;
  return s;
}

std::string describe(const DurationSummary& s) {
  if (s.count == 0) return "no samples";
  char text[160];
  std::snprintf(text, sizeof text, "median %.2f ms, p90 %.2f ms, p99 %.2f ms, max %.2f ms (%zu samples)",
                s.medianMs, s.p90Ms, s.p99Ms, s.maxMs, s.count);
  return text;
}

std::string bytesText(double bytes) {
  char text[64];
  if (bytes >= 1024.0 * 1024.0)
    std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024.0));
  else if (bytes >= 1024.0 || bytes <= -1024.0)
    std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024.0);
  else
    std::snprintf(text, sizeof text, "%.0f B", bytes);
  return text;
}
