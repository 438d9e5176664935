#include "tools/client/frame_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "i4min/memory/malloc4.h"
#include "server/core/frame_codec.h"

namespace {

using Clock = std::chrono::steady_clock;

// Cut to whole milliseconds: 0.6 ms left gives 0, so poll only looks and returns. The floor at 0
// matters because poll takes a negative timeout as no limit.
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// poll on one descriptor, retrying on EINTR until the deadline; gives poll's result.
int waitFor(int fd, short events, Clock::time_point deadline, short& revents) {
  // The time left is worked out again on each pass, so repeated signals cannot stretch the wait.
  for (;;) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, msLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    revents = p.revents;
    return r;
  }
}

}  // namespace

bool resolveIpv4(const std::string& host, uint16_t port, sockaddr_in& out, std::string& error) {
  std::memset(&out, 0, sizeof out);
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  int r = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (r != 0 || found == nullptr) {
    error = "cannot resolve " + host + ": " + (r != 0 ? gai_strerror(r) : "no address");
    return false;
  }
  // Only the address is copied, so the port set above stays. The AF_INET hint is what makes this
  // cast valid. The first address found is the one used.
  out.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
  ::freeaddrinfo(found);
  return true;
}

FrameSocket::~FrameSocket() { close(); }

// Drops the buffered bytes and both switches, so nothing of this connection reaches the next one.
// error_ and the byte counts are kept for the caller to read, and a second call finds fd_ at -1
// and closes nothing.
void FrameSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  inbox_.clear();
  takeCompressed_ = false;
  sendCompressed_ = false;
}

bool FrameSocket::fail(const std::string& reason) {
  error_ = reason;
  close();
  return false;
}

bool FrameSocket::connect(const std::string& host, uint16_t port, int timeoutMs) {
  close();
  sockaddr_in address;
  if (!resolveIpv4(host, port, address, error_)) return false;
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return fail(std::string("socket: ") + std::strerror(errno));
  // Connect without blocking so the wait can time out, then go back to blocking.
  int flags = ::fcntl(fd_, F_GETFL);
  ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) return fail(std::string("connect: ") + std::strerror(errno));
    short revents = 0;
    int r = waitFor(fd_, POLLOUT, deadline, revents);
    if (r == 0) return fail("connect: timed out");
    // poll also reports a refused connection as ready, so only SO_ERROR tells whether the connect
    // worked.
    int soError = 0;
    socklen_t length = sizeof soError;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soError, &length);
    if (r < 0 || soError != 0)
      return fail(std::string("connect: ") + std::strerror(soError ? soError : errno));
  }
  ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
  error_.clear();
  bytesIn_ = bytesOut_ = compressedIn_ = 0;
  return true;
}

bool FrameSocket::localAddress(sockaddr_in& out) const {
  socklen_t length = sizeof out;
  return fd_ >= 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&out), &length) == 0;
}

