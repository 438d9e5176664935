/*
 * Drives Packet and DatagramPacket over real sockets and checks the bytes on the wire. A stream
 * frame is five header bytes, a marker and a 32-bit length, followed by a body whose first byte is
 * the opcode. The receive tests write frames into the peer end of a socket pair and call receive()
 * until it stops returning kPacketPending; a packet needs reset() before it can take the next
 * frame. The send tests run the other way, filling a body and comparing what the peer reads. The
 * compressed cases use marker 0xD4 instead of 0xE3 and pack the bytes after the opcode.
 */
#include "server/tasks/packet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "i4min/file/file.h"
#include "i4min/memory/malloc4.h"
#include "i4min/network/socket.h"
#include "support/net_helpers.h"
#include "support/test_client.h"
#include "support/zlib_bytes.h"

namespace {

// Copies from the start of the buffer whatever has been read so far, so the opcode is still at
// index 0 after a read_8() on the body.
std::string bodyOf(Packet& p) {
  return std::string(reinterpret_cast<const char*>(p.body().buffer()), p.bodyLength());
}

class PacketReceiveTest : public ::testing::Test {
 protected:
  void SetUp() override { socket_.reset(pair_.take()); }
  // A failed ASSERT_TRUE here returns from feed() only; the test that called it carries on with
  // its next line.
  void feed(const std::string& bytes) { ASSERT_TRUE(writeAll(pair_.peer(), bytes)); }
  // Adds each call's count to moved_, which is never cleared, not even by packet_.reset(), so it
  // totals the bytes of the whole test.
  int receive() {
    uint32_t count = 0;
    int code = packet_.receive(socket_.get(), count);
    moved_ += count;
    return code;
  }

