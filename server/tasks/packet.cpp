#include "server/tasks/packet.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "i4min/memory/malloc4.h"
#include "i4min/network/address.h"
#include "i4min/network/socket.h"
#include "server/core/frame_codec.h"

namespace {

// The first allocation for a received body; it doubles as bytes arrive, so a peer
// that only declares a large frame costs no more than what it actually sent.
constexpr uint32_t kFirstReceiveChunk = 64 * 1024;

uint32_t minimum(uint32_t a, uint32_t b) { return a < b ? a : b; }

}  // namespace

Packet::Packet() : body_(nullptr, 0, kGrowth) {}

Packet::Packet(uint32_t n) : body_(nullptr, 0, kGrowth) {
  body_.init(n > 0 ? malloc4(n) : nullptr, n, kGrowth);
  bodyLength_ = n;
  header_[0] = kMarker;
  setLengthField(n);
}

// Takes over body, which must be a malloc4 block because the destructor frees it with free4. The
// position goes to the end so that finish would find the same length.
Packet::Packet(uint8_t* body, uint32_t length, uint32_t capacity) : body_(nullptr, 0, kGrowth) {
  body_.init(body, capacity, kGrowth);
  body_.seek(length);
  bodyLength_ = length;
  header_[0] = kMarker;
  setLengthField(length);
}

Packet::~Packet() { free4(body_.buffer()); }

// Lowest byte first: 1000 is 0x3E8 and goes out as E8 03 00 00.
void Packet::setLengthField(uint32_t n) {
  header_[1] = static_cast<uint8_t>(n);
  header_[2] = static_cast<uint8_t>(n >> 8);
  header_[3] = static_cast<uint8_t>(n >> 16);
  header_[4] = static_cast<uint8_t>(n >> 24);
}

namespace {

// The socket itself, read as it is asked.
class SocketSource : public ReceiveSource {
 public:
  explicit SocketSource(i4_socket* socket) : socket_(socket) {}
  uint32_t read(void* out, uint32_t count) override { return socket_->read(out, count); }

 private:
  i4_socket* socket_;
};

}  // namespace

int Packet::receive(i4_socket* socket, uint32_t& count) {
  SocketSource source(socket);
  return receive(source, count);
}

int Packet::receive(ReceiveSource& socket, uint32_t& count) {
  count = 0;
  if (headerDone_ < kHeaderSize) {
    uint32_t got = socket.read(header_ + headerDone_, kHeaderSize - headerDone_);
    if (got == I4_SOCKET_ERROR) return kPacketFailed;
    if (got == 0) return kPacketPending;
    count = got;
    headerDone_ += got;
    if (headerDone_ < kHeaderSize) return kPacketPending;

    if (header_[0] != kMarker && !(acceptCompressed_ && header_[0] == FrameCodec::kMarker))
      return kPacketFailed;
    declaredLength_ = static_cast<uint32_t>(header_[1]) | static_cast<uint32_t>(header_[2]) << 8 |
                      static_cast<uint32_t>(header_[3]) << 16 | static_cast<uint32_t>(header_[4]) << 24;
    // Every real message has at least its opcode; an empty body would never complete.
    if (declaredLength_ == 0 || declaredLength_ > kMaxBodyLength) {
      badLength_ = true;
      return kPacketFailed;
    }
    bodyLength_ = declaredLength_;
    bodyDone_ = 0;
    uint32_t first = minimum(bodyLength_, kFirstReceiveChunk);
    free4(body_.buffer());
    body_.init(malloc4(first), first, kGrowth);
  }

  if (bodyDone_ >= bodyLength_) return kPacketDone;
  if (bodyDone_ == body_.capacity()) {
    uint32_t grown = minimum(bodyLength_, body_.capacity() * 2);
    body_.init(realloc4(body_.buffer(), grown), grown, kGrowth);
  }
  uint32_t wanted = minimum(minimum(bodyLength_ - bodyDone_, kTransferCap), body_.capacity() - bodyDone_);
  uint32_t got = socket.read(body_.buffer() + bodyDone_, wanted);
  if (got == I4_SOCKET_ERROR) return kPacketFailed;
  if (got == 0) return kPacketPending;
  count += got;
  bodyDone_ += got;
  if (bodyDone_ < bodyLength_) return kPacketPending;
  if (header_[0] == FrameCodec::kMarker && !inflateBody()) return kPacketFailed;
  // Complete: the buffer holds exactly the body; the handler reads it from the start.
  body_.init(body_.buffer(), bodyLength_, kGrowth);
  return kPacketDone;
}

