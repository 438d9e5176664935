// The metrics registry: counts by opcode, UDP and logins, the search histogram's
// buckets at and around their bounds, counting from many threads at once, and the
// Prometheus text render() writes (every line a comment or a sample, each metric with
// its HELP and TYPE, cumulative buckets, the gauges as given).
#include "server/core/server_metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Every sample of a text by its key (name and labels as written).
std::map<std::string, std::string> samples(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream lines(text);
  std::string line;
  // Group 1 is the name with its labels, group 2 the labels alone and group 3 the value, which is
  // why m[1] and m[3] are used below.
  const std::regex sample(R"(^([a-zA-Z_:][a-zA-Z0-9_:]*(\{[^}]*\})?) (\S+)$)");
  while (std::getline(lines, line)) {
    std::smatch m;
    // rfind from position 0 is a prefix test, so HELP and TYPE lines are passed over. A line that
    // fits neither form is dropped silently here; the format test further down is the strict one.
    if (line.rfind("# ", 0) == 0) continue;
    if (std::regex_match(line, m, sample)) out[m[1]] = m[3];
  }
  return out;
}

TEST(ServerMetricsTest, FramesAreCountedByOpcodeWithTheirBytes) {
  ServerMetrics metrics;
  metrics.countFrame(0x16, 20);
  metrics.countFrame(0x16, 30);
  metrics.countFrame(0x01, 100);
  metrics.countFrame(0xFF, 6);
  EXPECT_EQ(metrics.requests(0x16), 2u);
  EXPECT_EQ(metrics.requestBytes(0x16), 50u);
  EXPECT_EQ(metrics.requests(0x01), 1u);
  EXPECT_EQ(metrics.requests(0x02), 0u);
  // The gauges are left at their defaults, so the samples looked at here come from the counters
  // alone.
  auto s = samples(metrics.render({}));
  // Indexing the map with a missing key yields an empty string, so an absent sample fails the
  // comparison. It also inserts the key, which is why absence is asked with count below.
  EXPECT_EQ(s["ombrix_requests_total{opcode=\"0x16\"}"], "2");
  EXPECT_EQ(s["ombrix_request_bytes_total{opcode=\"0x16\"}"], "50");
  EXPECT_EQ(s["ombrix_requests_total{opcode=\"0x01\"}"], "1");
  // The label is written with two lower-case hex digits: 0xFF becomes 0xff, and 0x01 above keeps
  // its leading zero.
  EXPECT_EQ(s["ombrix_request_bytes_total{opcode=\"0xff\"}"], "6");
  // Opcodes never seen are left out.
  EXPECT_EQ(s.count("ombrix_requests_total{opcode=\"0x02\"}"), 0u);
  EXPECT_EQ(s.count("ombrix_request_bytes_total{opcode=\"0x02\"}"), 0u);
}

TEST(ServerMetricsTest, UdpCountsOnlyWhatWasSentAndLoginsAddUp) {
  ServerMetrics metrics;
  metrics.countUdpIn();
  metrics.countUdpIn();
  metrics.countUdpOut(14);
  metrics.countUdpOut(-1);  // refused by the budget or the system: nothing went out
  metrics.countUdpOut(0);
  metrics.countLogin();
  EXPECT_EQ(metrics.udpIn(), 2u);
  // Of the three calls only the one with 14 counts, since a result of zero or less means no
  // datagram left.
  EXPECT_EQ(metrics.udpOut(), 1u);
  auto s = samples(metrics.render({}));
  EXPECT_EQ(s["ombrix_udp_datagrams_received_total"], "2");
  EXPECT_EQ(s["ombrix_udp_datagrams_sent_total"], "1");
  EXPECT_EQ(s["ombrix_logins_total"], "1");
}

TEST(ServerMetricsTest, SearchTimesFallInTheFirstBucketWhoseBoundTheyDoNotPass) {
  // Bounds are inclusive: 100 still belongs to bucket 0 and 101 goes to bucket 1. The last bound,
  // 2500000, is bucket 13, so anything above it lands in 14, the bucket without a bound.
  struct Case {
    uint64_t micros;
    size_t bucket;  // kSearchBoundsUs.size() is +Inf
  } cases[] = {{0, 0},    {100, 0},  {101, 1},      {250, 1},      {999, 3},
               {1000, 3}, {1001, 4}, {2500000, 13}, {2500001, 14}, {60000000, 14}};
  for (const Case& c : cases) {
    // A new registry for each row, so exactly one bucket may hold 1 and the sum is the single time
    // observed.
    ServerMetrics metrics;
    metrics.observeSearch(c.micros);
    // The loop runs one past the last bound to reach the +Inf bucket. searchBucket gives a
    // bucket's own count; the adding up is seen only in the rendered text.
    for (size_t i = 0; i <= ServerMetrics::kSearchBoundsUs.size(); ++i)
      EXPECT_EQ(metrics.searchBucket(i), i == c.bucket ? 1u : 0u) << c.micros << " bucket " << i;
    EXPECT_EQ(metrics.searchSumUs(), c.micros);
  }
}