  // Declared before socket_, so it is destroyed after it: the pair with its peer end outlives the
  // socket taken from it.
  SocketPair pair_;
  std::unique_ptr<i4_socket> socket_;
  Packet packet_;
  uint32_t moved_ = 0;
};

TEST_F(PacketReceiveTest, FrameArrivingOneByteAtATime) {
  std::string frame = frameBytes(0x16, "search body");
  EXPECT_EQ(receive(), kPacketPending);  // nothing there yet
  for (size_t i = 0; i < frame.size(); ++i) {
    feed(frame.substr(i, 1));
    int code = receive();
    // The frame is 17 bytes (5 of header, 1 opcode, 11 of text), so only the call after index 16
    // may report it done.
    EXPECT_EQ(code, i + 1 == frame.size() ? kPacketDone : kPacketPending) << "byte " << i;
  }
  EXPECT_EQ(moved_, frame.size());
  ASSERT_EQ(packet_.bodyLength(), 12u);
  EXPECT_EQ(read_8(packet_.body()), 0x16);
  EXPECT_EQ(bodyOf(packet_).substr(1), "search body");
}

TEST_F(PacketReceiveTest, HeaderAndBodyInOneCall) {
  feed(frameBytes(0x01, "abc"));
  uint32_t count = 0;
  EXPECT_EQ(packet_.receive(socket_.get(), count), kPacketDone);
  // Five header bytes, the opcode and "abc" make 9, all taken in by a single call.
  EXPECT_EQ(count, 9u);
}

TEST_F(PacketReceiveTest, TwoFramesInOneSegmentAreReadOneAfterTheOther) {
  feed(frameBytes(0x01, "first") + frameBytes(0x02, "second!"));
  ASSERT_EQ(receive(), kPacketDone);
  EXPECT_EQ(moved_, 11u);  // stops exactly at the end of the first body
  // The literal is split because a hex escape takes in every hex digit that follows: "\x01first"
  // would swallow the f.
  EXPECT_EQ(bodyOf(packet_),
            "\x01"
            "first");
  packet_.reset();
  ASSERT_EQ(receive(), kPacketDone);
  EXPECT_EQ(bodyOf(packet_),
            "\x02"
            "second!");
}

// Marker 0xE4 is wrong from the first byte on, yet the verdict comes only when the five-byte
// header is complete. badLength() stays false, which tells this failure from one caused by the
// length.
TEST_F(PacketReceiveTest, BadMarkerFailsOnlyWithTheFifthByte) {
  std::string header = frameHeader(3, 0xE4);
  for (size_t i = 0; i < 4; ++i) {
    feed(header.substr(i, 1));
    EXPECT_EQ(receive(), kPacketPending);
  }
  feed(header.substr(4, 1));
  EXPECT_EQ(receive(), kPacketFailed);
  EXPECT_FALSE(packet_.badLength());
}

TEST_F(PacketReceiveTest, DeclaredLengthsOutsideTheLimitFail) {
  // Both edges from both sides: 1 and kMaxBodyLength are accepted and wait for their body, while 0
  // and one past the limit fail at the header. The largest 32-bit value is there to show that
  // arithmetic on the length does not wrap it into range.
  struct Case {
    uint32_t length;
    int code;
  } cases[] = {{0, kPacketFailed},
               {1, kPacketPending},
               {Packet::kMaxBodyLength, kPacketPending},
               {Packet::kMaxBodyLength + 1, kPacketFailed},
               {0xFFFFFFFFu, kPacketFailed}};
  for (const Case& c : cases) {
    // Drops the header left over from the previous case; only headers are fed, so nothing else
    // waits in the socket.
    packet_.reset();
    feed(frameHeader(c.length));
    EXPECT_EQ(receive(), c.code) << c.length;
    EXPECT_EQ(packet_.badLength(), c.code == kPacketFailed) << c.length;
    // The length is kept even when it is refused, so a caller can still report it.
    EXPECT_EQ(packet_.declaredLength(), c.length);
  }
}

TEST_F(PacketReceiveTest, LargeDeclaredBodyGrowsOnlyWithArrivingBytes) {
  feed(frameHeader(Packet::kMaxBodyLength) + std::string(10, 'x'));
  EXPECT_EQ(receive(), kPacketPending);
  // The declared length alone must not decide the allocation: with 10 bytes arrived, the buffer
  // stays within 64 KiB however much the header promises.
  EXPECT_LE(packet_.body().capacity(), 64u * 1024);
  EXPECT_EQ(packet_.bodyDone(), 10u);
}

TEST_F(PacketReceiveTest, BodyLargerThanFirstChunkIsAssembled) {
  std::string body(300 * 1024 + 7, '\0');
  // The pattern repeats only every 256 bytes, so a piece of 50000 bytes that is lost or misplaced
  // changes the content.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  std::string frame = frameBytes(0x15, body);
  int code = kPacketPending;
  for (size_t sent = 0; sent < frame.size() && code == kPacketPending; sent += 50000) {
    feed(frame.substr(sent, 50000));
    // One receive() need not take in all that waits, so each piece gets up to 20 calls; the bound
    // keeps a stalled packet from looping forever.
    for (int i = 0; i < 20 && code == kPacketPending; ++i) code = receive();
  }
  ASSERT_EQ(code, kPacketDone);
  // The buffer grows along the way but ends at exactly the declared body: 307207 bytes plus the
  // opcode is 307208.
  EXPECT_EQ(packet_.body().capacity(), frame.size() - 5);
  EXPECT_EQ(bodyOf(packet_), frame.substr(5));
}

TEST_F(PacketReceiveTest, PeerClosingFailsInEveryState) {
  // The prefixes stop before the header, inside it, and inside the body (5 header bytes, the
  // opcode and one letter). Closing the peer is final, so each state needs a pair of its own.
  for (size_t prefix : {size_t{0}, size_t{3}, size_t{7}}) {
    SocketPair pair;
    std::unique_ptr<i4_socket> socket(pair.take());
    Packet packet;
    ASSERT_TRUE(writeAll(pair.peer(), frameBytes(0x01, "abcdef").substr(0, prefix)));
    uint32_t count = 0;
    // Takes in the partial frame first, so that the close meets a packet already under way; with
    // prefix 0 the close is the first thing it sees.
    if (prefix > 0) {
      EXPECT_EQ(packet.receive(socket.get(), count), kPacketPending);
    }
    pair.closePeer();
    EXPECT_EQ(packet.receive(socket.get(), count), kPacketFailed) << prefix;
  }
}

TEST(PacketSendTest, BuiltPacketsCarryTheirLength) {
  // When exactly the announced number of bytes is written, here 1 + 4, the header is right without
  // finish().
  Packet exact(5);
  write_8(exact.body(), 0x34);
  write_32(exact.body(), 0x01020304);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(exact.header()), 5), frameHeader(5));

  // The size given is only a starting point: the body grows past it, but bodyLength() and the
  // header follow only once finish() is called.
  Packet grown(2);
  std::string text(3000, 'q');
  grown.body().write(text.data(), 3000);
  EXPECT_EQ(grown.bodyLength(), 2u);  // until finished
  grown.finish();
  EXPECT_EQ(grown.bodyLength(), 3000u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(grown.header()), 5), frameHeader(3000));

  // clone() returns a packet the caller must delete.
  std::unique_ptr<Packet> copy(grown.clone());
  EXPECT_EQ(copy->bodyLength(), 3000u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(copy->header()), 5), frameHeader(3000));
  EXPECT_EQ(bodyOf(*copy), text);
}

