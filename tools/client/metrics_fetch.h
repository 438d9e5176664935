// The server's metrics endpoint from the client's side: one HTTP "GET /metrics" to
// 127.0.0.1 (the endpoint listens there alone) and the Prometheus text it gives, turned
// into "key: value" lines. Stateless: any thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Largest answer taken from the endpoint.
constexpr size_t kMaxMetricsBytes = 16u << 20;

// Fetches http://127.0.0.1:port/metrics within timeoutMs; the body of a 200 answer in
// text. False with a reason when nothing listens, nothing came in time, the answer was
// not a 200, or it passed kMaxMetricsBytes.
bool fetchMetrics(uint16_t port, int timeoutMs, std::string& text, std::string& error);

// One line "name{labels}: value" for each sample of a Prometheus text, in its order
// (labels as written, a timestamp left out); comments and blank lines give none. False
// with the first line that is neither a comment nor a sample.
bool metricsSamples(const std::string& text, std::vector<std::string>& lines, std::string& error);
