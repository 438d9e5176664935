/*
 * Checks i4_socket against real kernel sockets on the loopback interface, so results come from
 * actual buffers, closes and datagrams. One group of tests starts from a connected stream pair
 * made by a fixture; the others create their own sockets to check handle ownership, accepting,
 * datagrams and the size of the receive buffer. Data tests mostly write on one end, wait with a
 * timeout until the other end is readable, then read, because delivery is not immediate even on
 * loopback. Addresses and accepted sockets come back as raw pointers that the tests take over in a
 * unique_ptr.
 */
#include "i4min/network/socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "i4min/network/address.h"
#include "loopback.h"

namespace {

class SocketPair : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so client() and server() can
  // dereference the pointers unchecked.
  void SetUp() override {
    pair_ = loopback::connected_pair();
    ASSERT_NE(pair_.client, nullptr);
    ASSERT_NE(pair_.server, nullptr);
  }
  i4_socket& client() { return *pair_.client; }
  i4_socket& server() { return *pair_.server; }
  loopback::pair pair_;
};

TEST_F(SocketPair, ReadGivesZeroWhenIdleThenDataThenMinusOneAfterPeerClose) {
  char buffer[16];
  EXPECT_EQ(server().read(buffer, sizeof(buffer)), 0u);

  ASSERT_EQ(client().write("hello", 5), 5u);
  ASSERT_EQ(server().wait(I4_READABLE, 5000), I4_READABLE);
  ASSERT_EQ(server().read(buffer, sizeof(buffer)), 5u);
  EXPECT_EQ(std::memcmp(buffer, "hello", 5), 0);

  EXPECT_TRUE(client().close());
  // An orderly close by the peer also counts as readable. The read then tells it apart from an
  // idle connection: I4_SOCKET_ERROR here, 0 when nothing has arrived yet.
  ASSERT_EQ(server().wait(I4_READABLE, 5000), I4_READABLE);
  EXPECT_EQ(server().read(buffer, sizeof(buffer)), I4_SOCKET_ERROR);
}

TEST_F(SocketPair, WriteToClosedPeerGivesMinusOneWithoutKillingTheProcess) {
  // No SIGPIPE handler is installed in this test: the send itself must not raise it.
  ASSERT_TRUE(server().close());
  char block[4096] = {};
  uint32_t result = 0;
  // The first writes after the close may still succeed, since the kernel takes the bytes before
  // the peer's reset arrives. Hence the repeated tries, with waits bounded at 200 x 100 ms = 20
  // seconds.
  for (int i = 0; i < 200 && result != I4_SOCKET_ERROR; ++i) {
    client().wait(I4_WRITABLE, 100);
    result = client().write(block, sizeof(block));
  }
  EXPECT_EQ(result, I4_SOCKET_ERROR);
}

TEST_F(SocketPair, WriteGivesZeroWhenTheSendBufferIsFull) {
  std::vector<char> block(64 * 1024);
  uint32_t result = 1;
  // The server never reads, so the buffers of both ends fill up. Partial writes keep the loop
  // going; only 0 ends it early.
  for (int i = 0; i < 10000 && result != 0; ++i) result = client().write(block.data(), block.size());
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(client().wait(I4_WRITABLE, 0), 0u);
}

TEST_F(SocketPair, WaitTestsOnceWithTimeoutZeroAndBlocksWithMinusOne) {
  EXPECT_EQ(client().wait(I4_WRITABLE, 0), I4_WRITABLE);
  EXPECT_EQ(client().wait(I4_WRITABLE, -1), I4_WRITABLE);
  EXPECT_EQ(server().wait(I4_READABLE, 0), 0u);
  // The result holds just those requested conditions that are met: three are asked for, and an
  // idle connection gives back the writable one alone.
  EXPECT_EQ(server().wait(I4_READABLE | I4_WRITABLE | I4_EXCEPTIONAL, 0), I4_WRITABLE);
  ASSERT_EQ(client().write("x", 1), 1u);
  // With -1 there is no timeout, so the byte must be written first or this wait would hang.
  EXPECT_EQ(server().wait(I4_READABLE, -1), I4_READABLE);
}

