// Packet: one length-prefixed TCP frame in transit (marker 0xE3, 32-bit body length,
// body starting with the opcode), received or sent over a non-blocking socket in as
// many steps as the socket needs. A packet told to may also take compressed frames
// (marker 0xD4, see frame_codec.h), which it inflates once they are whole. DatagramPacket: one UDP datagram
// (marker, opcode, fields) that the server sends on its own. A packet owns its body buffer and is used by one
// thread at a time (its connection's worker, or whoever builds it).
#pragma once
#include <cstdint>

#include "i4min/file/buffer_file.h"

class i4_socket;

// Progress codes of receive and send.
enum : int { kPacketPending = 0, kPacketDone = 1, kPacketFailed = 2 };

// Where a receive takes its bytes from: as i4_socket::read (0: nothing now,
// I4_SOCKET_ERROR: failed or closed).
class ReceiveSource {
 public:
  virtual ~ReceiveSource() = default;
  virtual uint32_t read(void* out, uint32_t count) = 0;
};

class Packet {
 public:
  static constexpr uint8_t kMarker = 0xE3;
  static constexpr uint32_t kHeaderSize = 5;
  static constexpr uint32_t kGrowth = 1024;
  static constexpr uint32_t kTransferCap = 0x0FFFFFFF;
  // Largest body accepted from a peer; longer (or empty) frames fail the receive.
  static constexpr uint32_t kMaxBodyLength = 8u * 1024 * 1024;

  // For receiving: empty.
  Packet();
  // For sending a body of n bytes: the creator writes opcode and fields into body().
  explicit Packet(uint32_t n);
  // For sending a body already written: the packet takes over body (a malloc4 block of
  // capacity bytes, length of them written), its stream placed after them.
  Packet(uint8_t* body, uint32_t length, uint32_t capacity);
  virtual ~Packet();
  // Writes what is left of the frame; count receives the bytes moved by this call.
  virtual int send(i4_socket* socket, uint32_t& count);
  // Called by the connection once the whole frame has been written.
  virtual void sent() {}

  // Reads what is left of the frame; count receives the bytes moved by this call.
  // A bad marker, an empty body or one above kMaxBodyLength gives kPacketFailed
  // (badLength() then tells the last two apart from a closed peer). A compressed frame,
  // when taken, is inflated once whole and from then on is its plain twin, header
  // included; a damaged stream fails, and so does one that would inflate past
  // kMaxBodyLength (as a bad length).
  int receive(i4_socket* socket, uint32_t& count);
  int receive(ReceiveSource& source, uint32_t& count);
  // Whether receive takes compressed frames (kept across reset; off at first).
  void setAcceptCompressed(bool accept) { acceptCompressed_ = accept; }
  // Bytes a second the frames of one connection may inflate to, beside the frame limit
  // for each (kept across reset): a peer sending small frames that inflate to the
  // limit, one after the other, is stopped at this budget. Full at first.
  static constexpr uint64_t kInflateBytesPerSecond = 32 * 1024 * 1024;
  void setInflateBudget(uint64_t bytesPerSecond) {
    inflateRate_ = bytesPerSecond;
    inflateLeft_ = static_cast<double>(bytesPerSecond);
  }
  // True when the frame received last came compressed (until reset).
  bool receivedCompressed() const;
  // For sending: replaces a body above FrameCodec::kSmallBody by its compressed form
  // (marker 0xD4) when that is smaller; true when it did. Before the first send only.
  bool compress();
  // The body length becomes the body stream's write position (for a datagram: the
  // length written, marker included).
  void finish();
  // A new packet for sending with a copy of this body.
  Packet* clone() const;
  // Frees the body and zeroes every count, ready to receive the next frame.
  void reset();

  // The body stream: written by the creator, read by the handler after a receive.
  i4_buffer_file& body() { return body_; }
  uint32_t bodyLength() const { return bodyLength_; }
  uint32_t bodyDone() const { return bodyDone_; }
  uint32_t headerDone() const { return headerDone_; }
  const uint8_t* header() const { return header_; }
  // True after a receive failed because of the declared body length.
  bool badLength() const { return badLength_; }
  // The declared length of the frame being received (valid once the header is in); for
  // a compressed frame refused for its size, kMaxBodyLength + 1.
  uint32_t declaredLength() const { return declaredLength_; }
  // Bytes a send queue counted for this packet when it was queued (its owner's use).
  uint64_t queuedBytes() const { return queuedBytes_; }
  void setQueuedBytes(uint64_t bytes) { queuedBytes_ = bytes; }

  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;

 protected:
  void setLengthField(uint32_t n);
  uint8_t* bodyBytes() const { return body_.buffer(); }

  uint8_t header_[kHeaderSize] = {};
  uint32_t headerDone_ = 0;
  uint32_t bodyLength_ = 0;
  uint32_t bodyDone_ = 0;
  i4_buffer_file body_;  // its buffer is owned by the packet (malloc4)
  uint64_t queuedBytes_ = 0;

 private:
  // Inflates the whole compressed body in place; false when it cannot be used.
  bool inflateBody();

  uint32_t declaredLength_ = 0;
  bool badLength_ = false;
  bool acceptCompressed_ = false;
  bool inflated_ = false;
  uint64_t inflateRate_ = kInflateBytesPerSecond;
  double inflateLeft_ = static_cast<double>(kInflateBytesPerSecond);
  uint64_t inflateSinceMs_ = 0;  // when inflateLeft_ was worked out (0: never)
};

class DatagramPacket : public Packet {
 public:
  // n bytes of opcode and fields follow the marker, which is already in place.
  explicit DatagramPacket(uint32_t n);
  // Writes the whole datagram in one write: kPacketDone when all was taken, else
  // kPacketFailed.
  int send(i4_socket* socket, uint32_t& count) override;
  // Sends the datagram straight to ip (lowest byte first number) and UDP port on a
  // short-lived UDP socket; the result of the send, or -1 when no socket could be made.
  int sendTo(uint32_t ip, uint16_t port);
  // As sendTo, leaving from the local address fromIp when it is one of this host's
  // (otherwise, or with 0, from the address the route picks).
  int sendFrom(uint32_t fromIp, uint32_t ip, uint16_t port);
  // The whole datagram, marker included.
  const uint8_t* bytes() const { return bodyBytes(); }
};