TEST(PacketSendTest, ABodyHandedOverKeepsItsBytesAndTakesMore) {
  // With capacity 6 the extra byte forces the buffer to grow; with 7 it fits in place. Both must
  // give the same frame.
  for (uint32_t capacity : {6u, 7u}) {  // full, and with room for the byte after
    auto* body = static_cast<uint8_t*>(malloc4(capacity));
    std::memcpy(body,
                "\x33"
                "abcde",
                6);
    // The packet takes over the malloc4 block, which the test never frees. The second argument
    // counts the bytes already filled, so the next write lands after them.
    Packet page(body, 6, capacity);
    EXPECT_EQ(page.bodyLength(), 6u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(page.header()), 5), frameHeader(6));
    write_8(page.body(), 1);
    page.finish();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(page.header()), 5), frameHeader(7));
    EXPECT_EQ(bodyOf(page), std::string("\x33"
                                        "abcde\x01",
                                        7))
        << "capacity " << capacity;
  }
}

TEST(PacketSendTest, LargeFrameGoesOutInSeveralSteps) {
  SocketPair pair;
  // Small buffers cannot hold the 200005-byte frame, so send() has to stop part way and be
  // resumed.
  pair.shrinkBuffers(4096);
  std::unique_ptr<i4_socket> socket(pair.take());
  std::string body(200000, '\0');
  // A period of 251 shares no factor with power-of-two buffer sizes, so a chunk sent twice or
  // skipped shows up in the comparison.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i % 251);
  Packet packet(static_cast<uint32_t>(body.size()));
  packet.body().write(body.data(), static_cast<uint32_t>(body.size()));

  std::string received;
  int pending = 0;
  int code = kPacketPending;
  uint32_t total = 0;
  for (int step = 0; step < 100000 && code == kPacketPending; ++step) {
    uint32_t count = 0;
    code = packet.send(socket.get(), count);
    total += count;
    if (code == kPacketPending) ++pending;
    // Reading on the same thread makes room for the next send(); without it the frame would stay
    // pending until the steps run out.
    received += readBytes(pair.peer(), 1 << 20, 1);
  }
  ASSERT_EQ(code, kPacketDone) << total << " sent, " << received.size() << " received";
  EXPECT_GT(pending, 0);
  received += readBytes(pair.peer(), body.size() + 5 - received.size(), 2000);
  EXPECT_EQ(total, body.size() + 5);
  EXPECT_EQ(received, frameHeader(static_cast<uint32_t>(body.size())) + body);
}

TEST(PacketSendTest, WriteToClosedPeerFails) {
  SocketPair pair;
  std::unique_ptr<i4_socket> socket(pair.take());
  pair.closePeer();
  Packet packet(1);
  write_8(packet.body(), 1);
  uint32_t count = 0;
  EXPECT_EQ(packet.send(socket.get(), count), kPacketFailed);
}

TEST(DatagramPacketTest, SendToReachesALoopbackSocket) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, which lets the kernel choose a free one; getsockname() then tells
  // which.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);

  DatagramPacket datagram(10);
  write_8(datagram.body(), 0x96);
  write_32(datagram.body(), 0xAABBCCDD);
  datagram.finish();  // 5 of the 10 bytes written
  // A datagram's length counts its marker byte too: 1 + 5, where a stream packet's bodyLength()
  // leaves the header out.
  EXPECT_EQ(datagram.bodyLength(), 6u);
  uint32_t loopback = address.sin_addr.s_addr;
  // sendTo() is given the address in network byte order but the port in host order.
  EXPECT_EQ(datagram.sendTo(loopback, ntohs(address.sin_port)), kPacketDone);

  std::string got = readBytes(fd, 6, 2000);
  // write_32 puts the low byte first, so 0xAABBCCDD arrives as DD CC BB AA.
  EXPECT_EQ(got, std::string("\xE3\x96\xDD\xCC\xBB\xAA", 6));
  ::close(fd);
}

}  // namespace