// Records the reported fractions; gives up after `limit` reports.
struct recorder : i4_progress {
  std::vector<float> reports;
  size_t limit = 1000;
  bool progress(float done) override {
    reports.push_back(done);
    // Returning false makes the wait give up. With limit 1 the first report already does so, as 1
    // < 1 is false.
    return reports.size() < limit;
  }
};

TEST_F(SocketPair, WaitWithProgressReportsFractionsUntilTheTimeout) {
  recorder progress;
  EXPECT_EQ(server().wait(I4_READABLE, 350, &progress), 0u);
  ASSERT_GE(progress.reports.size(), 2u);
  for (size_t i = 1; i < progress.reports.size(); ++i)
    EXPECT_GE(progress.reports[i], progress.reports[i - 1]);
  EXPECT_FLOAT_EQ(progress.reports.back(), 1.0f);

  recorder giving_up;
  giving_up.limit = 1;
  // Were the false from progress() ignored, this wait would last a full minute.
  EXPECT_EQ(server().wait(I4_READABLE, 60000, &giving_up), 0u);
  EXPECT_EQ(giving_up.reports.size(), 1u);

  ASSERT_EQ(client().write("x", 1), 1u);
  recorder ready;
  EXPECT_EQ(server().wait(I4_READABLE, 5000, &ready), 1u);
}

TEST_F(SocketPair, AddressesOfBothEndsMatch) {
  std::unique_ptr<i4_ip_address> local(client().local_address());
  std::unique_ptr<i4_ip_address> peer(server().peer_address());
  ASSERT_NE(peer, nullptr);
  EXPECT_TRUE(local->same_host(peer.get()));
  EXPECT_EQ(local->port(), peer->port());
  EXPECT_EQ(local->ip(), loopback::kIp);
}

TEST(Socket, CloseTwiceGivesTrueThenFalseAndTheDestructorDoesNotCloseAgain) {
  auto socket = std::make_unique<i4_socket>(1);
  ASSERT_FALSE(socket->creation_failed());
  const int handle = socket->handle();
  EXPECT_TRUE(socket->close());
  EXPECT_FALSE(socket->close());
  EXPECT_TRUE(socket->is_closed());
  // The number is free again; whoever gets it next must keep it after the delete.
  i4_socket other(0);
  // Puts a live descriptor on the freed number. If `other` already received that number, dup2 on
  // two equal descriptors just returns it. A second close by the destructor would make the fcntl
  // below give -1.
  ASSERT_EQ(::dup2(other.handle(), handle), handle);
  socket.reset();
  EXPECT_NE(::fcntl(handle, F_GETFD), -1);
  ::close(handle);
}

TEST(Socket, TypeSelectsStreamOrDatagram) {
  // Only 1 is expected to give a stream here; 0 and 7 both give a datagram socket.
  for (int type : {1, 0, 7}) {
    i4_socket socket(type);
    ASSERT_FALSE(socket.creation_failed());
    int kind = 0;
    socklen_t length = sizeof(kind);
    ASSERT_EQ(::getsockopt(socket.handle(), SOL_SOCKET, SO_TYPE, &kind, &length), 0);
    EXPECT_EQ(kind, type == 1 ? SOCK_STREAM : SOCK_DGRAM) << "type " << type;
  }
}