TEST(ServerMetricsTest, HistogramIsCumulativeWithSumAndCount) {
  ServerMetrics metrics;
  metrics.observeSearch(50);       // le 0.0001
  metrics.observeSearch(700);      // le 0.001
  metrics.observeSearch(700);      // le 0.001
  metrics.observeSearch(3000000);  // +Inf
  // The buckets themselves hold 1, 2 and 1. Added up in order of their bounds the text shows 1 at
  // 0.0001, still 1 at 0.0005, 3 from 0.001 on, and 4 at +Inf, which must equal the count.
  auto s = samples(metrics.render({}));
  EXPECT_EQ(s["ombrix_search_duration_seconds_bucket{le=\"0.0001\"}"], "1");
  EXPECT_EQ(s["ombrix_search_duration_seconds_bucket{le=\"0.0005\"}"], "1");
  EXPECT_EQ(s["ombrix_search_duration_seconds_bucket{le=\"0.001\"}"], "3");
  EXPECT_EQ(s["ombrix_search_duration_seconds_bucket{le=\"2.5\"}"], "3");
  EXPECT_EQ(s["ombrix_search_duration_seconds_bucket{le=\"+Inf\"}"], "4");
  EXPECT_EQ(s["ombrix_search_duration_seconds_count"], "4");
  // 50 + 700 + 700 + 3000000 = 3001450 microseconds, written in seconds with six decimals so that
  // no microsecond is lost.
  EXPECT_EQ(s["ombrix_search_duration_seconds_sum"], "3.001450");
  // The bounds in the text are the bounds counted against.
  for (size_t i = 0; i < ServerMetrics::kSearchBoundsUs.size(); ++i)
    EXPECT_DOUBLE_EQ(std::stod(ServerMetrics::kSearchBoundsText[i]),
                     static_cast<double>(ServerMetrics::kSearchBoundsUs[i]) / 1e6);
}

TEST(ServerMetricsTest, TimerObservesOneSearch) {
  ServerMetrics metrics;
  { const ServerMetrics::SearchTimer timed(&metrics); }
  // The timer's whole life lies in the block above and nothing is called on it, so creating and
  // destroying it must make the one observation. How long that took is unknown, hence the sum over
  // all buckets instead of a check on one.
  uint64_t total = 0;
  for (size_t i = 0; i <= ServerMetrics::kSearchBoundsUs.size(); ++i) total += metrics.searchBucket(i);
  EXPECT_EQ(total, 1u);
}

TEST(ServerMetricsTest, CountsFromManyThreadsAreExact) {
  ServerMetrics metrics;
  constexpr int kThreads = 8;
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&metrics, t] {
      for (int i = 0; i < kEach; ++i) {
        // Opcodes 0 to 7 each belong to one thread, while 0x16 on the next line is raised by all
        // eight, so both separate and contended counters are covered.
        metrics.countFrame(static_cast<uint8_t>(t), 10);
        metrics.countFrame(0x16, 1);
        metrics.countUdpIn();
        metrics.countLogin();
        // Times from 0 to 2999 spread over several buckets, each of them also shared between the
        // threads.
        metrics.observeSearch(static_cast<uint64_t>(i % 3000));
      }
    });
  // The totals are exact only once every thread has finished; read before the joins they could be
  // partial.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(metrics.requests(0x16), static_cast<uint64_t>(kThreads) * kEach);
  EXPECT_EQ(metrics.requestBytes(0x16), static_cast<uint64_t>(kThreads) * kEach);
  // Each thread adds 10 bytes 20000 times to its own opcode, which makes 200000.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(metrics.requestBytes(static_cast<uint8_t>(t)), 10u * kEach);
  EXPECT_EQ(metrics.udpIn(), static_cast<uint64_t>(kThreads) * kEach);
  EXPECT_EQ(metrics.logins(), static_cast<uint64_t>(kThreads) * kEach);
  auto s = samples(metrics.render({}));
  EXPECT_EQ(s["ombrix_search_duration_seconds_count"], std::to_string(kThreads * kEach));
}

TEST(ServerMetricsTest, GaugesAreWrittenAsGiven) {
  ServerMetrics metrics;
  // The caller hands the gauges to render instead of counting them in the registry. Each field
  // gets a different number, so two swapped fields would show.
  ServerMetrics::Gauges g;
  g.highIdConnections = 3;
  g.lowIdConnections = 4;
  g.waitingConnections = 5;
  g.files = 1000;
  g.distinctFiles = 900;
  g.indexBytes = 123456789;
  g.residentBytes = 987654321;
  g.uptimeSeconds = 12.5;
  auto s = samples(metrics.render(g));
  EXPECT_EQ(s["ombrix_connections{id=\"high\"}"], "3");
  EXPECT_EQ(s["ombrix_connections{id=\"low\"}"], "4");
  // Waiting connections are written under the label none, beside high and low in the same metric.
  EXPECT_EQ(s["ombrix_connections{id=\"none\"}"], "5");
  EXPECT_EQ(s["ombrix_files"], "1000");
  EXPECT_EQ(s["ombrix_distinct_files"], "900");
  EXPECT_EQ(s["ombrix_index_memory_bytes"], "123456789");
  EXPECT_EQ(s["ombrix_process_resident_memory_bytes"], "987654321");
  // Uptime has three decimals and comes from the struct, not from the registry's own clock.
  EXPECT_EQ(s["ombrix_uptime_seconds"], "12.500");
}

