// FrameSocket: one blocking TCP connection to the server that sends and receives the
// length-prefixed frames (0xE3, u32 body length, body whose first byte is the opcode),
// with a timeout on every wait. Bytes that arrive beyond a frame are kept for the
// next receive, so a timeout never loses part of a message. A frame with a wrong
// marker, an empty body or a body above kMaxFrameBody closes the connection. With
// compression taken, compressed frames (marker 0xD4, the fields a zlib stream) are
// inflated as they come, and with it sent, bodies above 1 KiB go compressed when that
// is smaller. Owned and used by one thread.
#pragma once
#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

// One message: the opcode and the fields after it.
struct Frame {
  uint8_t opcode = 0;
  std::vector<uint8_t> body;
};

enum class ReceiveStatus { kMessage, kTimeout, kClosed, kError };

// Resolves host (dotted or a name, IPv4 only) with port into out; false with a reason.
bool resolveIpv4(const std::string& host, uint16_t port, sockaddr_in& out, std::string& error);

class FrameSocket {
 public:
  static constexpr uint32_t kMarker = 0xE3;
  // The largest body accepted from the server (a full search page is far smaller).
  static constexpr uint32_t kMaxFrameBody = 16u << 20;

  FrameSocket() = default;
  ~FrameSocket();

  bool connect(const std::string& host, uint16_t port, int timeoutMs);
  // Whether compressed frames are taken, and whether large frames are sent compressed
  // (both off after connect).
  void takeCompressed(bool on) { takeCompressed_ = on; }
  void sendCompressed(bool on) { sendCompressed_ = on; }
  bool sendsCompressed() const { return sendCompressed_; }
  // Bytes that crossed the connection (headers included), and frames that came
  // compressed, since connect.
  uint64_t bytesIn() const { return bytesIn_; }
  uint64_t bytesOut() const { return bytesOut_; }
  uint64_t compressedFramesIn() const { return compressedIn_; }
  bool isOpen() const { return fd_ >= 0; }
  void close();

  // Sends one frame whose body is opcode then fields; false (and closed) on failure.
  bool sendFrame(uint8_t opcode, const std::vector<uint8_t>& fields, int timeoutMs);
  // Waits up to timeoutMs (0: only what is already there) for the next whole frame.
  ReceiveStatus receive(Frame& out, int timeoutMs);

  int fd() const { return fd_; }
  // The local address of the connected socket (for a listener beside it).
  bool localAddress(sockaddr_in& out) const;
  const std::string& lastError() const { return error_; }

  FrameSocket(const FrameSocket&) = delete;
  FrameSocket& operator=(const FrameSocket&) = delete;

 private:
  // Moves one whole frame out of inbox_; false when none is complete. Sets error_ and
  // closes on a bad header.
  bool takeFrame(Frame& out, bool& bad);
  bool fail(const std::string& reason);

  int fd_ = -1;
  bool takeCompressed_ = false;
  bool sendCompressed_ = false;
  uint64_t bytesIn_ = 0;
  uint64_t bytesOut_ = 0;
  uint64_t compressedIn_ = 0;
  std::vector<uint8_t> inbox_;
  std::string error_;
};
