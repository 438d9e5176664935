#include "server/tasks/connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>
#include "i4min/error/error.h"
#include "i4min/file/file.h"
#include "i4min/network/socket.h"
#include "server/admin/controller.h"
#include "server/app/server_settings.h"
#include "server/service/client_connection.h"
#include "server/service/client_table.h"
#include "server/tasks/door.h"
#include "server/tasks/door_hooks.h"
#include "server/tasks/limit_report.h"
#include "server/tasks/socket_pool.h"
#include "server/tasks/udp_door.h"
#include "server/tasks/worker_task.h"
#include "support/net_helpers.h"
#include "support/recording_channel.h"

namespace {

enum : uint8_t { kKeep = 1, kEcho = 2, kQueueThenDrop = 3, kReadPastEnd = 4, kOutOfMemory = 5 };

struct Probe {
  std::mutex mutex;
  std::vector<std::string> handled;  // bodies after the opcode, in order
  std::atomic<int> doTasks{0};
  std::atomic<int> mostPerDoTask{0};
  std::atomic<int> destroyed{0};
  std::atomic<int> packetsFreed{0};
  std::atomic<uint32_t> bytesSent{0};  // the connection's count when it was destroyed
  size_t handledCount() {
    std::lock_guard<std::mutex> guard(mutex);
    return handled.size();
  }
};

class CountedPacket : public Packet {
 public:
  CountedPacket(uint32_t n, Probe& probe) : Packet(n), probe_(probe) {}
  ~CountedPacket() override { probe_.packetsFreed.fetch_add(1); }

 private:
  Probe& probe_;
};

class TestConnection : public Connection {
 public:
  TestConnection(i4_socket* socket, socketpool* pool, Probe& probe) : Connection(socket, pool), probe_(probe) {}
  ~TestConnection() override {
    probe_.bytesSent.store(bytesSent());
    probe_.destroyed.fetch_add(1);
  }

  void doTask(socketpool* pool) override {
    probe_.doTasks.fetch_add(1);
    perDoTask_ = 0;
    Connection::doTask(pool);
    int most = probe_.mostPerDoTask.load();
    if (perDoTask_ > most) probe_.mostPerDoTask.store(perDoTask_);
  }

  bool handleMessage(uint8_t opcode, i4_file& body) override {
    ++perDoTask_;
    std::string rest;
    for (uint8_t byte; body.read(&byte, 1) == 1;) rest.push_back(static_cast<char>(byte));
    switch (opcode) {
      case kKeep:
        break;
      case kEcho: {
        Packet* answer = new Packet(static_cast<uint32_t>(rest.size() + 1));
        write_8(answer->body(), kEcho);
        answer->body().write(rest.data(), static_cast<uint32_t>(rest.size()));
        queuePacket(answer);
        break;
      }
      case kQueueThenDrop: {
        Packet* answer = new CountedPacket(1, probe_);
        write_8(answer->body(), 0x40);
        queuePacket(answer);
        record(rest);
        return false;
      }
      case kReadPastEnd:
        body.seek(body.size());
        read_32(body);
        break;
      case kOutOfMemory:
        throw std::bad_alloc();
      default:
        return Connection::handleMessage(opcode, body);
    }
    record(rest);
    return true;
  }

 private:
  void record(const std::string& rest) {
    std::lock_guard<std::mutex> guard(probe_.mutex);
    probe_.handled.push_back(rest);
  }
  Probe& probe_;
  int perDoTask_ = 0;
};

class ConnectionTest : public ::testing::Test {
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
  // Drops the connection from this thread the way any thread but its worker must touch
  // a member: marked like a worker, so that the pool cannot free it meanwhile.
  void dropFromOutside(Connection* connection) {
    if (outsideSlot_ < 0) outsideSlot_ = pool_.joinWorkers();
    pool_.workerStarts(outsideSlot_);
    connection->setClosing();
    pool_.workerRests(outsideSlot_);
  }
  int outsideSlot_ = -1;
  // A connection over a fresh socket pair, handed to the pool.
  TestConnection* connect(SocketPair& pair, Probe& probe) {
    auto* connection = new TestConnection(pair.take(), &pool_, probe);
    pool_.add(connection);
    return connection;
  }
  Probe& probe() { return probes_.emplace_back(); }

