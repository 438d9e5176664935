// Three real servers on loopback, seeded through their server list files (each with
// itself among them), find one another in their first discovery pass: each one's server
// list answer names the two others, and each one's list stored at shutdown holds the
// three with their counters back at 0. Ten servers on addresses of their own, seeded
// with the first, all know one another seconds after a pass command on each.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/server_process.h"
#include "support/test_client.h"

namespace {

constexpr uint32_t kLoopback = 0x0100007F;  // 127.0.0.1

std::string tagBytes(const std::string& name, uint32_t value) { return u8(3) + wireText(name) + u32(value); }

// One record of the list file as the server stores it after loading it once: "Port",
// "IP" and "history" as written here, then "ping", "users" and "files" from the load.
std::string storedRecord(uint16_t port, uint32_t history) {
  return u32(kLoopback) + u16(port) + u32(6) + tagBytes("\x0F", port) + tagBytes("\x10", kLoopback) +
         tagBytes("\x0D", history) + tagBytes(std::string(1, '\x0C'), 0) + tagBytes("users", 0) +
         tagBytes("files", 0);
}
std::string seedRecord(uint16_t port) {
  return u32(kLoopback) + u16(port) + u32(3) + tagBytes("\x0F", port) + tagBytes("\x10", kLoopback) +
         tagBytes("\x0D", 0);
}

// The servers named by a 0x32 answer, as client ports.
std::set<uint16_t> listedPorts(const std::string& body) {
  std::set<uint16_t> ports;
  if (body.empty()) return ports;
  const size_t n = static_cast<uint8_t>(body[0]);
  for (size_t i = 0; i < n && 1 + 6 * i + 6 <= body.size(); ++i) {
    if (readU32(body, 1 + 6 * i) == kLoopback) ports.insert(readU16(body, 1 + 6 * i + 4));
  }
  return ports;
}

// Asks the server's UDP door for its status and waits for the answer: everything that
// door received before has then been handled.
bool udpRoundTrip(int udpPort) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(udpPort));
  const std::string query = std::string("\xE3\x96", 2) + u32(0x5EED);
  bool answered = false;
  for (int attempt = 0; attempt < 5 && !answered; ++attempt) {
    ::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    char buffer[64];
    answered = ::poll(&p, 1, 2000) > 0 && ::recv(fd, buffer, sizeof buffer, 0) == 14;
  }
  ::close(fd);
  return answered;
}

TEST(DiscoveryTest, ThreeServersFindOneAnotherAndStoreTheList) {
  ServerProcess servers[3];
  auto port = [&](int i) { return static_cast<uint16_t>(servers[i].port()); };
  // The first server knows only itself and the second; it learns of the third when the
  // third announces itself, which the third does once the first is up.
  const std::string firstFile = u8(0x0E) + u32(2) + seedRecord(port(0)) + seedRecord(port(1));
  const std::string fullFile =
      u8(0x0E) + u32(3) + seedRecord(port(0)) + seedRecord(port(1)) + seedRecord(port(2));
  for (int i = 0; i < 3; ++i) {
    servers[i].writeSettings("console=false\npublic=true\nthisIP=127.0.0.1\n");
    servers[i].dir().write("serverList.met", i == 0 ? firstFile : fullFile);
  }
  ASSERT_TRUE(servers[0].start());
  ASSERT_TRUE(servers[0].waitListening(port(0)));
  for (int i = 1; i < 3; ++i) ASSERT_TRUE(servers[i].start());
  for (int i = 1; i < 3; ++i) ASSERT_TRUE(servers[i].waitListening(port(i)));

  // Each one's server list answer comes to name the two others, and never itself.
  for (int i = 0; i < 3; ++i) {
    std::set<uint16_t> others;
    for (int j = 0; j < 3; ++j)
      if (j != i) others.insert(static_cast<uint16_t>(servers[j].port()));
    TestClient client;
    ASSERT_TRUE(client.connect(static_cast<uint16_t>(servers[i].port())));
    std::set<uint16_t> listed;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (listed != others && std::chrono::steady_clock::now() < deadline) {
      ASSERT_TRUE(client.send(0x14));
      std::optional<ClientFrame> answer = client.readUntil(0x32);
      ASSERT_TRUE(answer.has_value());
      listed = listedPorts(answer->body);
      if (listed != others) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(listed, others) << "server " << i;
  }

  // Let every answer still on its way be handled (twice round: an announcement handled
  // in the first round has its answer handled by the second).
  for (int round = 0; round < 2; ++round)
    for (ServerProcess& server : servers) ASSERT_TRUE(udpRoundTrip(server.udpPort()));

  // Known servers are stored in the order they became known; the one learnt while
  // running carries only its counter until it is loaded again.
  const std::string learnt = u32(kLoopback) + u16(port(2)) + u32(1) + tagBytes("\x0D", 0);
  const std::string expected[3] = {
      u8(0x0E) + u32(3) + storedRecord(port(0), 0) + storedRecord(port(1), 0) + learnt,
      u8(0x0E) + u32(3) + storedRecord(port(0), 0) + storedRecord(port(1), 0) + storedRecord(port(2), 0),
      u8(0x0E) + u32(3) + storedRecord(port(0), 0) + storedRecord(port(1), 0) + storedRecord(port(2), 0),
  };
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(servers[i].signal(SIGTERM));
    EXPECT_EQ(servers[i].waitExit(), 1);
    EXPECT_EQ(servers[i].dir().read("serverList.met"), expected[i]) << "server " << i;
  }
}

