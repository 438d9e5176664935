#include "i4min/network/network.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <string>

#include "i4min/file/buffer_file.h"
#include "i4min/network/address.h"
#include "i4min/network/socket.h"
#include "i4min/network/socket_set.h"
#include "loopback.h"

namespace {

std::string printed(i4_address& address) {
  char bytes[300] = {};
  i4_buffer_file stream(bytes, sizeof(bytes) - 1, 0);
  address.print(stream);
  return std::string(bytes, stream.tell());
}

i4_proxy_settings settings_of_type(int type, const char* server = "127.0.0.1", int port = 1) {
  i4_proxy_settings settings;
  settings.type = type;
  settings.server = server;
  settings.port = port;
  return settings;
}

class Network : public ::testing::Test {
 protected:
  i4_proxy_settings direct_ = settings_of_type(0);
  i4_tcpip_network network_{&direct_};
};

TEST_F(Network, ResolvesDottedTextWithoutLookup) {
  std::unique_ptr<i4_address> address(network_.resolve("10.1.2.3"));
  ASSERT_NE(address, nullptr);
  EXPECT_EQ(printed(*address), "10.1.2.3");
  EXPECT_EQ(address->port(), 0);
  EXPECT_EQ(dynamic_cast<i4_ip_address&>(*address).host_name(), nullptr);
}

TEST_F(Network, ResolvesNamesAndRefusesUnknownOnes) {
  std::unique_ptr<i4_address> local(network_.resolve("localhost"));
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(printed(*local).rfind("127.", 0), 0u);
  EXPECT_EQ(network_.resolve("no-such-host.invalid"), nullptr);
  EXPECT_EQ(network_.resolve(i4_string()), nullptr);
  EXPECT_EQ(network_.resolve(std::string(300, '1').c_str()), nullptr);
}

TEST(NetworkProxyNames, ProxiesThatTakeNamesGetTheNameUnresolved) {
  struct row {
    int type;
    bool named;
  };
  for (row r : {row{0, false}, row{1, false}, row{2, true}, row{3, true}}) {
    i4_proxy_settings settings = settings_of_type(r.type);
    i4_tcpip_network network(&settings);
    std::unique_ptr<i4_address> address(network.resolve("localhost"));
    ASSERT_NE(address, nullptr) << "type " << r.type;
    auto& ip = dynamic_cast<i4_ip_address&>(*address);
    if (r.named) {
      ASSERT_NE(dynamic_cast<i4_host_address*>(address.get()), nullptr) << "type " << r.type;
      EXPECT_EQ(printed(*address), "localhost");
      EXPECT_EQ(ip.ip(), 0u);
    } else {
      EXPECT_EQ(ip.host_name(), nullptr) << "type " << r.type;
      EXPECT_EQ(ip.ip(), loopback::kIp);
    }
  }
}

TEST_F(Network, ConnectWithWaitReachesAListener) {
  auto listener = loopback::bound(1);
  ASSERT_NE(listener, nullptr);
  i4_ip_address target = loopback::address(loopback::port_of(*listener));
  std::unique_ptr<i4_socket> socket(network_.connect(&target, 1, true));
  ASSERT_NE(socket, nullptr);
  i4_socket* accepted = nullptr;
  ASSERT_TRUE(listener->accept(accepted));
  std::unique_ptr<i4_socket> server(accepted);
  ASSERT_EQ(socket->write("hi", 2), 2u);
  char buffer[4];
  ASSERT_EQ(server->wait(I4_READABLE, 5000), I4_READABLE);
  EXPECT_EQ(server->read(buffer, sizeof(buffer)), 2u);
}

TEST_F(Network, ConnectToAClosedPort) {
  auto listener = loopback::bound(1);
  ASSERT_NE(listener, nullptr);
  i4_ip_address target = loopback::address(loopback::port_of(*listener));
  listener.reset();

  EXPECT_EQ(network_.connect(&target, 1, true), nullptr);
  // Without waiting the socket comes back; the refusal shows as the exceptional bit.
  std::unique_ptr<i4_socket> socket(network_.connect(&target, 1, false));
  ASSERT_NE(socket, nullptr);
  EXPECT_EQ(socket->wait(I4_WRITABLE | I4_EXCEPTIONAL, 5000), I4_EXCEPTIONAL);
  EXPECT_EQ(network_.connect(nullptr, 1, true), nullptr);
}

TEST_F(Network, ConnectWithoutWaitBecomesWritable) {
  auto listener = loopback::bound(1);
  ASSERT_NE(listener, nullptr);
  i4_ip_address target = loopback::address(loopback::port_of(*listener));
  std::unique_ptr<i4_socket> socket(network_.connect(&target, 1, false));
  ASSERT_NE(socket, nullptr);
  EXPECT_EQ(socket->wait(I4_WRITABLE | I4_EXCEPTIONAL, 8000), I4_WRITABLE);
}

TEST_F(Network, ListenAgainOnAPortLeftInTimeWait) {
  std::unique_ptr<i4_socket> listener(network_.listen(0, 500, 1, nullptr));
  ASSERT_NE(listener, nullptr);
  const uint16_t port = loopback::port_of(*listener);
  {
    i4_socket client(1);
    ASSERT_TRUE(loopback::connect_to(client, port));
    i4_socket* accepted = nullptr;
    ASSERT_TRUE(listener->accept(accepted));
    accepted->close();  // the listening side closes first: its port is left in TIME_WAIT
    delete accepted;
    char byte;
    client.wait(I4_READABLE, 5000);
    client.read(&byte, 1);
  }
  listener.reset();
  std::unique_ptr<i4_socket> again(network_.listen(port, 500, 1, nullptr));
  EXPECT_NE(again, nullptr);
}

TEST_F(Network, UdpListenBindsWithoutListeningAndHoldsItsPortAlone) {
  std::unique_ptr<i4_socket> first(network_.listen(0, 500, 0, nullptr));
  ASSERT_NE(first, nullptr);
  const uint16_t port = loopback::port_of(*first);
  int accepting = 1;
  socklen_t length = sizeof(accepting);
  ASSERT_EQ(getsockopt(first->handle(), SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length), 0);
  EXPECT_EQ(accepting, 0);

  // No second socket (another server on the same port) takes part of its datagrams.
  EXPECT_EQ(network_.listen(port, 500, 0, nullptr), nullptr);

  // A TCP listener holding the port refuses a second one.
  std::unique_ptr<i4_socket> tcp(network_.listen(0, 500, 1, nullptr));
  ASSERT_NE(tcp, nullptr);
  EXPECT_EQ(network_.listen(loopback::port_of(*tcp), 500, 1, nullptr), nullptr);
}

TEST(NetworkDatagrams, UdpConnectSendsDirectlyEvenWithAProxyConfigured) {
  auto receiver = loopback::bound(0);
  ASSERT_NE(receiver, nullptr);
  // A SOCKS5 proxy on a port where nothing listens: datagrams must not go there.
  i4_proxy_settings settings = settings_of_type(2, "127.0.0.1", 9);
  i4_tcpip_network network(&settings);
  std::unique_ptr<i4_address> target(network.resolve("127.0.0.1"));
  ASSERT_NE(target, nullptr);
  target->set_port(loopback::port_of(*receiver));
  std::unique_ptr<i4_socket> socket(network.connect(target.get(), 0, false));
  ASSERT_NE(socket, nullptr);
  ASSERT_EQ(socket->write("dgram", 5), 5u);
  ASSERT_EQ(receiver->wait(I4_READABLE, 5000), I4_READABLE);
  char buffer[8];
  EXPECT_EQ(receiver->read_from(buffer, sizeof(buffer), nullptr), 5);
}

TEST_F(Network, LocalHostNamesTheMachineWithoutLoopbackAddresses) {
  i4_local_host host;
  network_.local_host(host);
  network_.local_host(host);  // a second fill replaces the first
  ASSERT_FALSE(host.name.is_null());
  EXPECT_GT(host.name.length(), 0u);
  for (int i = 0; i < host.address_count; ++i) {
    EXPECT_NE(host.addresses[i]->ip() & 0xFF, 127u);
    EXPECT_EQ(host.addresses[i]->port(), 0);
  }
}

TEST_F(Network, NameAndSet) {
  EXPECT_STREQ(network_.name(), "TCP/IP");
  std::unique_ptr<i4_socket_set> set(network_.create_set());
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->list_capacity(0), 260u);
}

