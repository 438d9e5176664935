/*
 * Checks connections, their send queue and the UDP door over real sockets. In the fixture two
 * workers serve one pool: a test writes frames to the peer end of a socket pair, a worker runs
 * TestConnection on them, and the opcode picks what the handler does. Results come back through a
 * Probe, which outlives its connection, and the test polls it with waitFor() because the work
 * happens on other threads. The send queue and port-in-use tests run without workers, so their
 * outcome does not depend on timing.
 */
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
#include "server/core/limit_report.h"
#include "server/core/server_settings.h"
#include "server/tasks/socket_pool.h"
#include "server/tasks/udp_door.h"
#include "server/tasks/worker_task.h"
#include "support/net_helpers.h"
#include "support/recording_channel.h"

namespace {

enum : uint8_t { kKeep = 1, kEcho = 2, kQueueThenDrop = 3, kReadPastEnd = 4, kOutOfMemory = 5 };

// Shared between the workers and the test thread. Tests read handled without the mutex only after
// handledCount() has reached the last body they expect, when no worker adds to it any more.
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

// Its destructor is the evidence that a queued or refused frame was freed, and how many times that
// happened.
class CountedPacket : public Packet {
 public:
  CountedPacket(uint32_t n, Probe& probe) : Packet(n), probe_(probe) {}
  ~CountedPacket() override { probe_.packetsFreed.fetch_add(1); }

 private:
  Probe& probe_;
};

class TestConnection : public Connection {
 public:
  TestConnection(i4_socket* socket, SocketPool* pool, Probe& probe)
      : Connection(socket, pool), probe_(probe) {}
  ~TestConnection() override {
    // Stored before destroyed goes up, so a test that has seen destroyed reach 1 reads the final
    // byte count.
    probe_.bytesSent.store(bytesSent());
    probe_.destroyed.fetch_add(1);
  }

  void doTask(SocketPool* pool) override {
    probe_.doTasks.fetch_add(1);
    // Counts the frames handled inside the one base call below. A plain int is enough only while a
    // single thread at a time runs doTask for this connection.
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
        // Room for the opcode and the echoed bytes: "last" needs 1 + 4 = 5.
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
        // Recorded here because the early return skips the shared record() call below; returning
        // false asks for the connection to be dropped.
        record(rest);
        return false;
      }
      case kReadPastEnd:
        // Already at the end, the four-byte read finds nothing. The bad input test expects this to
        // end the connection with an exception report from doTask.
        body.seek(body.size());
        read_32(body);
        break;
      case kOutOfMemory:
        throw std::bad_alloc();
      default:
        // Returns without recording, so an unknown opcode reaches the base class's report but
        // never shows up in handled.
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
    // The order matters: once the workers have stopped, none of them can be inside a connection
    // while destroyAll() takes the rest apart.
    for (auto& worker : workers_) worker->stop();
    pool_.stop();
    pool_.destroyAll();
  }
  // Drops the connection from this thread the way any thread but its worker must touch
  // a member: marked like a worker, so that the pool cannot free it meanwhile.
  void dropFromOutside(Connection* connection) {
    // The test thread joins once, at its first drop, and keeps the slot for later ones; -1 means
    // it has not joined yet.
    if (outsideSlot_ < 0) outsideSlot_ = pool_.joinWorkers();
    pool_.workerStarts(outsideSlot_);
    connection->setClosing();
    pool_.workerRests(outsideSlot_);
  }
  int outsideSlot_ = -1;
  // A connection over a fresh socket pair, handed to the pool.
  TestConnection* connect(SocketPair& pair, Probe& probe) {
    auto* connection = new TestConnection(pair.take(), &pool_, probe);
    // From here the pool ends the connection's life, so the returned pointer may be used only
    // until the connection is dropped.
    pool_.add(connection);
    return connection;
  }
  Probe& probe() { return probes_.emplace_back(); }