namespace {

// A compressed frame: marker 0xD4, the length of opcode and stream, opcode, stream.
std::string compressedFrame(uint8_t opcode, const std::string& stream) {
  std::string frame = frameHeader(static_cast<uint32_t>(stream.size() + 1), 0xD4);
  frame.push_back(static_cast<char>(opcode));
  return frame + stream;
}

// The repeated words make the text pack well while the running number keeps records distinct; the
// last record is cut to give exactly the size asked for.
std::string offerText(size_t bytes) {
  std::string text;
  for (int n = 0; text.size() < bytes; ++n) text += "record " + std::to_string(n) + " amber tide.mp3 ";
  text.resize(bytes);
  return text;
}

class CompressedReceiveTest : public PacketReceiveTest {
 protected:
  void SetUp() override {
    PacketReceiveTest::SetUp();
    packet_.setAcceptCompressed(true);
  }
};

TEST_F(CompressedReceiveTest, FrameInflatesToItsPlainTwin) {
  const std::string fields = offerText(50000);
  const std::string frame = compressedFrame(0x15, zlibPack(fields));
  // In a few uneven pieces, then a plain frame after the reset.
  for (size_t at = 0; at < frame.size(); at += 777) {
    feed(frame.substr(at, 777));
    ASSERT_EQ(receive(), at + 777 >= frame.size() ? kPacketDone : kPacketPending) << at;
  }
  EXPECT_TRUE(packet_.receivedCompressed());
  // After inflating, the body reads like that of a plain frame: opcode plus 50000 bytes, not the
  // shorter length in the header.
  ASSERT_EQ(packet_.bodyLength(), 1 + fields.size());
  EXPECT_EQ(read_8(packet_.body()), 0x15);
  EXPECT_EQ(bodyOf(packet_).substr(1), fields);
  packet_.reset();
  // Both frames go in with one write, so the packet must leave the compressed one untouched while
  // it reads the plain one.
  feed(frameBytes(0x16, "plain") + compressedFrame(0x1E, zlibPack("packed")));
  ASSERT_EQ(receive(), kPacketDone);
  EXPECT_FALSE(packet_.receivedCompressed());
  EXPECT_EQ(bodyOf(packet_), "\x16plain");
  packet_.reset();
  ASSERT_EQ(receive(), kPacketDone) << "the setting is kept across a reset";
  EXPECT_EQ(bodyOf(packet_), "\x1Epacked");
}

// Frames that each inflate within the frame limit are still held to what one
// connection may inflate a second: past it, the frame fails (and its connection goes).
TEST_F(CompressedReceiveTest, InflatingIsHeldToTheConnectionsBudget) {
  // Each frame inflates to about 614400 bytes: one fits in 1048576, two come to 1228800 and do
  // not. The budget outlives reset(), or the second frame would pass.
  packet_.setInflateBudget(1024 * 1024);
  const std::string fields = offerText(600 * 1024);
  const std::string frame = compressedFrame(0x15, zlibPack(fields));
  feed(frame);
  ASSERT_EQ(receive(), kPacketDone) << "within the budget";
  packet_.reset();
  feed(frame);
  EXPECT_EQ(receive(), kPacketFailed) << "600 KiB more within the same second is past it";
  EXPECT_FALSE(packet_.badLength()) << "no frame was too long for the limit";
}

// Accepting compressed frames is off by default, and 0xD4 then fails just as an unknown marker
// does.
TEST_F(PacketReceiveTest, CompressedFrameIsABadMarkerUnlessTaken) {
  feed(compressedFrame(0x15, zlibPack("fields")));
  EXPECT_EQ(receive(), kPacketFailed);
  EXPECT_FALSE(packet_.badLength());
}

TEST_F(CompressedReceiveTest, TheFrameLimitHoldsForTheInflatedBody) {
  // The opcode counts toward the limit, so kMaxBodyLength - 1 field bytes is the most that fits.
  struct Case {
    const char* what;
    size_t fields;  // bytes after the opcode, as inflated
    int code;
  };
  const Case cases[] = {
      {"exactly the limit", Packet::kMaxBodyLength - 1, kPacketDone},
      {"one byte past it", Packet::kMaxBodyLength, kPacketFailed},
      {"a bomb of 64 MiB", 64u << 20, kPacketFailed},
  };
  for (const Case& c : cases) {
    SocketPair pair;
    std::unique_ptr<i4_socket> socket(pair.take());
    Packet packet;
    packet.setAcceptCompressed(true);
    // A run of one byte packs about a thousandfold, so even 64 MiB becomes a stream of some 64
    // KiB. It has to be small, as the whole frame is written before anything reads it.
    const std::string stream = zlibPack(std::string(c.fields, 'b'), 9);
    ASSERT_TRUE(writeAll(pair.peer(), compressedFrame(0x15, stream))) << c.what;
    uint32_t count = 0;
    int code = kPacketPending;
    for (int i = 0; i < 1000 && code == kPacketPending; ++i) code = packet.receive(socket.get(), count);
    EXPECT_EQ(code, c.code) << c.what;
    EXPECT_EQ(packet.badLength(), c.code == kPacketFailed) << c.what;
    if (c.code == kPacketFailed) {
      // Both failing cases report one past the limit, even the 64 MiB one: neither the full
      // inflated size nor the compressed length from the header.
      EXPECT_EQ(packet.declaredLength(), Packet::kMaxBodyLength + 1) << c.what;
    } else {
      EXPECT_EQ(packet.bodyLength(), Packet::kMaxBodyLength) << c.what;
    }
  }
}

TEST_F(CompressedReceiveTest, DamagedStreamsFailWithoutABadLength) {
  const std::string good = zlibPack(offerText(5000));
  // In order: the end of the checksum cut off, a stray byte after the end, no stream at all, and
  // the two-byte zlib header missing. The header's length is right in each, hence no bad length.
  const std::string cases[] = {good.substr(0, good.size() - 1), good + "!", std::string(), good.substr(2)};
  for (const std::string& stream : cases) {
    SocketPair pair;
    std::unique_ptr<i4_socket> socket(pair.take());
    Packet packet;
    packet.setAcceptCompressed(true);
    ASSERT_TRUE(writeAll(pair.peer(), compressedFrame(0x15, stream)));
    uint32_t count = 0;
    EXPECT_EQ(packet.receive(socket.get(), count), kPacketFailed) << stream.size();
    EXPECT_FALSE(packet.badLength());
  }
}

// The frame a packet sends, as the peer reads it.
std::string sentFrame(Packet& packet) {
  SocketPair pair;
  std::unique_ptr<i4_socket> socket(pair.take());
  uint32_t count = 0;
  int code = kPacketPending;
  std::string got;
  // Sends and reads in turn on one thread, so a frame larger than the socket buffers still gets
  // through.
  for (int i = 0; i < 10000 && code == kPacketPending; ++i) {
    code = packet.send(socket.get(), count);
    got += readBytes(pair.peer(), count, 1000);
  }
  EXPECT_EQ(code, kPacketDone);
  return got;
}

// The caller owns the packet. It is sized for exactly the opcode and fields, so its header is
// right without finish().
Packet* packetWith(uint8_t opcode, const std::string& fields) {
  auto* packet = new Packet(static_cast<uint32_t>(1 + fields.size()));
  write_8(packet->body(), opcode);
  packet->body().write(fields.data(), static_cast<uint32_t>(fields.size()));
  return packet;
}

TEST(PacketCompressTest, LargeBodiesGoCompressedOnlyWhenSmaller) {
  struct Case {
    const char* what;
    std::string fields;
    bool compressed;
  };
  std::string noise(5000, '\0');
  uint32_t x = 1;
  // A fixed seed and wrapping unsigned arithmetic give the same noise on every run; the top byte
  // is used, so the first value is 0x41.
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  // The opcode counts toward the threshold: 1023 field bytes make a 1024-byte body that stays
  // plain, 1024 make 1025 and are packed.
  const Case cases[] = {
      {"a body of exactly 1 KiB", offerText(1023), false},
      {"a body just above 1 KiB", offerText(1024), true},
      {"a large page", offerText(60000), true},
      {"bytes that do not pack", noise, false},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Packet> packet(packetWith(0x33, c.fields));
    EXPECT_EQ(packet->compress(), c.compressed) << c.what;
    // Cloned after compress(), so the copy must carry the packed form and its marker as well.
    std::unique_ptr<Packet> copy(packet->clone());
    for (Packet* p : {packet.get(), copy.get()}) {
      const std::string frame = sentFrame(*p);
      ASSERT_GE(frame.size(), 6u) << c.what;
      EXPECT_EQ(static_cast<uint8_t>(frame[0]), c.compressed ? 0xD4 : 0xE3) << c.what;
      EXPECT_EQ(frame.size(), 5 + readU32(frame, 1)) << c.what;
      // The opcode stays readable in front of the stream, which therefore starts at index 6.
      EXPECT_EQ(frame[5], '\x33') << c.what;
      if (c.compressed) {
        EXPECT_LT(frame.size(), 6 + c.fields.size()) << c.what;
        EXPECT_EQ(zlibUnpack(frame.substr(6)), c.fields) << c.what;
      } else {
        EXPECT_EQ(frame.substr(6), c.fields) << c.what;
      }
    }
  }
}

}  // namespace
