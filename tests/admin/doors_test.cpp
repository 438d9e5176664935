// The client and admin doors over their real services: whom each lets in (maxClients,
// an address's share, admin connections waiting for their login), the deadlines of
// those that never log in, a burst of peers taken in one readiness, and the rest after
// running out of descriptors.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "i4min/network/socket.h"
#include "server/admin/admin_door_services.h"
#include "server/admin/controller.h"
#include "server/core/limit_report.h"
#include "server/core/server_settings.h"
#include "server/service/client_connection.h"
#include "server/service/client_door_services.h"
#include "server/service/client_table.h"
#include "server/tasks/door.h"
#include "server/tasks/socket_pool.h"
#include "server/tasks/worker_task.h"
#include "support/net_helpers.h"
#include "support/recording_channel.h"

namespace {

// A started pool with two workers, and the services the doors are given.
class DoorFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    useTestNetwork();
    channel_.setVerbose(true);
    pool_.start();
    for (int i = 0; i < 2; ++i) {
      workers_.push_back(std::make_unique<WorkerTask>(&pool_));
      workers_.back()->start();
    }
  }
  void TearDown() override {
    for (auto& worker : workers_) worker->stop();
    pool_.stop();
    pool_.destroyAll();
  }

  RecordingChannel channel_;
  ScopedChannel scoped_{&channel_};
  ClientDoorServices clientServices_;
  AdminDoorServices adminServices_;
  SocketPool pool_;
  std::vector<std::unique_ptr<WorkerTask>> workers_;
};

class DoorTest : public DoorFixture {
 protected:
  void SetUp() override {
    savedMax_ = serverSettings()->maxClients_;
    serverSettings()->maxClients_ = 2;
    // The rate a frame must come at is tested on its own.
    savedRate_ = serverSettings()->minFrameRate_;
    serverSettings()->minFrameRate_ = 0;
    DoorFixture::SetUp();
  }
  void TearDown() override {
    DoorFixture::TearDown();
    serverSettings()->maxClients_ = savedMax_;
    serverSettings()->minFrameRate_ = savedRate_;
  }
  int32_t savedMax_ = 0;
  int32_t savedRate_ = 0;
};

TEST_F(DoorTest, AtMaxClientsANewcomerTakesThePlaceOfTheOldestWaitingAdminDoorCountsNone) {
  auto* clientDoor = new Door(&pool_, 0, clientServices_);
  auto* adminDoor = new Door(&pool_, 0, adminServices_);
  ASSERT_TRUE(clientDoor->listen(500));
  ASSERT_TRUE(adminDoor->listen(500));
  uint16_t clientPort = localPort(clientDoor->socket());
  uint16_t adminPort = localPort(adminDoor->socket());
  int before = clientTable()->clientCount();
  ASSERT_EQ(before, 0);

  std::vector<int> clients;
  for (int i = 0; i < 2; ++i) {
    clients.push_back(connectLoopback(clientPort));
    ASSERT_GE(clients.back(), 0);
    ASSERT_TRUE(waitFor([&] { return clientTable()->clientCount() == i + 1; }));
  }
  // Full, and neither has logged in: the newcomer is let in, the oldest goes.
  int refused = connectLoopback(clientPort);
  ASSERT_GE(refused, 0);
  EXPECT_FALSE(waitClosed(refused, 300)) << "let in";
  EXPECT_TRUE(waitClosed(clients[0])) << "the one that waited longest";
  EXPECT_FALSE(waitClosed(clients[1], 200));
  EXPECT_TRUE(waitFor([] { return clientTable()->clientCount() == 2; }));

  std::vector<int> admins;
  for (int i = 0; i < 3; ++i)
    admins.push_back(connectLoopback(adminPort, ("127.0.3." + std::to_string(i + 1)).c_str()));
  for (int fd : admins) {
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(waitClosed(fd, 300));
  }
  for (int fd : clients) ::close(fd);
  for (int fd : admins) ::close(fd);
  ::close(refused);
}

