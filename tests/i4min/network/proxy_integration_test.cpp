// Connections through real proxies on loopback: tinyproxy for HTTP CONNECT, danted for
// SOCKS4 and SOCKS5. Each test reaches a loopback listener through the network manager
// and exchanges bytes both ways; a wrong password fails cleanly. When a proxy cannot be
// installed or started the test is skipped with the reason.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "i4min/network/address.h"
#include "i4min/network/network.h"
#include "i4min/network/proxy_socket.h"
#include "loopback.h"
#include "support/proxy_servers.h"

namespace {

std::unique_ptr<i4_tcpip_network> through(const ProxyServer& proxy, int type, const std::string& user = "",
                                          const std::string& password = "") {
  i4_proxy_settings settings;
  settings.type = type;
  settings.server = "127.0.0.1";
  settings.port = proxy.port();
  settings.user = user.c_str();
  settings.password = password.c_str();
  return std::make_unique<i4_tcpip_network>(&settings);
}

// Connects to a fresh loopback listener through the manager, by dotted text or by the
// name the manager's resolve gives; checks bytes both ways.
void expect_reaches_listener(i4_tcpip_network& network, const char* name, const ProxyServer& proxy) {
  auto listener = loopback::bound(1);
  ASSERT_NE(listener, nullptr);
  std::unique_ptr<i4_address> target(network.resolve(name));
  ASSERT_NE(target, nullptr);
  target->set_port(loopback::port_of(*listener));

  std::unique_ptr<i4_socket> socket(network.connect(target.get(), 1, true));
  ASSERT_NE(socket, nullptr) << "proxy log:\n" << proxy.log();
  EXPECT_EQ(dynamic_cast<i4_proxy_socket&>(*socket).state(), i4_proxy_socket::kEstablished);

  ASSERT_EQ(listener->wait(I4_READABLE, 5000), I4_READABLE);
  i4_socket* accepted = nullptr;
  ASSERT_TRUE(listener->accept(accepted));
  std::unique_ptr<i4_socket> server(accepted);

  ASSERT_EQ(socket->write("ping", 4), 4u);
  char buffer[8] = {};
  ASSERT_EQ(server->wait(I4_READABLE, 5000), I4_READABLE);
  ASSERT_EQ(server->read(buffer, sizeof(buffer)), 4u);
  EXPECT_EQ(std::string(buffer, 4), "ping");
  ASSERT_EQ(server->write("pong", 4), 4u);
  ASSERT_EQ(socket->wait(I4_READABLE, 5000), I4_READABLE);
  ASSERT_EQ(socket->read(buffer, sizeof(buffer)), 4u);
  EXPECT_EQ(std::string(buffer, 4), "pong");
}

void expect_refused(i4_tcpip_network& network) {
  auto listener = loopback::bound(1);
  ASSERT_NE(listener, nullptr);
  i4_ip_address target = loopback::address(loopback::port_of(*listener));
  EXPECT_EQ(network.connect(&target, 1, true), nullptr);
  // Without waiting, the failure shows as the exceptional bit.
  std::unique_ptr<i4_socket> socket(network.connect(&target, 1, false));
  ASSERT_NE(socket, nullptr);
  EXPECT_EQ(socket->wait(I4_WRITABLE | I4_EXCEPTIONAL, 15000), I4_EXCEPTIONAL);
  EXPECT_EQ(dynamic_cast<i4_proxy_socket&>(*socket).state(), i4_proxy_socket::kFailed);
  EXPECT_EQ(listener->wait(I4_READABLE, 0), 0u) << "nothing may reach the listener";
}

#define START_OR_SKIP(proxy) \
  if (!(proxy).start()) GTEST_SKIP() << (proxy).why()

TEST(HttpConnectProxy, ReachesALoopbackListener) {
  ProxyServer proxy(ProxyServer::kHttpConnect);
  START_OR_SKIP(proxy);
  auto network = through(proxy, 3);
  expect_reaches_listener(*network, "127.0.0.1", proxy);
}

TEST(HttpConnectProxy, BasicAuthorisationAndAWrongPassword) {
  const std::string password = randomProxyPassword();
  ProxyServer proxy(ProxyServer::kHttpConnect, "ombrix", password);
  START_OR_SKIP(proxy);
  auto good = through(proxy, 3, "ombrix", password);
  expect_reaches_listener(*good, "127.0.0.1", proxy);
  auto bad = through(proxy, 3, "ombrix", password + "x");
  expect_refused(*bad);
  auto none = through(proxy, 3);
  expect_refused(*none);
}

TEST(SocksProxy, Socks4ReachesALoopbackListener) {
  ProxyServer proxy(ProxyServer::kSocks);
  START_OR_SKIP(proxy);
  auto network = through(proxy, 1);
  expect_reaches_listener(*network, "127.0.0.1", proxy);
}

TEST(SocksProxy, Socks5WithoutAuthenticationTakesNumbersAndNames) {
  ProxyServer proxy(ProxyServer::kSocks);
  START_OR_SKIP(proxy);
  auto network = through(proxy, 2);
  expect_reaches_listener(*network, "127.0.0.1", proxy);
  expect_reaches_listener(*network, "localhost", proxy);
}

TEST(SocksProxy, Socks5UserAndPasswordAndAWrongPassword) {
  const std::string password = randomProxyPassword();
  ProxyServer proxy(ProxyServer::kSocks, kSocksTestUser, password);
  START_OR_SKIP(proxy);
  auto good = through(proxy, 2, kSocksTestUser, password);
  expect_reaches_listener(*good, "127.0.0.1", proxy);
  auto bad = through(proxy, 2, kSocksTestUser, password + "x");
  expect_refused(*bad);
}

}  // namespace