int Packet::send(i4_socket* socket, uint32_t& count) {
  count = 0;
  if (headerDone_ < kHeaderSize) {
    // Header and body in one system call; what the socket did not take waits.
    const uint32_t headerLeft = kHeaderSize - headerDone_;
    const uint32_t bodyLeft = minimum(bodyLength_ - bodyDone_, kTransferCap - headerLeft);
    uint32_t put =
        socket->write_pair(header_ + headerDone_, headerLeft, body_.buffer() + bodyDone_, bodyLeft);
    if (put == I4_SOCKET_ERROR) return kPacketFailed;
    if (put == 0) return kPacketPending;
    count = put;
    const uint32_t toHeader = minimum(put, headerLeft);
    headerDone_ += toHeader;
    bodyDone_ += put - toHeader;
    if (headerDone_ < kHeaderSize || bodyDone_ < bodyLength_) return kPacketPending;
    return kPacketDone;
  }
  if (bodyDone_ >= bodyLength_) return kPacketDone;
  uint32_t put = socket->write(body_.buffer() + bodyDone_, minimum(bodyLength_ - bodyDone_, kTransferCap));
  if (put == I4_SOCKET_ERROR) return kPacketFailed;
  if (put == 0) return kPacketPending;
  count += put;
  bodyDone_ += put;
  return bodyDone_ == bodyLength_ ? kPacketDone : kPacketPending;
}

// Call after the last field is written and before compress or send, which go by bodyLength_ and
// not by the position in body_.
void Packet::finish() {
  bodyLength_ = body_.tell();
  setLengthField(bodyLength_);
}

// The copy starts with no bytes sent, so it goes out whole even when the source is partly sent.
Packet* Packet::clone() const {
  Packet* copy = new Packet(bodyLength_);
  copy->header_[0] = header_[0] == FrameCodec::kMarker ? FrameCodec::kMarker : kMarker;
  if (bodyLength_ > 0) copy->body_.write(body_.buffer(), bodyLength_);
  return copy;
}

void Packet::reset() {
  free4(body_.buffer());
  body_.init(nullptr, 0, kGrowth);
  std::memset(header_, 0, sizeof(header_));
  headerDone_ = 0;
  bodyLength_ = 0;
  bodyDone_ = 0;
  declaredLength_ = 0;
  badLength_ = false;
  inflated_ = false;
}

bool Packet::receivedCompressed() const { return inflated_; }