  std::deque<Probe> probes_;
  RecordingChannel channel_;
  ScopedChannel scoped_{&channel_};
  socketpool pool_;
  std::vector<std::unique_ptr<WorkerTask>> workers_;
};

TEST_F(ConnectionTest, FramesBackToBackAreHandledInOrderAFewDozenPerDoTask) {
  SocketPair pair;
  Probe& p = probe();
  connect(pair, p);
  std::string bytes;
  std::vector<std::string> expected;
  for (int i = 0; i < 200; ++i) {
    expected.push_back(std::to_string(i));
    bytes += frameBytes(kKeep, expected.back());
  }
  bytes += frameBytes(kEcho, "last");
  expected.push_back("last");
  ASSERT_TRUE(writeAll(pair.peer(), bytes));
  ASSERT_TRUE(waitFor([&] { return p.handledCount() == expected.size(); }));
  EXPECT_EQ(p.handled, expected);
  // Several frames in one readiness, but never so many that others wait long.
  EXPECT_LE(p.mostPerDoTask.load(), Connection::kFramesPerTask);
  EXPECT_GE(p.doTasks.load(), 201 / Connection::kFramesPerTask);
  EXPECT_EQ(readBytes(pair.peer(), 10), frameBytes(kEcho, "last"));
}

// Counts the system calls that write, to show how a frame went out.
class CountingSocket : public i4_socket {
 public:
  explicit CountingSocket(int handle) : i4_socket(handle, 1) {}
  uint32_t write(const void* buffer, uint32_t count) override {
    writes.fetch_add(1);
    return i4_socket::write(buffer, count);
  }
  uint32_t write_pair(const void* first, uint32_t first_count, const void* second, uint32_t second_count) override {
    writes.fetch_add(1);
    return i4_socket::write_pair(first, first_count, second, second_count);
  }
  std::atomic<int> writes{0};
};

TEST_F(ConnectionTest, AFrameQueuedOnAnIdleConnectionIsWrittenAtOnceInOnePiece) {
  SocketPair pair;
  Probe& p = probe();
  i4_socket* taken = pair.take();
  auto* socket = new CountingSocket(taken->release_handle());
  delete taken;
  auto* connection = new TestConnection(socket, &pool_, p);
  pool_.add(connection);
  std::string body(3000, 'q');
  Packet* answer = new Packet(static_cast<uint32_t>(body.size()));
  answer->body().write(body.data(), static_cast<uint32_t>(body.size()));
  connection->queuePacket(answer);  // from this thread, as another client's worker would
  EXPECT_EQ(socket->writes.load(), 1) << "header and body in one call";
  EXPECT_EQ(connection->queuedBytes(), 0u);
  EXPECT_EQ(readBytes(pair.peer(), body.size() + 5, 2000), frameHeader(3000) + body);
  EXPECT_EQ(p.doTasks.load(), 0) << "no worker was needed to write it";
  // Dropped through the pool, so that its end is ordered after this thread's touches.
  dropFromOutside(connection);
  EXPECT_TRUE(waitFor([&] { return p.destroyed.load() == 1; }));
}

TEST_F(ConnectionTest, LargeFrameGoesOutOverSeveralPassesAndLaterFramesWait) {
  SocketPair pair;
  pair.shrinkBuffers(4096);
  Probe& p = probe();
  std::string big(600 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 253);
  auto* connection = new TestConnection(pair.take(), &pool_, p);
  Packet* large = new Packet(static_cast<uint32_t>(big.size()));
  large->body().write(big.data(), static_cast<uint32_t>(big.size()));
  Packet* small = new Packet(2);
  write_8(small->body(), 7);
  write_8(small->body(), 8);
  connection->queuePacket(large);
  connection->queuePacket(small);
  pool_.add(connection);

  std::string expected = frameHeader(static_cast<uint32_t>(big.size())) + big + frameHeader(2) + "\x07\x08";
  std::string got = readBytes(pair.peer(), expected.size(), 20000);
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  EXPECT_GT(p.doTasks.load(), 2);
  dropFromOutside(connection);  // the connection is dropped and reports its count
  ASSERT_TRUE(waitFor([&] { return p.destroyed.load() == 1; }));
  EXPECT_EQ(p.bytesSent.load(), expected.size());
}

TEST_F(ConnectionTest, DropFreesQueuedFramesAndDestroysTheConnection) {
  SocketPair pair;
  Probe& p = probe();
  connect(pair, p);
  ASSERT_TRUE(writeAll(pair.peer(), frameBytes(kQueueThenDrop, "")));
  std::string seen;
  EXPECT_TRUE(waitClosed(pair.peer(), 5000, &seen));
  EXPECT_EQ(seen, frameBytes(0x40, "")) << "written at once, before the drop";
  // The queue is emptied by the base destructor, after the derived one counted.
  // The peer sees the end when the connection is taken apart; it is freed soon after.
  ASSERT_TRUE(waitFor([&] { return p.packetsFreed.load() == 1 && p.destroyed.load() == 1; }));
}

TEST_F(ConnectionTest, ClosingDropsAnIdleConnection) {
  SocketPair pair;
  Probe& p = probe();
  TestConnection* connection = connect(pair, p);
  ASSERT_TRUE(writeAll(pair.peer(), frameBytes(kKeep, "x")));
  ASSERT_TRUE(waitFor([&] { return p.handledCount() == 1; }));
  dropFromOutside(connection);
  EXPECT_TRUE(waitClosed(pair.peer()));
  EXPECT_TRUE(waitFor([&] { return p.destroyed.load() == 1; }));
}

TEST_F(ConnectionTest, UnknownOpcodeIsReportedAndTheConnectionKept) {
  SocketPair pair;
  Probe& p = probe();
  connect(pair, p);
  ASSERT_TRUE(writeAll(pair.peer(), frameBytes(0x99, "?") + frameBytes(kKeep, "after")));
  ASSERT_TRUE(waitFor([&] { return p.handledCount() == 1; }));
  EXPECT_EQ(channel_.count("Unknown msg from Connection: 153\n"), 1);
  EXPECT_EQ(p.destroyed.load(), 0);
}

TEST_F(ConnectionTest, BadInputDropsOnlyThatConnection) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;  // verbose report, or null
  } cases[] = {
      {"short body", frameBytes(kReadPastEnd, "ab"), "Exception in Connection::doTask 0\n"},
      {"out of memory", frameBytes(kOutOfMemory, "ab"), "Exception in Connection::doTask 0\n"},
      {"bad marker", frameHeader(1, 0x00) + "x", nullptr},
      {"empty body", frameHeader(0), "Frame length 0 refused from Connection 0\n"},
      {"oversized", frameHeader(Packet::kMaxBodyLength + 1), "Frame length 8388609 refused from Connection 0\n"},
  };
  SocketPair bystanderPair;
  Probe& bystander = probe();
  connect(bystanderPair, bystander);
  for (const Case& c : cases) {
    channel_.clear();
    SocketPair pair;
    Probe& p = probe();
    connect(pair, p);
    ASSERT_TRUE(writeAll(pair.peer(), c.bytes)) << c.name;
    EXPECT_TRUE(waitClosed(pair.peer())) << c.name;
    EXPECT_TRUE(waitFor([&] { return p.destroyed.load() == 1; })) << c.name;
    if (c.message) {
      EXPECT_EQ(channel_.count(c.message), 1) << c.name;
    }
  }
  ASSERT_TRUE(writeAll(bystanderPair.peer(), frameBytes(kEcho, "still here")));
  EXPECT_EQ(readBytes(bystanderPair.peer(), 16), frameBytes(kEcho, "still here"));
  EXPECT_EQ(bystander.destroyed.load(), 0);
}

