// The metrics endpoint: the answer to a table of request heads, then a running endpoint
// on a free loopback port (with a short deadline): it serves GET /metrics, answers 404
// otherwise, closes a silent stranger at its deadline and a too-long request with a
// 404, serves the next caller after each, listens on 127.0.0.1 alone, and says the
// port and the reason when it cannot listen.
#include "server/admin/metrics_endpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/net_helpers.h"
#include "support/recording_channel.h"
#include "support/server_process.h"

namespace {

const char kText[] = "# HELP ombrix_x A test.\n# TYPE ombrix_x gauge\nombrix_x 1\n";

TEST(MetricsAnswerTest, OnlyGetOfTheMetricsPathIsServed) {
  struct Case {
    const char* head;
    bool served;
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"GET /metrics HTTP/1.0\r\n\r\n", true},
      {"GET /metrics?name[]=x HTTP/1.1\r\n\r\n", true},
      {"GET /metrics HTTP/1.1\n\n", true},
      {"GET /metrics HTTP/1.1", true},  // the peer ended its side after the request line
      {"GET / HTTP/1.1\r\n\r\n", false},
      {"GET /metrics/ HTTP/1.1\r\n\r\n", false},
      {"GET /metricsx HTTP/1.1\r\n\r\n", false},
      {"GET /Metrics HTTP/1.1\r\n\r\n", false},
      {"GET //metrics HTTP/1.1\r\n\r\n", false},
      {"HEAD /metrics HTTP/1.1\r\n\r\n", false},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", false},
      {"get /metrics HTTP/1.1\r\n\r\n", false},
      {"GET /metrics\r\n\r\n", false},  // HTTP/0.9
      {"GET /metrics HTTP/2.0\r\n\r\n", false},
      {"GET  /metrics HTTP/1.1\r\n\r\n", false},
      {"GET /metrics HTTP/1.1 extra\r\n\r\n", false},
      {"\r\n\r\n", false},
      {"", false},
      {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", false},  // a TLS hello
  };
  for (const Case& c : cases) {
    int asked = 0;
    const std::string answer = metricsAnswer(c.head, [&] {
      ++asked;
      return std::string(kText);
    });
    if (c.served) {
      EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << c.head;
      EXPECT_NE(answer.find("\r\nContent-Type: text/plain; version=0.0.4\r\n"), std::string::npos) << answer;
      EXPECT_NE(answer.find("\r\nContent-Length: " + std::to_string(sizeof kText - 1) + "\r\n"),
                std::string::npos);
      EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos);
      EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), kText);
      EXPECT_EQ(asked, 1);
    } else {
      EXPECT_EQ(answer.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << c.head;
      EXPECT_EQ(answer.find("ombrix_x"), std::string::npos);
      EXPECT_EQ(asked, 0) << "the metrics are not read for a 404";
    }
  }
}

class MetricsEndpointTest : public ::testing::Test {
 protected:
  static constexpr int kDeadlineMs = 300;

  void SetUp() override {
    port_ = pickFreeTcpPort();
    endpoint_ = std::make_unique<MetricsEndpoint>(
        port_,
        [this] {
          ++renders_;
          return std::string(kText);
        },
        kDeadlineMs);
    ASSERT_TRUE(endpoint_->listen());
    endpoint_->start();
  }
  void TearDown() override {
    if (endpoint_) endpoint_->stop();
  }

  // Sends request on a new connection and reads until the endpoint closes it.
  std::string ask(const std::string& request) {
    const int fd = connectLoopback(static_cast<uint16_t>(port_));
    if (fd < 0) return "(no connection)";
    EXPECT_TRUE(writeAll(fd, request));
    std::string seen;
    EXPECT_TRUE(waitClosed(fd, 5000, &seen)) << "the endpoint kept the connection";
    ::close(fd);
    return seen;
  }

  int port_ = 0;
  std::atomic<int> renders_{0};
  std::unique_ptr<MetricsEndpoint> endpoint_;
};