bool Packet::inflateBody() {
  uint8_t* packed = body_.buffer();
  FrameCodec::Output plain;
  // The connection's budget, refilled at its rate up to one second's worth.
  const uint64_t now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now().time_since_epoch())
                                                 .count());
  if (inflateSinceMs_ != 0 && now > inflateSinceMs_)
    inflateLeft_ =
        std::min(static_cast<double>(inflateRate_),
                 inflateLeft_ + static_cast<double>(now - inflateSinceMs_) * inflateRate_ / 1000.0);
  inflateSinceMs_ = now;
  // The limit holds for the body as inflated (opcode and fields together), and so does
  // what is left of the budget: inflating stops at the lower of the two.
  const uint64_t budget = inflateRate_ == 0 ? UINT64_MAX : static_cast<uint64_t>(inflateLeft_);
  const uint64_t most = std::min<uint64_t>(kMaxBodyLength - 1, budget > 0 ? budget - 1 : 0);
  const FrameCodec::Inflated result =
      FrameCodec::inflate(packed + 1, bodyLength_ - 1, 1, static_cast<uint32_t>(most), plain);
  if (result == FrameCodec::Inflated::kTooLarge && most == kMaxBodyLength - 1) {
    badLength_ = true;
    declaredLength_ = kMaxBodyLength + 1;
  }
  if (result != FrameCodec::Inflated::kDone) return false;
  if (inflateRate_ != 0) inflateLeft_ -= static_cast<double>(plain.length);
  plain.buffer[0] = packed[0];
  free4(packed);
  body_.init(plain.buffer, plain.length, kGrowth);
  bodyLength_ = plain.length;
  bodyDone_ = plain.length;
  // From here the packet is its plain twin, header included (a clone sends it plain).
  header_[0] = kMarker;
  setLengthField(bodyLength_);
  inflated_ = true;
  return true;
}

bool Packet::compress() {
  if (headerDone_ != 0 || bodyDone_ != 0 || header_[0] != kMarker || bodyLength_ <= FrameCodec::kSmallBody)
    return false;
  uint8_t* plain = body_.buffer();
  // Room for a stream at least one byte shorter than the fields: only a gain is taken.
  const uint32_t room = bodyLength_ - 2;
  uint8_t* packed = static_cast<uint8_t*>(malloc4(1 + room));
  const uint32_t streamLength = FrameCodec::deflate(plain + 1, bodyLength_ - 1, packed + 1, room);
  if (streamLength == 0) {
    free4(packed);
    return false;
  }
  packed[0] = plain[0];
  const uint32_t length = 1 + streamLength;
  packed = static_cast<uint8_t*>(realloc4(packed, length));
  free4(plain);
  body_.init(packed, length, kGrowth);
  body_.seek(length);
  bodyLength_ = length;
  header_[0] = FrameCodec::kMarker;
  setLengthField(length);
  return true;
}

// Here the marker is the first byte of the body and no length field is sent: n of 10 makes an
// 11-byte datagram.
DatagramPacket::DatagramPacket(uint32_t n) {
  uint8_t* buffer = static_cast<uint8_t*>(malloc4(static_cast<size_t>(n) + 1));
  buffer[0] = kMarker;
  body_.init(buffer, n + 1, 0);
  body_.seek(1);
  bodyLength_ = n + 1;
}

int DatagramPacket::send(i4_socket* socket, uint32_t& count) {
  count = 0;
  uint32_t put = socket->write(body_.buffer(), bodyLength_);
  if (put == I4_SOCKET_ERROR) return kPacketFailed;
  count = put;
  // The rest of a datagram cannot follow later, so a short write is a failure and not pending.
  return put == bodyLength_ ? kPacketDone : kPacketFailed;
}

int DatagramPacket::sendTo(uint32_t ip, uint16_t port) {
  // Straight onto a UDP socket of our own: datagrams never go through a proxy.
  i4_socket socket(0);
  if (socket.creation_failed()) return -1;
  i4_ip_address address(ip, port);
  int put = socket.send_to(body_.buffer(), bodyLength_, &address);
  // The sign is tested first because -1 cast to uint32_t would become 4294967295.
  return put >= 0 && static_cast<uint32_t>(put) == bodyLength_ ? kPacketDone : kPacketFailed;
}

int DatagramPacket::sendFrom(uint32_t fromIp, uint32_t ip, uint16_t port) {
  i4_socket socket(0);
  if (socket.creation_failed()) return -1;
  i4_ip_address address(ip, port);
  int put = socket.send_datagram(body_.buffer(), bodyLength_, &address, fromIp);
  return put >= 0 && static_cast<uint32_t>(put) == bodyLength_ ? kPacketDone : kPacketFailed;
}