TEST(Socket, SetBlockingTogglesTheNonBlockingFlag) {
  i4_socket socket(1);
  EXPECT_EQ(socket.set_blocking(false), 0);
  EXPECT_NE(::fcntl(socket.handle(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(socket.set_blocking(true), 0);
  EXPECT_EQ(::fcntl(socket.handle(), F_GETFL) & O_NONBLOCK, 0);
}

TEST(Socket, UnconnectedSocketHasZeroLocalAddressAndNoPeer) {
  i4_socket socket(1);
  std::unique_ptr<i4_ip_address> local(socket.local_address());
  EXPECT_EQ(local->ip(), 0u);
  EXPECT_EQ(local->port(), 0);
  EXPECT_EQ(socket.peer_address(), nullptr);
}

TEST(Socket, ReleasedHandleIsNeitherClosedNorKept) {
  auto socket = std::make_unique<i4_socket>(1);
  // Ownership passes to the caller: the object keeps -1, its destructor leaves the descriptor
  // open, and the test has to close it itself.
  const int handle = socket->release_handle();
  EXPECT_EQ(socket->handle(), -1);
  EXPECT_FALSE(socket->close());
  socket.reset();
  EXPECT_NE(::fcntl(handle, F_GETFD), -1);
  ::close(handle);
}

TEST(Socket, AcceptTakesOnePendingPeerWithTheListenerType) {
  auto listener = loopback::bound(1);
  ASSERT_NE(listener, nullptr);
  // In blocking mode the accept below, with no client pending, would never return.
  listener->set_blocking(false);
  // Starting from a non-null pointer proves that a failed accept sets it to null.
  i4_socket* accepted = reinterpret_cast<i4_socket*>(&listener);  // must be overwritten
  EXPECT_FALSE(listener->accept(accepted));
  EXPECT_EQ(accepted, nullptr);

  i4_socket client(1);
  ASSERT_TRUE(loopback::connect_to(client, loopback::port_of(*listener)));
  ASSERT_EQ(listener->wait(I4_READABLE, 5000), I4_READABLE);
  ASSERT_TRUE(listener->accept(accepted));
  std::unique_ptr<i4_socket> owned(accepted);
  EXPECT_EQ(owned->type(), 1);
  EXPECT_FALSE(owned->creation_failed());
  std::unique_ptr<i4_ip_address> peer(owned->peer_address());
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(peer->port(), loopback::port_of(client));
}

TEST(Socket, DatagramsCarryTheirSender) {
  auto receiver = loopback::bound(0);
  auto sender = loopback::bound(0);
  ASSERT_NE(receiver, nullptr);
  ASSERT_NE(sender, nullptr);
  receiver->set_blocking(false);

  char buffer[64];
  i4_ip_address* from = reinterpret_cast<i4_ip_address*>(&buffer);    // must be overwritten
  EXPECT_EQ(receiver->read_from(buffer, sizeof(buffer), &from), -1);  // would block
  EXPECT_EQ(from, nullptr);

  i4_ip_address target = loopback::address(loopback::port_of(*receiver));
  ASSERT_EQ(sender->send_to("ping", 4, &target), 4);
  ASSERT_EQ(receiver->wait(I4_READABLE, 5000), I4_READABLE);
  ASSERT_EQ(receiver->read_from(buffer, sizeof(buffer), &from), 4);
  std::unique_ptr<i4_ip_address> owned(from);
  ASSERT_NE(owned, nullptr);
  EXPECT_EQ(owned->port(), loopback::port_of(*sender));
  EXPECT_EQ(owned->ip(), loopback::kIp);

  ASSERT_EQ(sender->send_to("pong", 4, &target), 4);
  ASSERT_EQ(receiver->wait(I4_READABLE, 5000), I4_READABLE);
  // A null third argument means the sender is not wanted; the payload is still delivered.
  EXPECT_EQ(receiver->read_from(buffer, sizeof(buffer), nullptr), 4);
  EXPECT_EQ(std::memcmp(buffer, "pong", 4), 0);
  EXPECT_EQ(sender->send_to("x", 1, nullptr), -1);
}

}  // namespace

// A receive buffer asked for is granted up to the kernel's cap, and the grant is said.
TEST(SocketBuffer, AReceiveBufferIsGrantedUpToTheKernelsCap) {
  std::unique_ptr<i4_socket> udp(new i4_socket(2));
  uint32_t cap = 0;
  if (FILE* f = std::fopen("/proc/sys/net/core/rmem_max", "r")) {
    if (std::fscanf(f, "%u", &cap) != 1) cap = 0;
    std::fclose(f);
  }
  if (cap == 0) GTEST_SKIP() << "net.core.rmem_max cannot be read";
  for (uint32_t wanted : {65536u, 4u << 20}) {
    const uint32_t granted = udp->set_receive_buffer(wanted);
    // With a cap of 212992, for example, 65536 is granted whole and 4194304 is cut to 212992.
    // Linux reports SO_RCVBUF back doubled, but the grant expected here is the undoubled figure.
    EXPECT_EQ(granted, std::min(wanted, cap)) << wanted;
  }
}