TEST_F(DoorTest, ClientDoorRefusesAnAddressBeyondItsShare) {
  serverSettings()->maxClients_ = 100;
  const int32_t savedPerIp = serverSettings()->maxConnectionsPerIP_;
  serverSettings()->maxConnectionsPerIP_ = 2;
  auto* clientDoor = new Door(&pool_, 0, clientServices_);
  ASSERT_TRUE(clientDoor->listen(500));
  const uint16_t port = localPort(clientDoor->socket());

  std::vector<int> kept;
  for (int i = 0; i < 2; ++i) {
    kept.push_back(connectLoopback(port));
    ASSERT_GE(kept.back(), 0);
    ASSERT_TRUE(waitFor([&] { return clientTable()->clientCount() == i + 1; }));
  }
  std::vector<int> refused;
  for (int i = 0; i < 3; ++i) {
    refused.push_back(connectLoopback(port));
    ASSERT_GE(refused.back(), 0);
    EXPECT_TRUE(waitClosed(refused.back()));
  }
  EXPECT_EQ(clientTable()->clientCount(), 2);
  EXPECT_EQ(channel_.count("Connection from 127.0.0.1 refused: 2 client connections from it already\n"), 1)
      << "said once for the address";
  // Another address has a share of its own, and a place freed is taken again.
  const int other = connectLoopback(port, "127.0.0.2");
  ASSERT_GE(other, 0);
  EXPECT_TRUE(waitFor([&] { return clientTable()->clientCount() == 3; }));
  ::close(kept.back());
  kept.pop_back();
  EXPECT_TRUE(waitFor([&] { return clientTable()->clientCount() == 2; }));
  kept.push_back(connectLoopback(port));
  EXPECT_TRUE(waitFor([&] { return clientTable()->clientCount() == 3; }));
  EXPECT_FALSE(waitClosed(kept.back(), 200));

  for (int fd : kept) ::close(fd);
  for (int fd : refused) ::close(fd);
  ::close(other);
  serverSettings()->maxConnectionsPerIP_ = savedPerIp;
}

TEST_F(DoorTest, ClientsWithoutLoginOrWithAStalledFrameAreDropped) {
  serverSettings()->maxClients_ = 100;
  auto* clientDoor = new Door(&pool_, 0, clientServices_);
  ASSERT_TRUE(clientDoor->listen(500));
  const uint16_t port = localPort(clientDoor->socket());
  const int idle = connectLoopback(port);
  const int stalled = connectLoopback(port, "127.0.0.2");
  ASSERT_GE(idle, 0);
  ASSERT_GE(stalled, 0);
  ASSERT_TRUE(waitFor([&] { return clientTable()->clientCount() == 2; }));
  // Three bytes of a frame's header, and then nothing.
  ASSERT_TRUE(writeAll(stalled, std::string("\xE3\x05\x00", 3)));
  ClientConnection* frame = nullptr;
  ASSERT_TRUE(waitFor([&] {
    i4_lock guard(clientTable()->clientListLock());
    for (ClientConnection* c = clientTable()->clients().first(); c != nullptr; c = ClientList::next(c))
      if (c->frameStarted()) frame = c;
    return frame != nullptr;
  }));
  const uint64_t now = Connection::nowMs();
  const uint64_t madeAt = [&] {
    i4_lock guard(clientTable()->clientListLock());
    return frame->madeAtMs();
  }();
  EXPECT_EQ(clientTable()->dropStalled(now), 0) << "nothing is late yet";
  EXPECT_EQ(clientTable()->dropStalled(madeAt + 29000), 0);
  // Past the login deadline both go (neither logged in); the frame's stall counts too.
  serverSettings()->loginTimeout_ = 0;
  EXPECT_EQ(clientTable()->dropStalled(now + 61000), 1) << "the stalled frame alone";
  EXPECT_TRUE(waitClosed(stalled));
  EXPECT_FALSE(waitClosed(idle, 200));
  serverSettings()->loginTimeout_ = 30;
  EXPECT_EQ(clientTable()->dropStalled(madeAt + 31000), 1) << "the one that never logged in";
  EXPECT_TRUE(waitClosed(idle));
  EXPECT_EQ(channel_.count("Connection from 127.0.0.2 dropped: no more of its frame within 60 seconds\n"), 1);
  EXPECT_EQ(channel_.count("Connection from 127.0.0.1 dropped: no login within 30 seconds\n"), 1);
  ::close(idle);
  ::close(stalled);
}

