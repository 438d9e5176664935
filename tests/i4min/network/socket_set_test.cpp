/*
 * Checks how i4_socket_set stores registrations and what its select reports about them. Handles go
 * into separate lists by condition, list 0 for readable, 1 for writable and 2 for exceptional,
 * either through add or through a socket's add_to_set. A select then leaves results behind that
 * ready_in_set and is_set read back, so a test has to select again after a change before it can
 * see the new state.
 */
#include "i4min/network/socket_set.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "i4min/network/socket.h"
#include "loopback.h"

namespace {

// The list grows on the 65th add, not before: it stays at 260 bytes through 64 entries, then
// becomes 260 + 256 = 516. List 1 got no entries and keeps its starting size.
TEST(SocketSet, ListsStartAt260BytesAndGrowBy256WhenFull) {
  i4_socket_set set;
  std::vector<std::unique_ptr<i4_socket>> sockets;
  for (int i = 0; i < 65; ++i) {
    sockets.push_back(std::make_unique<i4_socket>(0));
    ASSERT_FALSE(sockets.back()->creation_failed());
    sockets.back()->add_to_set(&set, I4_READABLE);
    EXPECT_EQ(set.list_capacity(0), i < 64 ? 260u : 516u) << "after " << i + 1;
  }
  EXPECT_EQ(set.list_count(0), 65u);
  EXPECT_EQ(set.list_capacity(1), 260u);
  EXPECT_EQ(set.list_count(1), 0u);
}

// List 0 holds 10, 11, 10, so the first remove(10) leaves two entries there and also takes 10 out
// of list 2. The second remove(10) clears the duplicate.
TEST(SocketSet, RegistersPerConditionAndRemovesTheFirstOccurrenceOnly) {
  i4_socket_set set;
  set.add(10, I4_READABLE | I4_EXCEPTIONAL);
  set.add(11, I4_READABLE | I4_WRITABLE | I4_EXCEPTIONAL);
  set.add(10, I4_READABLE);  // twice: registered twice
  EXPECT_EQ(set.list_count(0), 3u);
  EXPECT_EQ(set.list_count(1), 1u);
  EXPECT_EQ(set.list_count(2), 2u);

  set.remove(10);
  EXPECT_EQ(set.list_count(0), 2u);
  EXPECT_EQ(set.list_count(1), 1u);
  EXPECT_EQ(set.list_count(2), 1u);
  // Removing a handle that was never added changes nothing.
  set.remove(99);
  EXPECT_EQ(set.list_count(0), 2u);
  set.remove(10);
  set.remove(11);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(set.list_count(i), 0u);
}

TEST(SocketSet, SelectReportsEachSocketsConditionsUntilTheNextSelect) {
  auto pair = loopback::connected_pair();
  ASSERT_NE(pair.client, nullptr);
  i4_socket_set set;
  pair.client->add_to_set(&set, I4_READABLE | I4_WRITABLE | I4_EXCEPTIONAL);
  pair.server->add_to_set(&set, I4_READABLE | I4_EXCEPTIONAL);

  EXPECT_EQ(set.select(0), 1);  // the client is writable
  EXPECT_EQ(pair.client->ready_in_set(&set, 7), I4_WRITABLE);
  EXPECT_EQ(pair.client->ready_in_set(&set, I4_READABLE), 0u);
  EXPECT_EQ(pair.server->ready_in_set(&set, 7), 0u);

  ASSERT_EQ(pair.client->write("abc", 3), 3u);
  // Waits on the socket itself, not through the set, so the data has arrived while the set still
  // holds its old results.
  ASSERT_EQ(pair.server->wait(I4_READABLE, 5000), I4_READABLE);
  // The results stay those of the last select until the next one.
  EXPECT_EQ(pair.server->ready_in_set(&set, 7), 0u);
  EXPECT_EQ(set.select(1000), 2);
  EXPECT_EQ(pair.server->ready_in_set(&set, 7), I4_READABLE);
  EXPECT_EQ(set.is_set(pair.server->handle(), I4_WRITABLE), 0u);  // not asked for

  pair.server->remove_from_set(&set);
  // The three bytes are still unread, but the server is no longer registered, so only the writable
  // client counts.
  EXPECT_EQ(set.select(0), 1);
  EXPECT_EQ(pair.server->ready_in_set(&set, 7), 0u);
}

TEST(SocketSet, RefusedConnectIsExceptionalNotWritable) {
  auto listener = loopback::bound(1);
  ASSERT_NE(listener, nullptr);
  const uint16_t port = loopback::port_of(*listener);
  listener.reset();  // nothing listens there now

  i4_socket socket(1);
  socket.set_blocking(false);
  loopback::connect_to(socket, port);
  i4_socket_set set;
  socket.add_to_set(&set, 7);
  ASSERT_GT(set.select(5000), 0);
  // I4_READABLE is left out of the mask, so the test does not settle whether a refused socket also
  // counts as readable.
  EXPECT_EQ(socket.ready_in_set(&set, I4_WRITABLE | I4_EXCEPTIONAL), I4_EXCEPTIONAL);
}

// The set keeps the bare number, so the handle is saved before the socket goes and is looked up
// with is_set.
TEST(SocketSet, ClosedHandleStillRegisteredIsExceptional) {
  i4_socket_set set;
  auto socket = std::make_unique<i4_socket>(0);
  socket->add_to_set(&set, I4_READABLE | I4_EXCEPTIONAL);
  const int handle = socket->handle();
  socket.reset();
  ASSERT_EQ(set.select(0), 1);
  EXPECT_EQ(set.is_set(handle, 7), I4_EXCEPTIONAL);
}

TEST(SocketSet, EmptySetWaitsOutItsTimeout) {
  i4_socket_set set;
  EXPECT_EQ(set.select(10), 0);
}

TEST(SocketSet, HandlesAbove1024AreWatched) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  constexpr rlim_t kHigh = 1500;
  // The soft limit is one above the highest usable descriptor, so handle 1500 needs a limit of at
  // least 1501.
  if (limit.rlim_cur <= kHigh) {
    if (limit.rlim_max <= kHigh) GTEST_SKIP() << "descriptor limit " << limit.rlim_max << " is too low";
    rlimit raised = limit;
    raised.rlim_cur = kHigh + 1;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  auto pair = loopback::connected_pair();
  ASSERT_NE(pair.client, nullptr);
  // The duplicate refers to the same connection as the server end, so what the client writes makes
  // handle 1500 readable too.
  ASSERT_EQ(::dup2(pair.server->handle(), kHigh), static_cast<int>(kHigh));
  i4_socket high(kHigh, 1);
  i4_socket_set set;
  high.add_to_set(&set, I4_READABLE);
  EXPECT_EQ(set.select(0), 0);
  ASSERT_EQ(pair.client->write("z", 1), 1u);
  EXPECT_EQ(set.select(5000), 1);
  EXPECT_EQ(high.ready_in_set(&set, I4_READABLE), I4_READABLE);
}

}  // namespace