TEST_F(MetricsEndpointTest, ServesTheMetricsOnceAConnectionAnd404Elsewhere) {
  const std::string good = ask("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(good.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << good;
  EXPECT_EQ(good.substr(good.find("\r\n\r\n") + 4), kText);
  EXPECT_EQ(renders_.load(), 1);
  const std::string other = ask("GET /status HTTP/1.1\r\n\r\n");
  EXPECT_EQ(other.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << other;
  EXPECT_EQ(renders_.load(), 1);
  // A second request on one connection is never answered: the first answer closes it.
  const std::string twice = ask("GET /metrics HTTP/1.1\r\n\r\nGET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_EQ(twice.find("HTTP/1.1 200 OK"), 0u);
  EXPECT_EQ(twice.find("HTTP/1.1 200 OK", 1), std::string::npos);
}

TEST_F(MetricsEndpointTest, ASilentStrangerIsClosedAtTheDeadlineAndTheNextCallerServed) {
  const int stranger = connectLoopback(static_cast<uint16_t>(port_));
  ASSERT_GE(stranger, 0);
  ASSERT_TRUE(writeAll(stranger, "GET /metr"));  // and never more
  const auto start = std::chrono::steady_clock::now();
  std::string seen;
  EXPECT_TRUE(waitClosed(stranger, 5000, &seen));
  const auto held = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(seen, "") << "an unfinished request gets no answer";
  EXPECT_LT(held, std::chrono::milliseconds(kDeadlineMs + 1500));
  ::close(stranger);
  EXPECT_EQ(ask("GET /metrics HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

TEST_F(MetricsEndpointTest, ARequestPastTheSizeLimitGets404AndTheNextCallerIsServed) {
  const std::string huge =
      "GET /" + std::string(3 * MetricsEndpoint::kMaxRequestBytes, 'a') + " HTTP/1.1\r\n\r\n";
  const std::string answer = ask(huge);
  EXPECT_EQ(answer.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << answer.substr(0, 100);
  const std::string manyHeaders =
      "GET /metrics HTTP/1.1\r\n" + std::string(2 * MetricsEndpoint::kMaxRequestBytes, 'h') + "\r\n\r\n";
  // The request line asked for the metrics: the head is cut at the limit and served.
  EXPECT_EQ(ask(manyHeaders).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(ask("GET /metrics HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

TEST_F(MetricsEndpointTest, ListensOnTheLoopbackAddressAlone) {
  // 127.0.0.2 reaches this machine too, but is not the address bound.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port_));
  ASSERT_EQ(::inet_pton(AF_INET, "127.0.0.2", &to.sin_addr), 1);
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << "127.0.0.2 must be refused";
  ::close(fd);
  EXPECT_EQ(ask("GET /metrics HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

// Callers waiting in the listening socket's accept queue on 127.0.0.1:port (the
// kernel's rx_queue of a listening socket), or -1 when none listens there.
int acceptQueue(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues;
    fields >> slot >> address >> remote >> state >> queues;
    if (address == local && state == "0A")
      return static_cast<int>(std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16));
  }
  return -1;
}

TEST(MetricsEndpointStopTest, StopIsNotHeldUpByAStrangerBeingServed) {
  const int port = pickFreeTcpPort();
  MetricsEndpoint endpoint(
      port, [] { return std::string(kText); }, 20000);
  ASSERT_TRUE(endpoint.listen());
  endpoint.start();
  const int stranger = connectLoopback(static_cast<uint16_t>(port));
  ASSERT_GE(stranger, 0);
  ASSERT_TRUE(writeAll(stranger, "GET /metr"));
  // Taken off the queue: the endpoint is serving the stranger, who has 20 s.
  ASSERT_TRUE(waitFor([&] { return acceptQueue(port) == 0; }));
  const auto start = std::chrono::steady_clock::now();
  endpoint.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(endpoint.state(), Task::kStopped);
  std::string seen;
  EXPECT_TRUE(waitClosed(stranger, 5000, &seen)) << "the stranger's connection is closed";
  EXPECT_EQ(seen, "");
  ::close(stranger);
}

// Callers that trickle their request heads hold the endpoint up for nobody: a scrape
// beside twenty of them is answered while they are still within their deadline.
TEST(MetricsEndpointCallersTest, TricklingCallersDelayNoScrape) {
  const int port = pickFreeTcpPort();
  MetricsEndpoint endpoint(
      port, [] { return std::string(kText); }, 20000);
  ASSERT_TRUE(endpoint.listen());
  endpoint.start();
  std::vector<int> tricklers;
  for (int i = 0; i < 20; ++i) {
    tricklers.push_back(connectLoopback(static_cast<uint16_t>(port)));
    ASSERT_GE(tricklers.back(), 0);
    ASSERT_TRUE(writeAll(tricklers.back(), "GET /me"));
  }
  ASSERT_TRUE(waitFor([&] { return acceptQueue(port) == 0; }));
  const int scrape = connectLoopback(static_cast<uint16_t>(port));
  ASSERT_GE(scrape, 0);
  ASSERT_TRUE(writeAll(scrape, "GET /metrics HTTP/1.1\r\n\r\n"));
  std::string seen;
  EXPECT_TRUE(waitClosed(scrape, 5000, &seen)) << "answered long before the tricklers' 20 s";
  EXPECT_EQ(seen.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << seen;
  for (int fd : tricklers) EXPECT_FALSE(waitClosed(fd, 10)) << "still within their deadline";
  endpoint.stop();
  ::close(scrape);
  for (int fd : tricklers) ::close(fd);
}

TEST(MetricsEndpointListenTest, APortInUseIsSaidWithItsReason) {
  RecordingChannel channel;
  ScopedChannel scoped(&channel);
  const int port = pickFreeTcpPort();
  MetricsEndpoint first(port, [] { return std::string(); });
  ASSERT_TRUE(first.listen());
  MetricsEndpoint second(port, [] { return std::string(); });
  EXPECT_FALSE(second.listen());
  const auto lines = channel.texts(RecordingChannel::kLine);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Can't listen for metrics on 127.0.0.1 port " + std::to_string(port) +
                          ": Address already in use");
  EXPECT_EQ(lines[1], "cannot listen on port " + std::to_string(port) + ": Address already in use");
  // A quiet attempt (a retry) says nothing.
  EXPECT_FALSE(second.listen(false));
  EXPECT_EQ(channel.texts(RecordingChannel::kLine).size(), 2u);
  MetricsEndpoint outOfRange(70000, [] { return std::string(); });
  EXPECT_FALSE(outOfRange.listen());
  EXPECT_NE(channel.texts(RecordingChannel::kLine).back().find("port 70000: not a port"), std::string::npos);
}

}  // namespace
