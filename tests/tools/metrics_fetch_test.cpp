// The client's reading of the metrics text: each sample becomes "key: value" with its
// labels kept as written, or its name, unescaped labels and value; comments and blank
// lines give nothing, and a table of lines that are no samples is refused with the line
// named.
#include "tools/client/metrics_fetch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(MetricsSamplesTest, SamplesBecomeKeyValueLines) {
  const std::string text =
      "# HELP ombrix_requests_total TCP frames received.\n"
      "# TYPE ombrix_requests_total counter\n"
      "ombrix_requests_total{opcode=\"0x16\"} 3\n"
      "\n"
      "ombrix_logins_total 7\r\n"
      "ombrix_search_duration_seconds_bucket{le=\"+Inf\"} 2\n"
      "ombrix_x{a=\"with } brace\",b=\"say \\\"hi\\\"\"} 1.5 1700000000000\n"
      "  ombrix_spaced\t 4\n"
      "# a comment of any kind\n"
      "ombrix_last 0";
  std::vector<std::string> lines;
  std::string error;
  ASSERT_TRUE(metricsSamples(text, lines, error)) << error;
  const std::vector<std::string> expected = {
      "ombrix_requests_total{opcode=\"0x16\"}: 3",
      "ombrix_logins_total: 7",
      "ombrix_search_duration_seconds_bucket{le=\"+Inf\"}: 2",
      "ombrix_x{a=\"with } brace\",b=\"say \\\"hi\\\"\"}: 1.5",
      "ombrix_spaced: 4",
      "ombrix_last: 0",
  };
  EXPECT_EQ(lines, expected);
}

TEST(MetricsSamplesTest, SamplesGiveTheirNameLabelsAndValue) {
  std::vector<MetricSample> samples;
  std::string error;
  ASSERT_TRUE(parseMetrics(
      "ombrix_x{a=\"with } brace\", b = \"say \\\"hi\\\"\\n\\\\\",} +Inf 17\nombrix_y 2\n", samples, error))
      << error;
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].name, "ombrix_x");
  const std::vector<std::pair<std::string, std::string>> labels = {{"a", "with } brace"},
                                                                   {"b", "say \"hi\"\n\\"}};
  EXPECT_EQ(samples[0].labels, labels);
  EXPECT_EQ(samples[0].value, "+Inf");
  EXPECT_EQ(samples[1].key, "ombrix_y");
  EXPECT_TRUE(samples[1].labels.empty());
  for (const char* bad : {"ombrix_x{a=1} 2", "ombrix_x{a=\"1\" b=\"2\"} 3", "ombrix_x{9=\"1\"} 2"})
    EXPECT_FALSE(parseMetrics(bad, samples, error)) << bad;
}

TEST(MetricsSamplesTest, LinesThatAreNoSamplesAreRefused) {
  for (const char* bad : {"ombrix_x", "ombrix_x ", "9lives 1", "ombrix_x{a=\"1\" 2", "ombrix_x{a=\"}\"",
                          "{a=\"1\"} 2", "ombrix-x 1", "ombrix_x{a=\"1\"}2", "<html>"}) {
    std::vector<std::string> lines;
    std::string error;
    EXPECT_FALSE(metricsSamples(std::string("ombrix_ok 1\n") + bad + "\n", lines, error)) << bad;
    EXPECT_EQ(error, std::string("not a sample: ") + bad);
  }
  std::vector<std::string> lines;
  std::string error;
  EXPECT_TRUE(metricsSamples("", lines, error));
  EXPECT_TRUE(lines.empty());
}

TEST(FetchMetricsTest, NothingListeningIsAReason) {
  std::string text, error;
  // Port 1 is privileged and nothing of ours listens there.
  EXPECT_FALSE(fetchMetrics("127.0.0.1", 1, 2000, text, error));
  EXPECT_NE(error.find("cannot connect to 127.0.0.1:1"), std::string::npos) << error;
}

}  // namespace
