#include "i4min/network/address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "i4min/file/buffer_file.h"

namespace {

constexpr uint32_t kIp192_168_0_7 = 192u | (168u << 8) | (0u << 16) | (7u << 24);

// Collects what an address writes onto a stream.
struct captured {
  char bytes[256] = {};
  i4_buffer_file stream{bytes, sizeof(bytes) - 1, 0};
  std::string text() { return std::string(bytes, stream.tell()); }
};

TEST(IpAddress, PrintsDottedTextAndWritesNetworkOrderBytes) {
  i4_ip_address address(kIp192_168_0_7, 4661);
  captured printed;
  EXPECT_EQ(address.print(printed.stream), 11u);
  EXPECT_EQ(printed.text(), "192.168.0.7");

  captured raw;
  address.write_ip(raw.stream);
  ASSERT_EQ(raw.stream.tell(), 4u);
  EXPECT_EQ(static_cast<uint8_t>(raw.bytes[0]), 192);
  EXPECT_EQ(static_cast<uint8_t>(raw.bytes[1]), 168);
  EXPECT_EQ(static_cast<uint8_t>(raw.bytes[2]), 0);
  EXPECT_EQ(static_cast<uint8_t>(raw.bytes[3]), 7);
  // The same bytes are what the kernel sees.
  EXPECT_EQ(address.sockaddr().sin_addr.s_addr, inet_addr("192.168.0.7"));
}

TEST(IpAddress, PortIsHostOrderOutsideAndNetworkOrderInside) {
  i4_ip_address address;
  EXPECT_EQ(address.port(), 0);
  EXPECT_EQ(address.sockaddr().sin_family, AF_INET);
  address.set_port(0x1235);
  EXPECT_EQ(address.port(), 0x1235);
  EXPECT_EQ(address.sockaddr().sin_port, htons(0x1235));
}

TEST(IpAddress, SameHostComparesAddressesNotPorts) {
  i4_ip_address a(kIp192_168_0_7, 1);
  i4_ip_address b(kIp192_168_0_7, 2);
  i4_ip_address c(kIp192_168_0_7 + 1, 1);
  EXPECT_TRUE(a.same_host(&b));
  EXPECT_FALSE(a.same_host(&c));
  EXPECT_FALSE(a.same_host(nullptr));
}

TEST(IpAddress, CloneIsIndependentCopy) {
  i4_ip_address address(kIp192_168_0_7, 80);
  std::unique_ptr<i4_address> copy(address.clone());
  address.set_port(81);
  EXPECT_EQ(copy->port(), 80);
  EXPECT_TRUE(copy->same_host(&address));
  captured printed;
  copy->print(printed.stream);
  EXPECT_EQ(printed.text(), "192.168.0.7");
}

TEST(HostAddress, PrintsItsNameAndClonesIt) {
  i4_host_address address("peer.example", 4242);
  EXPECT_EQ(address.port(), 4242);
  EXPECT_EQ(address.ip(), 0u);

  std::unique_ptr<i4_address> copy(address.clone());
  auto* named = dynamic_cast<i4_host_address*>(copy.get());
  ASSERT_NE(named, nullptr);
  ASSERT_NE(named->host_name(), nullptr);
  EXPECT_NE(named->host_name(), address.host_name());  // an owned copy
  EXPECT_STREQ(named->host_name(), "peer.example");
  EXPECT_EQ(named->port(), 4242);

  captured printed;
  copy->print(printed.stream);
  EXPECT_EQ(printed.text(), "peer.example");
  captured host;
  EXPECT_TRUE(copy->print_host_name(host.stream));
  EXPECT_EQ(host.text(), "peer.example");
}

TEST(HostAddress, WithoutNameBehavesAsNumericAddress) {
  i4_host_address address(nullptr, 7);
  captured printed;
  address.print(printed.stream);
  EXPECT_EQ(printed.text(), "0.0.0.0");
}

}  // namespace