bool FrameSocket::sendFrame(uint8_t opcode, const std::vector<uint8_t>& fields, int timeoutMs) {
  if (fd_ < 0) return fail("not connected");
  // The length counts the opcode too: 10 bytes of fields give 11, and the whole frame is 16 bytes
  // with marker and length.
  uint32_t length = static_cast<uint32_t>(fields.size()) + 1;
  std::vector<uint8_t> frame;
  frame.reserve(6 + fields.size());
  frame.push_back(static_cast<uint8_t>(kMarker));
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<uint8_t>(length >> (8 * i)));
  frame.push_back(opcode);
  uint32_t packed = 0;
  if (sendCompressed_ && length > FrameCodec::kSmallBody) {
    // Room for a stream shorter than the fields: only a gain is sent.
    frame.resize(6 + fields.size() - 1);
    packed = FrameCodec::deflate(fields.data(), static_cast<uint32_t>(fields.size()), frame.data() + 6,
                                 static_cast<uint32_t>(fields.size() - 1));
  }
  if (packed > 0) {
    // The header was written for the plain frame, so marker and length are replaced; the opcode at
    // index 5 stays uncompressed.
    frame.resize(6 + packed);
    frame[0] = FrameCodec::kMarker;
    for (int i = 0; i < 4; ++i) frame[1 + i] = static_cast<uint8_t>((packed + 1) >> (8 * i));
  } else {
    frame.resize(6);
    frame.insert(frame.end(), fields.begin(), fields.end());
  }
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t done = 0;
  while (done < frame.size()) {
    short revents = 0;
    int r = waitFor(fd_, POLLOUT, deadline, revents);
    if (r == 0) return fail("send: timed out");
    if (r < 0) return fail(std::string("send: ") + std::strerror(errno));
    // The descriptor is in blocking mode, so MSG_DONTWAIT keeps a large frame from blocking past
    // the deadline. MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
    ssize_t n = ::send(fd_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return fail(std::string("send: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
    bytesOut_ += static_cast<uint64_t>(n);
  }
  return true;
}

// False has two meanings, told apart by bad: more bytes are needed, or the stream is broken and
// the connection was closed.
bool FrameSocket::takeFrame(Frame& out, bool& bad) {
  bad = false;
  if (inbox_.size() < 5) return false;
  const bool compressed = takeCompressed_ && inbox_[0] == FrameCodec::kMarker;
  if (inbox_[0] != kMarker && !compressed) {
    bad = true;
    return fail("bad frame marker from server");
  }
  uint32_t length =
      inbox_[1] | (inbox_[2] << 8) | (inbox_[3] << 16) | (static_cast<uint32_t>(inbox_[4]) << 24);
  if (length == 0 || length > kMaxFrameBody) {
    bad = true;
    return fail("bad frame length from server: " + std::to_string(length));
  }
  if (inbox_.size() < 5 + static_cast<size_t>(length)) return false;
  out.opcode = inbox_[5];
  if (compressed) {
    FrameCodec::Output plain;
    // The opcode is not part of the stream, so the inflated fields may take one byte less than
    // kMaxFrameBody.
    if (FrameCodec::inflate(inbox_.data() + 6, length - 1, 0, kMaxFrameBody - 1, plain) !=
        FrameCodec::Inflated::kDone) {
      bad = true;
      return fail("bad compressed frame from server");
    }
    out.body.assign(plain.buffer, plain.buffer + plain.length);
    free4(plain.buffer);
    ++compressedIn_;
  } else {
    out.body.assign(inbox_.begin() + 6, inbox_.begin() + 5 + length);
  }
  inbox_.erase(inbox_.begin(), inbox_.begin() + 5 + length);
  return true;
}

ReceiveStatus FrameSocket::receive(Frame& out, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
  for (;;) {
    bool bad = false;
    if (takeFrame(out, bad)) return ReceiveStatus::kMessage;
    if (bad) return ReceiveStatus::kError;
    if (fd_ < 0) {
      if (error_.empty()) error_ = "not connected";
      return ReceiveStatus::kClosed;
    }
    short revents = 0;
    int r = waitFor(fd_, POLLIN, deadline, revents);
    if (r == 0) return ReceiveStatus::kTimeout;
    if (r < 0) {
      fail(std::string("receive: ") + std::strerror(errno));
      return ReceiveStatus::kError;
    }
    uint8_t chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    // Whole frames were already handed out by takeFrame; only an unfinished one is dropped here.
    if (n == 0) {
      fail("connection closed by server");
      return ReceiveStatus::kClosed;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      // Read before fail(), because closing the descriptor may change errno.
      bool reset = errno == ECONNRESET;
      fail(std::string("receive: ") + std::strerror(errno));
      return reset ? ReceiveStatus::kClosed : ReceiveStatus::kError;
    }
    inbox_.insert(inbox_.end(), chunk, chunk + n);
    bytesIn_ += static_cast<uint64_t>(n);
  }
}
