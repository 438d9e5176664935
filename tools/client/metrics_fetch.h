// The server's metrics endpoint from the client's side: one HTTP "GET /metrics" and the
// Prometheus text it gives, read into samples or turned into "key: value" lines.
// Stateless: any thread.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Largest answer taken from the endpoint.
constexpr size_t kMaxMetricsBytes = 16u << 20;

// Fetches http://host:port/metrics within timeoutMs (the endpoint listens on 127.0.0.1);
// the body of a 200 answer in text. False with a reason when the host does not resolve,
// nothing listens, nothing came in time, the answer was not a 200, or it passed
// kMaxMetricsBytes.
bool fetchMetrics(const std::string& host, uint16_t port, int timeoutMs, std::string& text,
                  std::string& error);

// One sample of a Prometheus text: its key as written (the name and the labels in their
// braces), the name, the labels with their values unescaped, and the value's text.
struct MetricSample {
  std::string key;
  std::string name;
  std::vector<std::pair<std::string, std::string>> labels;
  std::string value;
};

// Each sample of the text, in its order (a timestamp left out); comments and blank lines
// give none. False with the first line that is neither a comment nor a sample.
bool parseMetrics(const std::string& text, std::vector<MetricSample>& samples, std::string& error);
// One line "name{labels}: value" for each sample, the labels as written.
bool metricsSamples(const std::string& text, std::vector<std::string>& lines, std::string& error);