TEST(ServerMetricsTest, TextFollowsTheExpositionFormat) {
  ServerMetrics metrics;
  // Opcodes never seen are left out of the text, so without one frame the request metrics would
  // have no sample to check.
  metrics.countFrame(0x01, 60);
  metrics.observeSearch(10);
  const std::string text = metrics.render({});
  // Stops the test here on an empty text, for which back() would be undefined.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const std::regex help(R"(^# HELP (ombrix_[a-z_]+) \S.*$)");
  const std::regex type(R"(^# TYPE (ombrix_[a-z_]+) (counter|gauge|histogram)$)");
  // Values must be plain decimals or +Inf; a number in exponent form such as 1e-05 does not match
  // and fails the test.
  const std::regex sample(
      R"(^(ombrix_[a-z_]+)(\{[a-z_]+="[^"]*"(,[a-z_]+="[^"]*")*\})? (-?[0-9]+(\.[0-9]+)?|\+Inf)$)");
  std::map<std::string, std::string> types;  // metric name: its TYPE
  std::map<std::string, int> helps;
  std::istringstream lines(text);
  std::string line;
  int sampleLines = 0;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_match(line, m, help)) {
      // The count is raised inside the check, so a second HELP for the same metric gives 2 and
      // fails.
      EXPECT_EQ(++helps[m[1]], 1) << "HELP twice: " << line;
      EXPECT_EQ(types.count(m[1]), 0u) << "HELP after TYPE: " << line;
      continue;
    }
    if (std::regex_match(line, m, type)) {
      EXPECT_EQ(helps.count(m[1]), 1u) << "TYPE without HELP: " << line;
      types[m[1]] = m[2];
      continue;
    }
    // This call also fills m for the lines below, so the test must stop when there is no match.
    ASSERT_TRUE(std::regex_match(line, m, sample)) << "not a comment or a sample: " << line;
    ++sampleLines;
    // A sample belongs to the metric declared last, or to its histogram's series.
    std::string name = m[1];
    std::string family = name;
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      const std::string s = suffix;
      // A suffix is cut only if what remains was declared a histogram:
      // ombrix_search_duration_seconds_count becomes ombrix_search_duration_seconds, while a
      // counter whose own name ended in _count would keep it. The size test comes first so the
      // subtraction cannot wrap, and the count test keeps the lookup after it from inserting an
      // undeclared name.
      if (family.size() > s.size() && family.compare(family.size() - s.size(), s.size(), s) == 0 &&
          types.count(family.substr(0, family.size() - s.size())) != 0 &&
          types[family.substr(0, family.size() - s.size())] == "histogram")
        family = family.substr(0, family.size() - s.size());
    }
    EXPECT_EQ(types.count(family), 1u) << "sample before its TYPE: " << line;
  }
  // A floor, not an exact number: the histogram alone gives 15 buckets, a sum and a count.
  EXPECT_GT(sampleLines, 20);
  // The loop above checks just the lines that are there, so a metric missing altogether has to be
  // looked for by name.
  for (const char* name :
       {"ombrix_requests_total", "ombrix_request_bytes_total", "ombrix_udp_datagrams_received_total",
        "ombrix_udp_datagrams_sent_total", "ombrix_logins_total", "ombrix_search_duration_seconds",
        "ombrix_connections", "ombrix_files", "ombrix_distinct_files", "ombrix_index_memory_bytes",
        "ombrix_process_resident_memory_bytes", "ombrix_uptime_seconds"})
    EXPECT_EQ(types.count(name), 1u) << name;
  EXPECT_EQ(types["ombrix_requests_total"], "counter");
  EXPECT_EQ(types["ombrix_search_duration_seconds"], "histogram");
  EXPECT_EQ(types["ombrix_files"], "gauge");
}

TEST(ServerMetricsTest, UptimeGrowsFromTheMarkedStart) {
  ServerMetrics metrics;
  metrics.markStarted();
  const double first = metrics.uptimeSeconds();
  EXPECT_GE(first, 0.0);
  // A generous limit that still catches a time not measured from the mark, such as one since boot.
  EXPECT_LT(first, 5.0);
  // Two readings may fall on the same clock tick, so equal is allowed but going back is not.
  EXPECT_GE(metrics.uptimeSeconds(), first);
  EXPECT_NE(serverMetrics(), nullptr);
  EXPECT_EQ(serverMetrics(), serverMetrics());
}

}  // namespace