TEST(SendQueueLimit, AConnectionWhoseAnswersPileUpIsDroppedNotQueuedFurther) {
  RecordingChannel channel;
  ScopedChannel scoped(&channel);
  const int32_t saved = serverSettings()->maxSendQueue_;
  serverSettings()->maxSendQueue_ = 10000;
  Probe probe;
  {
    // No socket: nothing is ever sent, as with a peer that does not read.
    TestConnection connection(nullptr, nullptr, probe);
    const uint64_t bitesBefore = limitBites("maxSendQueue");
    int queued = 0;
    for (; queued < 100 && !connection.closing(); ++queued) {
      Packet* answer = new CountedPacket(1000, probe);
      answer->body().write(std::string(995, 'x').data(), 995);
      answer->finish();
      connection.queuePacket(answer);
    }
    EXPECT_TRUE(connection.closing());
    EXPECT_EQ(queued, 11) << "ten frames of 1000 bytes fill 10000; the eleventh passes it";
    EXPECT_LE(connection.queuedBytes(), 10000u);
    EXPECT_EQ(probe.packetsFreed.load(), 1) << "the frame past the bound is not kept";
    Packet* more = new CountedPacket(10, probe);
    more->finish();
    connection.queuePacket(more);  // still refused, and not said again
    EXPECT_EQ(limitBites("maxSendQueue"), bitesBefore + 2);
    EXPECT_EQ(channel.texts(RecordingChannel::kMessage).size(), 1u);
  }
  EXPECT_EQ(probe.packetsFreed.load(), 12) << "the queued frames go with the connection";
  serverSettings()->maxSendQueue_ = saved;
}

