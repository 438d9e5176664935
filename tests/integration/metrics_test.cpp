// The metrics endpoint of the real server (setting metricsPort): its text parsed line
// by line, its counters and gauges moving with real requests (login, publish, search
// over TCP, a UDP status query), 404 for anything but GET /metrics, bound to 127.0.0.1
// alone, and a port it cannot listen on said (and fatal under --strict).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/records/meta.h"
#include "server/search/search_node.h"
#include "support/net_helpers.h"
#include "support/server_process.h"
#include "support/test_client.h"

namespace {

using Samples = std::map<std::string, double>;

// One HTTP request on a new connection to 127.0.0.1:port; the whole answer (the
// endpoint closes after it), or "" when nothing listens.
std::string httpAsk(int port, const std::string& request) {
  const int fd = connectLoopback(static_cast<uint16_t>(port));
  // No listener gives "", which the callers then see as a missing status line, so a dead endpoint
  // fails their checks without stopping the test here.
  if (fd < 0) return "";
  std::string answer;
  // The end of the answer is the close of the connection, not a Content-Length, so the read goes
  // on until the peer closes or five seconds pass. If the request could not be written, the answer
  // stays empty.
  if (writeAll(fd, request)) waitClosed(fd, 5000, &answer);
  ::close(fd);
  return answer;
}

std::string httpGet(int port, const std::string& path) {
  return httpAsk(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

// The body of a 200 answer from /metrics, every line checked: a comment (# HELP or
// # TYPE of an ombrix_ metric) or a sample "name{labels} value". Fails the test otherwise.
Samples scrape(int port) {
  Samples samples;
  // The checks here are EXPECT_ and not ASSERT_, because an ASSERT_ can only be used in a function
  // that returns void. A bad answer is therefore recorded as a failure while scrape goes on and
  // returns what it could parse.
  const std::string answer = httpGet(port, "/metrics");
  // rfind with position 0 can match only at the very start, so this is a "starts with" test.
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, 200);
  EXPECT_NE(answer.find("\r\nContent-Type: text/plain; version=0.0.4\r\n"), std::string::npos);
  const size_t body = answer.find("\r\n\r\n");
  // Without the blank line that ends the headers there is no body to read. The empty map makes
  // value() give 0 for any key.
  if (body == std::string::npos) return samples;
  const std::regex comment(R"(^# (HELP|TYPE) ombrix_[a-z_]+ .+$)");
  // Group 1 is the name with its labels, groups 2 and 3 are the label block and its further
  // labels, and group 4 is the value. The line ombrix_connections{id="high"} 1 gives m[1] =
  // ombrix_connections{id="high"} and m[4] = 1. A new group in the pattern would shift the indexes
  // used below.
  const std::regex sample(R"(^(ombrix_[a-z_]+(\{[a-z_]+="[^"]*"(,[a-z_]+="[^"]*")*\})?) (\S+)$)");
  // The 4 skips the "\r\n\r\n" itself, so that the first line read is the first line of the body.
  std::istringstream lines(answer.substr(body + 4));
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_match(line, comment)) continue;
    if (!std::regex_match(line, m, sample)) {
      ADD_FAILURE() << "not a comment or a sample: " << line;
      continue;
    }
    const std::string value = m[4];
    // The key keeps its labels exactly as printed, so lookups must spell them the same way and in
    // the same order. A later line with the same key replaces the earlier one. Text that is no
    // number makes std::stod throw, which also fails the test.
    samples[m[1]] = value == "+Inf" ? HUGE_VAL : std::stod(value);
  }
  return samples;
}

// An absent key reads as 0. That lets a test subtract before from after for a series that appears
// only with its first request, but it also means that presence has to be tested with count().
double value(const Samples& samples, const std::string& key) {
  auto it = samples.find(key);
  return it == samples.end() ? 0.0 : it->second;
}

// Scrapes until cond holds of the samples (bounded); the last samples.
Samples scrapeUntil(int port, const std::function<bool(const Samples&)>& cond, int timeoutMs = 5000) {
  // The samples are taken once before the deadline is looked at, so cond is tried at least once.
  // On a timeout the last samples come back all the same, which is why callers check the values
  // again afterwards.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  Samples s = scrape(port);
  while (!cond(s) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s = scrape(port);
  }
  return s;
}

// Builds the key under which scrape() stores the series: requests("0x15") gives
// ombrix_requests_total{opcode="0x15"}. The opcode has to be in the endpoint's own spelling, with
// lower-case hex digits as in 0x1d.
std::string requests(const char* opcode) {
  return std::string("ombrix_requests_total{opcode=\"") + opcode + "\"}";
}
std::string bytes(const char* opcode) {
  return std::string("ombrix_request_bytes_total{opcode=\"") + opcode + "\"}";
}

// The first IPv4 address of an interface that is up and not loopback, or "".
std::string outsideAddress() {
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return "";
  std::string found;
  // The loop ends with the first address that fits. The text is copied into found, so it outlives
  // the list, which is released in one call after the loop.
  for (ifaddrs* a = all; a != nullptr && found.empty(); a = a->ifa_next) {
    // An interface without an address has a null ifa_addr, so that is tested before the family is
    // read.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    const uint32_t ip = ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
    if ((ip >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    found = text;
  }
  ::freeifaddrs(all);
  return found;
}

// Does a TCP connect to address:port succeed (within two seconds)?
bool connects(const std::string& address, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  // On Linux the send timeout also bounds a blocking connect. Without it, an address whose packets
  // are silently dropped would hold the test for the kernel's much longer retry time.
  timeval limit{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  ::close(fd);
  return ok;
}

// The local addresses (hex as the kernel writes them) of the listening TCP sockets on
// port, from /proc/net/tcp or tcp6.
std::vector<std::string> listeningAddresses(const char* table, int port) {
  std::vector<std::string> addresses;
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the column names
  char wanted[8];
  // The kernel writes the port as four upper-case hex digits, so port 5000 is looked for as "1388"
  // and port 80 as "0050".
  std::snprintf(wanted, sizeof wanted, "%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const size_t colon = local.find(':');
    // State 0A is a listening socket. Connections accepted on the same port have rows of their own
    // with the same local port, and without this test they would be counted as listeners.
    if (state == "0A" && colon != std::string::npos && local.substr(colon + 1) == wanted)
      addresses.push_back(local.substr(0, colon));
  }
  return addresses;
}

// GoogleTest makes a new fixture for each test, so each one has a server process of its own and
// its counters start afresh. A test can therefore expect exact values without regard to the tests
// before it.
class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The port is chosen before the settings are written, because the file carries its number, and
    // the server reads that file when it starts.
    metricsPort_ = pickFreeTcpPort({server_.port(), server_.adminPort()});
    server_.writeSettings("console=false\nthisIP=127.0.0.1\nmetricsPort=" + std::to_string(metricsPort_) +
                          "\n");
    ASSERT_TRUE(server_.start());
    // A failed ASSERT_ in SetUp keeps the test body from running, so the tests can take it that
    // the client port and the metrics port both answer.
    ASSERT_TRUE(server_.waitListening(server_.port()));
    ASSERT_TRUE(server_.waitListening(metricsPort_));
  }
  uint16_t port() { return static_cast<uint16_t>(server_.port()); }

  ServerProcess server_;
  int metricsPort_ = 0;
};

TEST_F(MetricsTest, EveryMetricIsThereBeforeAnyRequest) {
  const Samples s = scrape(metricsPort_);
  // Presence is checked with count(), since value() would read a missing metric as 0 and hide its
  // absence.
  for (const char* key : {"ombrix_udp_datagrams_received_total",
                          "ombrix_udp_datagrams_sent_total",
                          "ombrix_logins_total",
                          "ombrix_search_duration_seconds_count",
                          "ombrix_search_duration_seconds_sum",
                          "ombrix_search_duration_seconds_bucket{le=\"+Inf\"}",
                          "ombrix_connections{id=\"high\"}",
                          "ombrix_connections{id=\"low\"}",
                          "ombrix_connections{id=\"none\"}",
                          "ombrix_files",
                          "ombrix_distinct_files",
                          "ombrix_index_memory_bytes",
                          "ombrix_process_resident_memory_bytes",
                          "ombrix_uptime_seconds",
                          "ombrix_known_servers",
                          "ombrix_live_servers",
                          "ombrix_discovery_datagrams_total{direction=\"sent\"}",
                          "ombrix_discovery_datagrams_total{direction=\"received\"}",
                          "ombrix_discovery_datagrams_total{direction=\"ignored\"}",
                          "ombrix_udp_datagrams_dropped_total",
                          "ombrix_limit_bites_total{limit=\"udpTotalBudget\"}",
                          "ombrix_limit_bites_total{limit=\"maxServersPerIP\"}"})
    EXPECT_EQ(s.count(key), 1u) << key;
  EXPECT_EQ(value(s, "ombrix_logins_total"), 0);
  EXPECT_EQ(value(s, "ombrix_files"), 0);
  EXPECT_GT(value(s, "ombrix_index_memory_bytes"), 0) << "the empty tables take room";
  // 1 << 20 is 1,048,576. The floor also catches a wrong unit: 50 MiB told in KiB would read 51200
  // and fail.
  EXPECT_GT(value(s, "ombrix_process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(value(s, "ombrix_uptime_seconds"), 0);
  // The text is fetched once more because scrape() checks the comment lines but does not keep
  // them.
  const std::string text = httpGet(metricsPort_, "/metrics");
  EXPECT_NE(text.find("# TYPE ombrix_search_duration_seconds histogram\n"), std::string::npos);
  EXPECT_NE(text.find("# TYPE ombrix_requests_total counter\n"), std::string::npos);
}

TEST_F(MetricsTest, CountersMoveWithRealRequests) {
  const Samples before = scrape(metricsPort_);

  // A low-ID client (its port cannot be reached) and a high-ID one.
  TestClient low;
  ASSERT_TRUE(low.connect(port()));
  LoginInfo lowInfo;
  lowInfo.port = 1;
  ASSERT_NE(low.login(lowInfo), 0u);
  TestListener listener;
  ASSERT_TRUE(listener.ok());
  TestClient high;
  ASSERT_TRUE(high.connect(port()));
  LoginInfo highInfo;
  highInfo.hashByte = 0x22;
  highInfo.port = listener.port();
  // A client that can be reached gets the number of its own address as its ID, so the exact value
  // is known here. For the low-ID client above only a nonzero answer can be asked for.
  ASSERT_EQ(high.login(highInfo), addressId("127.0.0.1"));

  // The high-ID client publishes three files; the room list answer shows the offer read.
  std::vector<std::unique_ptr<Meta>> records;
  // records owns the three files and raw only points at them in the same order, so records has to
  // live until the offer has been built.
  std::vector<Meta*> raw;
  for (uint32_t i = 0; i < 3; ++i) {
    // Each name holds the word "metrics", which the searches below look for, and the numbers 100,
    // 101 and 102 keep the files distinct. Both the three results and the gauge of distinct files
    // rest on this.
    records.push_back(fileRecord(100 + i, "metrics song " + std::to_string(i) + ".mp3"));
    raw.push_back(records.back().get());
  }
  const std::string offer = recordListBytes(raw);
  ASSERT_TRUE(high.send(0x15, offer));
  ASSERT_TRUE(high.send(0x1D));
  ASSERT_TRUE(high.readUntil(0x39).has_value());

  // Two searches by the low-ID client, each answered.
  const std::string search = searchBytes(new SN_AnyString("metrics"));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(low.send(0x16, search));
    std::optional<ClientFrame> page = low.readUntil(0x33);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(readResults(*page).records.size(), 3u);
  }

  const Samples after = scrape(metricsPort_);
  EXPECT_EQ(value(after, requests("0x01")) - value(before, requests("0x01")), 2);
  EXPECT_EQ(value(after, requests("0x15")) - value(before, requests("0x15")), 1);
  EXPECT_EQ(value(after, requests("0x16")) - value(before, requests("0x16")), 2);
  EXPECT_EQ(value(after, requests("0x1d")) - value(before, requests("0x1d")), 1);
  // A frame's bytes are its 5-byte header and its body (the opcode and the offer).
  EXPECT_EQ(value(after, bytes("0x15")) - value(before, bytes("0x15")), 5 + 1 + offer.size());
  // Both frames carry the same body, so the sum is twice one frame: a search of 10 bytes would
  // count 2 * (5 + 1 + 10) = 32.
  EXPECT_EQ(value(after, bytes("0x16")) - value(before, bytes("0x16")), 2 * (5 + 1 + search.size()));
  EXPECT_EQ(value(after, "ombrix_logins_total") - value(before, "ombrix_logins_total"), 2);
  EXPECT_EQ(value(after, "ombrix_search_duration_seconds_count") -
                value(before, "ombrix_search_duration_seconds_count"),
            2);
  // Histogram buckets are cumulative, so the +Inf bucket holds every observation and has to equal
  // the count.
  EXPECT_EQ(value(after, "ombrix_search_duration_seconds_bucket{le=\"+Inf\"}"),
            value(after, "ombrix_search_duration_seconds_count"));
  EXPECT_GT(value(after, "ombrix_search_duration_seconds_sum"), 0);
  // The connection and file metrics are gauges, so their present value is compared and not a
  // difference. Both clients must still be connected at this point.
  EXPECT_EQ(value(after, "ombrix_connections{id=\"high\"}"), 1);
  EXPECT_EQ(value(after, "ombrix_connections{id=\"low\"}"), 1);
  EXPECT_EQ(value(after, "ombrix_files"), 3);
  EXPECT_EQ(value(after, "ombrix_distinct_files"), 3);
  EXPECT_GT(value(after, "ombrix_index_memory_bytes"), value(before, "ombrix_index_memory_bytes"))
      << "the descriptions are counted";
  // Counters never go down between scrapes.
  for (const auto& [key, was] : before) {
    // Only names with _total are compared, as gauges may fall. A counter that vanished from the
    // second scrape reads as 0 and fails here if it had been above 0.
    if (key.find("_total") != std::string::npos) {
      EXPECT_GE(value(after, key), was) << key;
    }
  }

  // A connection that has not logged in, then the publisher leaving with its files.
  TestClient waiting;
  ASSERT_TRUE(waiting.connect(port()));
  // connect() returns once the kernel has completed the handshake, which can be before the server
  // has accepted and counted the connection. The gauge is therefore polled and not read once.
  Samples s = scrapeUntil(metricsPort_,
                          [](const Samples& x) { return value(x, "ombrix_connections{id=\"none\"}") == 1; });
  EXPECT_EQ(value(s, "ombrix_connections{id=\"none\"}"), 1);
  high.close();
  // The files are withdrawn before the connection itself is gone: wait for both.
  s = scrapeUntil(metricsPort_, [](const Samples& x) {
    return value(x, "ombrix_files") == 0 && value(x, "ombrix_connections{id=\"high\"}") == 0;
  });
  EXPECT_EQ(value(s, "ombrix_files"), 0);
  EXPECT_EQ(value(s, "ombrix_distinct_files"), 0);
  EXPECT_EQ(value(s, "ombrix_connections{id=\"high\"}"), 0);
}

TEST_F(MetricsTest, ALimitThatBitesIsCounted) {
  const char* key = "ombrix_limit_bites_total{limit=\"maxConnectionsPerIP\"}";
  EXPECT_EQ(value(scrape(metricsPort_), key), 0);
  // The default share of one address is 16 client connections: the 17th is refused.
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < 16; ++i) {
    clients.push_back(std::make_unique<TestClient>());
    ASSERT_TRUE(clients.back()->connect(port(), 5000, "127.0.0.3"));
  }
  // All 16 must be counted before the next one connects, so that the share is known to be full
  // when it arrives.
  ASSERT_TRUE(waitFor([&] { return value(scrape(metricsPort_), "ombrix_connections{id=\"none\"}") == 16; }));
  TestClient refused;
  // The connect itself succeeds, because the kernel completes it before the server can decide. The
  // refusal shows only as the close that follows.
  ASSERT_TRUE(refused.connect(port(), 5000, "127.0.0.3"));
  EXPECT_TRUE(refused.waitClosed());
  EXPECT_EQ(value(scrape(metricsPort_), key), 1);
}

TEST_F(MetricsTest, UdpDatagramsAreCountedInAndOut) {
  const Samples before = scrape(metricsPort_);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(server_.udpPort()));
  // The length 2 is given for the two leading bytes, and u32 adds four more, so the query is 6
  // bytes long.
  const std::string query = std::string("\xE3\x96", 2) + u32(0x12345678);
  ASSERT_EQ(::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(query.size()));
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1) << "no status answer";
  char answer[64];
  // The buffer is larger than the 14 bytes expected, so a longer answer would show in the returned
  // length and not be cut down to a match.
  EXPECT_EQ(::recv(fd, answer, sizeof answer, 0), 14);
  ::close(fd);
  // The answer may arrive before the door has counted its send.
  const Samples after = scrapeUntil(metricsPort_, [&](const Samples& s) {
    return value(s, "ombrix_udp_datagrams_sent_total") > value(before, "ombrix_udp_datagrams_sent_total");
  });
  EXPECT_EQ(value(after, "ombrix_udp_datagrams_received_total") -
                value(before, "ombrix_udp_datagrams_received_total"),
            1);
  // The wait above ends on any rise, so the exact step of one is checked here on the same samples.
  EXPECT_EQ(
      value(after, "ombrix_udp_datagrams_sent_total") - value(before, "ombrix_udp_datagrams_sent_total"), 1);
}