  // A deque because emplace_back leaves existing elements in place, and connections hold
  // references to them; a Probe, with its mutex and atomics, could not be moved anyway. Declared
  // first, so it is destroyed last, after the pool and the workers.
  std::deque<Probe> probes_;
  RecordingChannel channel_;
  ScopedChannel scoped_{&channel_};
  SocketPool pool_;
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
  // With at most kFramesPerTask frames a pass, the 201 frames need at least this many passes; the
  // division rounds down, so the bound also holds when they do not divide evenly.
  EXPECT_GE(p.doTasks.load(), 201 / Connection::kFramesPerTask);
  // Ten bytes are the 5-byte header, the opcode and the four letters of "last".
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
  uint32_t write_pair(const void* first, uint32_t first_count, const void* second,
                      uint32_t second_count) override {
    // Both parts count as one write, so a frame sent in one piece shows 1 where a header and body
    // written separately would show 2.
    writes.fetch_add(1);
    return i4_socket::write_pair(first, first_count, second, second_count);
  }
  uint32_t read(void* buffer, uint32_t count) override {
    reads.fetch_add(1);
    return i4_socket::read(buffer, count);
  }
  std::atomic<int> writes{0};
  std::atomic<int> reads{0};
};

// A request that came in one segment costs one recv: header and body come from one
// read ahead, and a short read means the kernel has nothing more, so none is asked for.
TEST_F(ConnectionTest, AFrameThatCameInOnePieceIsReadWithOneSystemCall) {
  SocketPair pair;
  Probe& p = probe();
  i4_socket* taken = pair.take();
  // The descriptor has to leave taken before taken is deleted, because the counting socket goes on
  // using it.
  auto* socket = new CountingSocket(taken->release_handle());
  delete taken;
  socket->set_blocking(false);
  pool_.add(new TestConnection(socket, &pool_, p));
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(writeAll(pair.peer(), frameBytes(kKeep, "request " + std::to_string(i))));
    ASSERT_TRUE(waitFor([&] { return p.handledCount() == static_cast<size_t>(i); }));
    // One read for each frame so far. A further read just to learn that nothing is left would
    // already make this 2 for the first frame.
    EXPECT_EQ(socket->reads.load(), i) << "frame " << i;
  }
  // Two frames and half a third in one piece: one read; the rest of the third later.
  const std::string third = frameBytes(kKeep, "c");
  // The third frame is 7 bytes long (5 of header, the opcode, "c"), so cutting it after 4 splits
  // the header itself. The count then stops at 5: three earlier frames plus "a" and "b".
  ASSERT_TRUE(writeAll(pair.peer(), frameBytes(kKeep, "a") + frameBytes(kKeep, "b") + third.substr(0, 4)));
  ASSERT_TRUE(waitFor([&] { return p.handledCount() == 5; }));
  ASSERT_TRUE(writeAll(pair.peer(), third.substr(4)));
  ASSERT_TRUE(waitFor([&] { return p.handledCount() == 6; }));
  EXPECT_EQ(p.handled.back(), "c");
}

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
  // Small buffers keep the 600 KiB frame from fitting into one write, so it has to be resumed in
  // later passes.
  pair.shrinkBuffers(4096);
  Probe& p = probe();
  std::string big(600 * 1024, '\0');
  // 253 does not divide the usual block sizes, so a lost or repeated block shows: skipping 4096
  // bytes shifts the pattern by 4096 - 16 * 253 = 48.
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

  // In all 614400 + 5 bytes for the large frame and 2 + 5 for the small one, 614412; bytesSent
  // must match this at the end, so it counts headers too.
  std::string expected = frameHeader(static_cast<uint32_t>(big.size())) + big + frameHeader(2) + "\x07\x08";
  std::string got = readBytes(pair.peer(), expected.size(), 20000);
  ASSERT_EQ(got.size(), expected.size());
  // Compared as a bool so that a mismatch does not print both long strings.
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
  // Waiting for the frame to be handled first means the connection has nothing left to read when
  // it is dropped.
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
  // The frame sent after the unknown one being handled is what proves the connection was kept. The
  // count is 1, not 2, because the unknown body is not recorded; 0x99 is the 153 in the message.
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
      {"oversized", frameHeader(Packet::kMaxBodyLength + 1),
       "Frame length 8388609 refused from Connection 0\n"},
  };
  // Shares the pool and both workers with the failing connections, and must still answer after the
  // last case, which shows that an exception did not stop the workers.
  SocketPair bystanderPair;
  Probe& bystander = probe();
  connect(bystanderPair, bystander);
  for (const Case& c : cases) {
    // Cleared for each case, since two of them expect the same text and must each find it exactly
    // once.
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
  // The settings are global to the test program, so the value is put back at the end for the tests
  // that follow.
  const int32_t saved = serverSettings()->maxSendQueue_;
  serverSettings()->maxSendQueue_ = 10000;
  Probe probe;
  {
    // No socket: nothing is ever sent, as with a peer that does not read.
    TestConnection connection(nullptr, nullptr, probe);
    // The counter keeps running across tests, so the check below compares a difference, not an
    // absolute value.
    const uint64_t bitesBefore = limitBites("maxSendQueue");
    int queued = 0;
    for (; queued < 100 && !connection.closing(); ++queued) {
      Packet* answer = new CountedPacket(1000, probe);
      // 995 bytes of body and 5 of header make a 1000-byte frame. Ten reach exactly 10000 and are
      // kept; the eleventh would make 11000, so it is refused and closes the connection, and the
      // loop ends with queued at 11.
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
    // The eleventh frame and the extra one each count as a refusal, while the channel below holds
    // a single message for both.
    EXPECT_EQ(limitBites("maxSendQueue"), bitesBefore + 2);
    EXPECT_EQ(channel.texts(RecordingChannel::kMessage).size(), 1u);
  }
  // Ten frames still queued, the refused eleventh and the extra one make 12, so refused frames are
  // freed too and none is left behind.
  EXPECT_EQ(probe.packetsFreed.load(), 12) << "the queued frames go with the connection";
  serverSettings()->maxSendQueue_ = saved;
}

// The settings are written only while no worker runs, as at start-up.
// Echoes what it saw of each datagram; a datagram starting with '!' raises.
class EchoUdpDoor : public UDPDoor {
 public:
  using UDPDoor::UDPDoor;
  // Reads its input to the end, so bytes left over from an earlier, longer datagram would appear
  // in the answer. reply() is given the stream position as the length, which is right only when
  // outStream() starts at 0 for each datagram.
  void handleDatagram() override {
    std::string seen;
    for (uint8_t byte; inStream().read(&byte, 1) == 1;) seen.push_back(static_cast<char>(byte));
    // Raised before reply(), so the sender of such a datagram gets no answer.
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
  // The door was made with port 0, so the port it really got has to be asked from its socket.
  to.sin_port = htons(localPort(door->socket()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Connecting a UDP socket sends nothing; it fixes the destination, so that send() and recv()
  // need no address and datagrams from elsewhere are not delivered.
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);

  // One datagram out, one back (a stream read would cut the answer).
  auto exchange = [&](const std::string& datagram) {
    ::send(fd, datagram.data(), datagram.size(), 0);
    char answer[4096];
    // At most 300 tries 10 ms apart, about 3 seconds, so a lost answer fails the comparison
    // instead of hanging the test.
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
  // There is no answer to wait for here, so the report shows that the datagram was dealt with
  // before the next exchange begins.
  ASSERT_TRUE(waitFor([&] { return channel_.count("*** Exception in UDPDoor\n") == 1; }));
  EXPECT_EQ(exchange("again"), "saw again");
  ::close(fd);
}

TEST(UdpDoorTest, PortInUseGivesNoSocketAndTheMessage) {
  useTestNetwork();
  RecordingChannel channel;
  ScopedChannel scoped(&channel);
  SocketPool pool;
  // Bound without address reuse, so the door cannot share the port.
  int taken = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Binding to port 0 lets the kernel choose, and getsockname() below tells which port the door
  // must then fail to get.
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