// The settings are written only while no worker runs, as at start-up.
class DoorTest : public ConnectionTest {
 protected:
  void SetUp() override {
    savedMax_ = serverSettings()->maxClients_;
    serverSettings()->maxClients_ = 2;
    ConnectionTest::SetUp();
  }
  void TearDown() override {
    ConnectionTest::TearDown();
    serverSettings()->maxClients_ = savedMax_;
  }
  int32_t savedMax_ = 0;
};

TEST_F(DoorTest, ClientDoorRefusesPeersBeyondMaxClientsAdminDoorDoesNot) {
  auto* clientDoor = new ClientDoor(&pool_, 0);
  auto* adminDoor = new AdminDoor(&pool_, 0);
  ASSERT_TRUE(clientDoor->listen(500));
  ASSERT_TRUE(adminDoor->listen(500));
  uint16_t clientPort = localPort(clientDoor->socket());
  uint16_t adminPort = localPort(adminDoor->socket());
  int before = clientCountForDoor();
  ASSERT_EQ(before, 0);

  std::vector<int> clients;
  for (int i = 0; i < 2; ++i) {
    clients.push_back(connectLoopback(clientPort));
    ASSERT_GE(clients.back(), 0);
    ASSERT_TRUE(waitFor([&] { return clientCountForDoor() == i + 1; }));
  }
  int refused = connectLoopback(clientPort);
  ASSERT_GE(refused, 0);
  EXPECT_TRUE(waitClosed(refused));
  EXPECT_EQ(clientCountForDoor(), 2);
  for (int fd : clients) EXPECT_FALSE(waitClosed(fd, 200));

  std::vector<int> admins;
  for (int i = 0; i < 3; ++i) admins.push_back(connectLoopback(adminPort));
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
  auto* clientDoor = new ClientDoor(&pool_, 0);
  ASSERT_TRUE(clientDoor->listen(500));
  const uint16_t port = localPort(clientDoor->socket());

  std::vector<int> kept;
  for (int i = 0; i < 2; ++i) {
    kept.push_back(connectLoopback(port));
    ASSERT_GE(kept.back(), 0);
    ASSERT_TRUE(waitFor([&] { return clientCountForDoor() == i + 1; }));
  }
  std::vector<int> refused;
  for (int i = 0; i < 3; ++i) {
    refused.push_back(connectLoopback(port));
    ASSERT_GE(refused.back(), 0);
    EXPECT_TRUE(waitClosed(refused.back()));
  }
  EXPECT_EQ(clientCountForDoor(), 2);
  EXPECT_EQ(channel_.count("Connection from 127.0.0.1 refused: 2 client connections from it already\n"), 1)
      << "said once for the address";
  // Another address has a share of its own, and a place freed is taken again.
  const int other = connectLoopback(port, "127.0.0.2");
  ASSERT_GE(other, 0);
  EXPECT_TRUE(waitFor([&] { return clientCountForDoor() == 3; }));
  ::close(kept.back());
  kept.pop_back();
  EXPECT_TRUE(waitFor([&] { return clientCountForDoor() == 2; }));
  kept.push_back(connectLoopback(port));
  EXPECT_TRUE(waitFor([&] { return clientCountForDoor() == 3; }));
  EXPECT_FALSE(waitClosed(kept.back(), 200));

  for (int fd : kept) ::close(fd);
  for (int fd : refused) ::close(fd);
  ::close(other);
  serverSettings()->maxConnectionsPerIP_ = savedPerIp;
}