TEST_F(MetricsTest, AnythingButGetOfTheMetricsPathIs404) {
  // The requests differ from a good one in different ways: another path, a path that merely begins
  // with /metrics, another method with and without a body, and text that is not HTTP at all.
  for (const std::string& request :
       {std::string("GET / HTTP/1.1\r\n\r\n"), std::string("GET /metrics.txt HTTP/1.1\r\n\r\n"),
        std::string("POST /metrics HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"),
        std::string("DELETE /metrics HTTP/1.1\r\n\r\n"), std::string("hello\r\n\r\n")}) {
    const std::string answer = httpAsk(metricsPort_, request);
    EXPECT_EQ(answer.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << request << " got " << answer;
    EXPECT_EQ(answer.find("ombrix_"), std::string::npos);
  }
  // And the endpoint goes on serving.
  EXPECT_EQ(httpGet(metricsPort_, "/metrics").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

TEST_F(MetricsTest, TheEndpointIsBoundToLoopbackAlone) {
  const std::vector<std::string> v4 = listeningAddresses("/proc/net/tcp", metricsPort_);
  ASSERT_EQ(v4.size(), 1u) << "one listening socket on the metrics port";
  EXPECT_EQ(v4[0], "0100007F") << "bound to 127.0.0.1";
  // A listener in the IPv6 table could accept IPv4 connections as well, so that table must be
  // empty for this port too.
  EXPECT_TRUE(listeningAddresses("/proc/net/tcp6", metricsPort_).empty());
  // The client port, for contrast, listens on every address.
  const std::vector<std::string> client = listeningAddresses("/proc/net/tcp", server_.port());
  ASSERT_EQ(client.size(), 1u);
  EXPECT_EQ(client[0], "00000000");

  EXPECT_FALSE(connects("127.0.0.2", metricsPort_));
  EXPECT_TRUE(connects("127.0.0.2", server_.port()));
  const std::string outside = outsideAddress();
  if (!outside.empty()) {
    EXPECT_FALSE(connects(outside, metricsPort_)) << outside;
    EXPECT_TRUE(connects(outside, server_.port())) << outside;
  }
}

TEST(MetricsPortTest, APortInUseIsSaidAndFatalUnderStrict) {
  // Something else holds the port on 127.0.0.1.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int taken = 0;
  // Another process can take the port between its choice and the bind, so a failed bind is tried
  // again with a new candidate, up to 20 times.
  for (int attempt = 0; attempt < 20 && taken == 0; ++attempt) {
    const int candidate = pickFreeTcpPort();
    at.sin_port = htons(static_cast<uint16_t>(candidate));
    if (::bind(holder, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) taken = candidate;
  }
  ASSERT_NE(taken, 0);
  // The holder has to listen and not just be bound: on Linux two sockets that both set
  // SO_REUSEADDR may share a port as long as neither is listening.
  ASSERT_EQ(::listen(holder, 1), 0);
  const std::string said =
      "Can't listen for metrics on 127.0.0.1 port " + std::to_string(taken) + ": Address already in use";

  ServerProcess lenient;
  lenient.writeSettings("console=true\nmetricsPort=" + std::to_string(taken) + "\n");
  ASSERT_TRUE(lenient.start());
  EXPECT_TRUE(lenient.waitForOutput(said)) << lenient.output();
  EXPECT_TRUE(lenient.waitListening(lenient.port())) << "the server goes on without its metrics";
  lenient.signal(SIGTERM);
  // Status 1 is the one for a clean stop, as the --help text says; 2 is kept for fatal errors.
  EXPECT_EQ(lenient.waitExit(), 1);

  ServerProcess strict;
  strict.writeSettings("console=false\nmetricsPort=" + std::to_string(taken) + "\n");
  strict.setArguments({"--strict"});
  ASSERT_TRUE(strict.start());
  EXPECT_EQ(strict.waitExit(), 2);
  EXPECT_NE(strict.errors().find("ombrix: cannot listen on metrics port " + std::to_string(taken) +
                                 ": Address already in use"),
            std::string::npos)
      << strict.errors();
  ::close(holder);
}

TEST(MetricsPortTest, CheckSaysAPortOutOfRangeAndZeroIsOff) {
  ServerProcess server;
  server.writeRawSettings("[server]\nmetricsPort=70000\n");
  server.setArguments({"--check"});
  ASSERT_TRUE(server.start());
  EXPECT_EQ(server.waitExit(8000), 1);
  EXPECT_NE(server.output().find("ombrix.ini line 2: metricsPort=70000: out of range (0 to 65535)"),
            std::string::npos)
      << server.output();

  ServerProcess off;
  off.writeSettings("console=false\nmetricsPort=0\n");
  off.setArguments({"--check"});
  ASSERT_TRUE(off.start());
  EXPECT_EQ(off.waitExit(8000), 0) << off.output();
}

}  // namespace