// The servers a 0x32 answer names, as addresses.
std::set<uint32_t> listedAddresses(const std::string& body) {
  std::set<uint32_t> addresses;
  if (body.empty()) return addresses;
  const size_t n = static_cast<uint8_t>(body[0]);
  for (size_t i = 0; i < n && 1 + 6 * i + 6 <= body.size(); ++i) addresses.insert(readU32(body, 1 + 6 * i));
  return addresses;
}

TEST(DiscoveryTest, TenServersSeededWithOneKnowEachOtherSecondsAfterAPassCommand) {
  constexpr int kServers = 10;
  ServerProcess servers[kServers];
  auto address = [](int i) { return "127.0.7." + std::to_string(i + 1); };
  auto id = [&](int i) { return addressId(address(i).c_str()); };
  for (int i = 0; i < kServers; ++i) {
    std::string settings = "public=true\nthisIP=" + address(i) + "\n";
    if (i > 0) settings += "seedIP=" + address(0) + ":" + std::to_string(servers[0].port()) + "\n";
    servers[i].writeSettings(settings);
  }
  for (int i = 0; i < kServers; ++i) {
    ASSERT_TRUE(servers[i].start());
    ASSERT_TRUE(servers[i].waitListening(servers[i].port()));
  }
  // Each one's first pass announced it to the seed, which has them all live.
  auto listed = [&](int i) {
    TestClient client;
    if (!client.connect(static_cast<uint16_t>(servers[i].port()))) return std::set<uint32_t>{};
    client.send(0x14);
    std::optional<ClientFrame> answer = client.readUntil(0x32);
    return answer ? listedAddresses(answer->body) : std::set<uint32_t>{};
  };
  std::set<uint32_t> all;
  for (int i = 0; i < kServers; ++i) all.insert(id(i));
  auto othersOf = [&](int i) {
    std::set<uint32_t> others = all;
    others.erase(id(i));
    return others;
  };
  const auto seedDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (listed(0) != othersOf(0) && std::chrono::steady_clock::now() < seedDeadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(listed(0), othersOf(0));

  // A pass now on every server: each calls what it learnt from the seed, and the live
  // lists settle with the whole network within seconds, not a pass period later.
  const auto start = std::chrono::steady_clock::now();
  for (ServerProcess& server : servers) ASSERT_TRUE(server.writeInput("ds\n"));
  const auto deadline = start + std::chrono::seconds(30);
  for (int i = 0; i < kServers; ++i) {
    std::set<uint32_t> seen = listed(i);
    while (seen != othersOf(i) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      seen = listed(i);
    }
    EXPECT_EQ(seen, othersOf(i)) << "server " << i;
  }
  // Past the settle time each list stays whole.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  for (int i = 0; i < kServers; ++i) EXPECT_EQ(listed(i), othersOf(i)) << "server " << i << " after settling";
  std::printf("[ figures  ] %d servers: every live list whole %.1f s after the pass command\n", kServers,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() - 6.0);
}

}  // namespace
