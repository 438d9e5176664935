#include "tools/load/load_stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// Nearest rank: the smallest sample with at least p of all samples at or below it.
double rank(const std::vector<double>& sorted, double p) {
  size_t index = static_cast<size_t>(std::ceil(p * sorted.size()));
  if (index > 0) --index;
  return sorted[std::min(index, sorted.size() - 1)];
}

}  // namespace

DurationSummary summarise(std::vector<double>& micros) {
  DurationSummary s;
  s.count = micros.size();
  if (micros.empty()) return s;
  std::sort(micros.begin(), micros.end());
  s.minMs = micros.front() / 1000.0;
  s.medianMs = rank(micros, 0.5) / 1000.0;
  s.p90Ms = rank(micros, 0.9) / 1000.0;
  s.p99Ms = rank(micros, 0.99) / 1000.0;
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