// A frame that trickles in below minFrameRate once its grace is over is dropped,
// however recent its last byte.
TEST_F(DoorTest, AFrameSlowerThanTheFloorIsDroppedAfterItsGrace) {
  serverSettings()->minFrameRate_ = 500;
  auto* clientDoor = new Door(&pool_, 0, clientServices_);
  ASSERT_TRUE(clientDoor->listen(500));
  const int slow = connectLoopback(localPort(clientDoor->socket()), "127.0.0.3");
  ASSERT_GE(slow, 0);
  ASSERT_TRUE(writeAll(slow, std::string("\xE3\x00\x10\x00\x00\x15", 6)));  // a 4 KiB frame begun
  ClientConnection* frame = nullptr;
  ASSERT_TRUE(waitFor([&] {
    i4_lock guard(clientTable()->clientListLock());
    for (ClientConnection* c = clientTable()->clients().first(); c != nullptr; c = ClientList::next(c))
      if (c->frameStarted()) frame = c;
    return frame != nullptr;
  }));
  const uint64_t began = [&] {
    i4_lock guard(clientTable()->clientListLock());
    return frame->frameBeganMs();
  }();
  serverSettings()->loginTimeout_ = 0;
  serverSettings()->frameTimeout_ = 0;
  EXPECT_EQ(clientTable()->dropStalled(began + 19000), 0) << "within its grace";
  EXPECT_EQ(clientTable()->dropStalled(began + 21000), 1) << "6 bytes in 21 s";
  serverSettings()->loginTimeout_ = 30;
  serverSettings()->frameTimeout_ = 60;
  EXPECT_TRUE(waitClosed(slow));
  EXPECT_EQ(
      channel_.count("Connection from 127.0.0.3 dropped: its frame came slower than 500 bytes a second\n"),
      1);
  ::close(slow);
}

TEST_F(DoorTest, AdminDoorHoldsFewWaitingForTheirLoginAndNotForLong) {
  auto* adminDoor = new Door(&pool_, 0, adminServices_);
  ASSERT_TRUE(adminDoor->listen(500));
  const uint16_t port = localPort(adminDoor->socket());
  // Two from each of four addresses: a third from one of them is refused, and so is a
  // ninth from a fifth.
  std::vector<int> waiting;
  for (int i = 0; i < Controller::kMostWaiting; ++i) {
    const std::string from = "127.0.2." + std::to_string(1 + i / Controller::kMostWaitingPerAddress);
    waiting.push_back(connectLoopback(port, from.c_str()));
    ASSERT_GE(waiting.back(), 0);
    ASSERT_TRUE(waitFor([&] { return Controller::waitingForLogin() == i + 1; }));
  }
  const int third = connectLoopback(port, "127.0.2.1");
  ASSERT_GE(third, 0);
  EXPECT_TRUE(waitClosed(third)) << "no third from one address may wait";
  const int refused = connectLoopback(port, "127.0.2.9");
  ASSERT_GE(refused, 0);
  EXPECT_TRUE(waitClosed(refused)) << "no ninth may wait";
  ::close(third);
  EXPECT_EQ(Controller::dropStalled(Connection::nowMs()), 0);
  EXPECT_EQ(Controller::dropStalled(Connection::nowMs() + Controller::kLoginDeadlineMs + 1000),
            Controller::kMostWaiting);
  for (int fd : waiting) EXPECT_TRUE(waitClosed(fd));
  EXPECT_TRUE(waitFor([] { return Controller::waitingForLogin() == 0; }));
  for (int fd : waiting) ::close(fd);
  ::close(refused);
}

// Runs `during` with no descriptor to spare above standard input, output and error,
// the limit given back afterwards; false when it could not be changed.
template <class During>
bool withoutDescriptors(During during) {
  rlimit saved{};
  if (::getrlimit(RLIMIT_NOFILE, &saved) != 0) return false;
  rlimit tight = saved;
  tight.rlim_cur = 3;
  if (::setrlimit(RLIMIT_NOFILE, &tight) != 0) return false;
  during();
  return ::setrlimit(RLIMIT_NOFILE, &saved) == 0;
}