TEST(NetworkSettings, ManagerKeepsItsOwnCopyAndReplacesIt) {
  i4_proxy_settings settings = settings_of_type(3, "proxy.example", 3128);
  settings.user = "me";
  settings.resolved = new i4_ip_address(loopback::kIp, 3128);
  i4_tcpip_network network(&settings);
  settings.server = "changed";
  EXPECT_STREQ(network.proxy_settings().server.c_str(), "proxy.example");
  ASSERT_NE(network.proxy_settings().resolved, nullptr);
  EXPECT_NE(network.proxy_settings().resolved, settings.resolved);

  network.set_proxy_settings(settings_of_type(0));
  EXPECT_EQ(network.proxy_settings().type, 0);
  EXPECT_EQ(network.proxy_settings().resolved, nullptr);
  std::unique_ptr<i4_address> address(network.resolve("127.0.0.1"));
  EXPECT_EQ(dynamic_cast<i4_ip_address&>(*address).host_name(), nullptr);
}

// Counts its deletions, to see the process-wide pointer let go of the old manager.
struct counted_network : i4_tcpip_network {
  explicit counted_network(int* deleted) : i4_tcpip_network(&kDirect), deleted_(deleted) {}
  ~counted_network() override { ++*deleted_; }
  static inline const i4_proxy_settings kDirect{};
  int* deleted_;
};

TEST(NetworkPointer, SetDeletesTheManagerHeldBefore) {
  int deleted = 0;
  auto* first = new counted_network(&deleted);
  i4_set_network(first);
  EXPECT_EQ(i4_get_network(), first);
  i4_set_network(first);  // the same one again is kept
  EXPECT_EQ(deleted, 0);
  i4_set_network(new counted_network(&deleted));
  EXPECT_EQ(deleted, 1);
  i4_set_network(nullptr);
  EXPECT_EQ(deleted, 2);
  EXPECT_EQ(i4_get_network(), nullptr);
}

}  // namespace