TEST_F(DoorTest, ClientsWithoutLoginOrWithAStalledFrameAreDropped) {
  serverSettings()->maxClients_ = 100;
  auto* clientDoor = new ClientDoor(&pool_, 0);
  ASSERT_TRUE(clientDoor->listen(500));
  const uint16_t port = localPort(clientDoor->socket());
  const int idle = connectLoopback(port);
  const int stalled = connectLoopback(port, "127.0.0.2");
  ASSERT_GE(idle, 0);
  ASSERT_GE(stalled, 0);
  ASSERT_TRUE(waitFor([&] { return clientCountForDoor() == 2; }));
  // Three bytes of a frame's header, and then nothing.
  ASSERT_TRUE(writeAll(stalled, std::string("\xE3\x05\x00", 3)));
  ClientConnection* frame = nullptr;
  ASSERT_TRUE(waitFor([&] {
    i4_lock guard(clientTable()->clientListLock());
    for (PtrList::Node* n = clientTable()->clients().head(); n->item; n = n->next) {
      auto* c = static_cast<ClientConnection*>(n->item);
      if (c->frameStarted()) frame = c;
    }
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

TEST_F(DoorTest, AdminDoorHoldsFewWaitingForTheirLoginAndNotForLong) {
  auto* adminDoor = new AdminDoor(&pool_, 0);
  ASSERT_TRUE(adminDoor->listen(500));
  const uint16_t port = localPort(adminDoor->socket());
  std::vector<int> waiting;
  for (int i = 0; i < Controller::kMostWaiting; ++i) {
    waiting.push_back(connectLoopback(port));
    ASSERT_GE(waiting.back(), 0);
    ASSERT_TRUE(waitFor([&] { return Controller::waitingForLogin() == i + 1; }));
  }
  const int refused = connectLoopback(port);
  ASSERT_GE(refused, 0);
  EXPECT_TRUE(waitClosed(refused)) << "no ninth may wait";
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

TEST_F(DoorTest, AcceptOutOfDescriptorsRestsInsteadOfSpinning) {
#ifdef OMBRIX_SANITIZED
  // The sanitizers' runtime opens files while it checks a call; without a descriptor
  // to spare it reports a false finding.
  GTEST_SKIP() << "needs the descriptor limit at its floor, which the sanitizer runtime cannot bear";
#endif
  auto* door = new ClientDoor(&pool_, 0);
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
  EXPECT_TRUE(waitFor([&] { return clientCountForDoor() == 1; }));
  ::close(peer);
}

TEST(DoorBurst, OneReadinessAcceptsEveryWaitingPeer) {
  useTestNetwork();
  RecordingChannel channel;
  ScopedChannel scoped(&channel);
  socketpool pool;  // never started: each worker step is driven here
  auto* door = new ClientDoor(&pool, 0);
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
  EXPECT_EQ(clientCountForDoor(), 12) << "all of them in one doTask";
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
  socketpool pool;  // never started: each pass and worker step is driven here
  auto* door = new ClientDoor(&pool, 0);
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
  EXPECT_EQ(clientCountForDoor(), 0);
  for (int pass = 0; pass < 30 && clientCountForDoor() == 0; ++pass) {
    pool.run();
    if (Connection* member = pool.waitReady(10)) {
      member->doTask(&pool);
      pool.taskDone(member);
    }
  }
  EXPECT_EQ(clientCountForDoor(), 1) << "taken once the rest is over";
  pool.destroyAll();
  ::close(peer);
}

// Echoes what it saw of each datagram; a datagram starting with '!' raises.
class EchoUdpDoor : public UDPDoor {
 public:
  using UDPDoor::UDPDoor;
  void handleDatagram() override {
    std::string seen;
    for (uint8_t byte; inStream().read(&byte, 1) == 1;) seen.push_back(static_cast<char>(byte));
    if (!seen.empty() && seen[0] == '!') I4_RAISE("test", 1, "bad datagram");
    std::string answer = "saw " + seen;
    outStream().write(answer.data(), static_cast<uint32_t>(answer.size()));
    reply(outStream().tell());
  }
};

TEST_F(ConnectionTest, UdpDoorHandsEachDatagramAloneAndSurvivesErrors) {
  auto* door = new EchoUdpDoor(&pool_, 0, 500);
  ASSERT_NE(door->socket(), nullptr);
  ASSERT_TRUE(door->joinPool());
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(localPort(door->socket()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);

  // One datagram out, one back (a stream read would cut the answer).
  auto exchange = [&](const std::string& datagram) {
    ::send(fd, datagram.data(), datagram.size(), 0);
    char answer[4096];
    for (int i = 0; i < 300; ++i) {
      ssize_t n = ::recv(fd, answer, sizeof(answer), MSG_DONTWAIT);
      if (n >= 0) return std::string(answer, static_cast<size_t>(n));
      ::usleep(10000);
    }
    return std::string("(no answer)");
  };
  EXPECT_EQ(exchange("a longer first datagram"), "saw a longer first datagram");
  EXPECT_EQ(exchange("ab"), "saw ab");  // nothing of the earlier one shows
  ::send(fd, "!boom", 5, 0);
  ASSERT_TRUE(waitFor([&] { return channel_.count("*** Exception in UDPDoor\n") == 1; }));
  EXPECT_EQ(exchange("again"), "saw again");
  ::close(fd);
}

TEST(UdpDoorTest, PortInUseGivesNoSocketAndTheMessage) {
  useTestNetwork();
  RecordingChannel channel;
  ScopedChannel scoped(&channel);
  socketpool pool;
  // Bound without address reuse, so the door cannot share the port.
  int taken = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
  EchoUdpDoor second(&pool, ntohs(address.sin_port), 500);
  EXPECT_EQ(second.socket(), nullptr);
  EXPECT_FALSE(second.joinPool());
  EXPECT_EQ(channel.count("ERROR: couldn't create UDPDoor\n"), 1);
  ::close(taken);
}

}  // namespace