// Connects a socket made beforehand (none can be made without descriptors) to a
// loopback port.
bool connectTo(int fd, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// The login deadline is given, and kept by a timer of the controller's own: no
// maintenance cycle is needed for an admin connection that never logs in to go.
TEST_F(DoorTest, AnAdminConnectionGoesWhenItsLoginDeadlinePasses) {
  Controller::setLoginDeadlineMs(100);
  auto* adminDoor = new Door(&pool_, 0, adminServices_);
  ASSERT_TRUE(adminDoor->listen(500));
  const int peer = connectLoopback(localPort(adminDoor->socket()));
  ASSERT_GE(peer, 0);
  EXPECT_TRUE(waitFor([] { return Controller::waitingForLogin() == 1; }));
  EXPECT_TRUE(waitClosed(peer, 3000)) << "closed by its own timer";
  Controller::setLoginDeadlineMs(Controller::kLoginDeadlineMs);
  ::close(peer);
}

TEST_F(DoorTest, AcceptOutOfDescriptorsRestsInsteadOfSpinning) {
#ifdef OMBRIX_SANITIZED
  // The sanitizers' runtime opens files while it checks a call; without a descriptor
  // to spare it reports a false finding.
  GTEST_SKIP() << "needs the descriptor limit at its floor, which the sanitizer runtime cannot bear";
#endif
  auto* door = new Door(&pool_, 0, clientServices_);
  ASSERT_TRUE(door->listen(500));
  // The peer's socket is made first and connected only once the limit is down, so the
  // door cannot take it before (a worker waiting in the kernel takes it at once).
  int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(peer, 0);
  bool connected = false;
  ASSERT_TRUE(withoutDescriptors([&] {
    connected = connectTo(peer, localPort(door->socket()));
    ::usleep(1200 * 1000);
  }));
  ASSERT_TRUE(connected);
  int failures = channel_.count("Door couldn't accept new socket?\n");
  EXPECT_GE(failures, 1);
  EXPECT_LE(failures, 10);  // a spinning door reports thousands
  // With descriptors back the waiting peer is taken.
  EXPECT_TRUE(waitFor([&] { return clientTable()->clientCount() == 1; }));
  ::close(peer);
}

TEST(DoorBurst, OneReadinessAcceptsEveryWaitingPeer) {
  useTestNetwork();
  RecordingChannel channel;
  ScopedChannel scoped(&channel);
  ClientDoorServices clientServices;
  SocketPool pool;  // never started: each worker step is driven here
  auto* door = new Door(&pool, 0, clientServices);
  ASSERT_TRUE(door->listen(500));
  const uint16_t port = localPort(door->socket());
  std::vector<int> peers;
  for (int i = 0; i < 12; ++i) peers.push_back(connectLoopback(port));
  for (int fd : peers) ASSERT_GE(fd, 0);
  // The door reports once, however many peers wait.
  Connection* ready = pool.waitReady(5000);
  ASSERT_EQ(ready, door);
  EXPECT_EQ(pool.waitReady(0), nullptr);
  ready->doTask(&pool);
  EXPECT_EQ(clientTable()->clientCount(), 12) << "all of them in one doTask";
  pool.taskDone(ready);
  pool.destroyAll();
  for (int fd : peers) ::close(fd);
}

TEST(DoorRest, WokenBeforeItsRestEndsItSetsItsTimerAgain) {
#ifdef OMBRIX_SANITIZED
  GTEST_SKIP() << "needs the descriptor limit at its floor, which the sanitizer runtime cannot bear";
#endif
  useTestNetwork();
  RecordingChannel channel;
  ScopedChannel scoped(&channel);
  ClientDoorServices clientServices;
  SocketPool pool;  // never started: each pass and worker step is driven here
  auto* door = new Door(&pool, 0, clientServices);
  ASSERT_TRUE(door->listen(500));
  int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(peer, 0);
  bool connected = false;
  Connection* ready = nullptr;
  ASSERT_TRUE(withoutDescriptors([&] {
    connected = connectTo(peer, localPort(door->socket()));
    ready = pool.waitReady(5000);
    if (ready != door) return;
    door->doTask(&pool);  // out of descriptors: the door rests
    pool.taskDone(door);
  }));
  ASSERT_TRUE(connected);
  ASSERT_EQ(ready, door);
  ASSERT_EQ(channel.count("Door couldn't accept new socket?\n"), 1);

  // Its timer gone, as if it had come early, and the door woken in its rest: it takes
  // nobody yet, and must see to its own waking, as nothing watches its socket now.
  pool.cancelTimers(door);
  ASSERT_TRUE(pool.kick(door));
  ASSERT_EQ(pool.waitReady(1000), door);
  door->doTask(&pool);
  pool.taskDone(door);
  EXPECT_EQ(clientTable()->clientCount(), 0);
  for (int pass = 0; pass < 30 && clientTable()->clientCount() == 0; ++pass) {
    pool.run();
    if (Connection* member = pool.waitReady(10)) {
      member->doTask(&pool);
      pool.taskDone(member);
    }
  }
  EXPECT_EQ(clientTable()->clientCount(), 1) << "taken once the rest is over";
  pool.destroyAll();
  ::close(peer);
}

}  // namespace
