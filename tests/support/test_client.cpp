/*
 * Speaks the framed client protocol over loopback TCP and builds and parses message bodies with
 * the server's own record classes. Received bytes collect in pending_: fill() tops it up, read()
 * cuts one whole frame off its front, and readUntil(), drain() and login() build on read().
 * Sending goes through sendRaw(), apart from sendRawWithin() with its own time limit. Timeouts
 * become a deadline at the start, so retries do not extend them.
 */
#include "support/test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "i4min/file/buffer_file.h"
#include "i4min/memory/malloc4.h"
#include "server/records/file_list.h"
#include "server/records/meta.h"
#include "server/records/meta_tag.h"
#include "server/search/search.h"
#include "server/search/search_node.h"
#include "support/zlib_bytes.h"

namespace {

using Clock = std::chrono::steady_clock;

// Clamped to 0 because poll() takes a negative timeout as a wait without end; with 0 it still
// reports data that has already arrived.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Serialises through a growing memory stream.
template <typename Writer>
std::string streamBytes(Writer write) {
  i4_buffer_file out(nullptr, 0, 1024);
  write(out);
  std::string bytes(reinterpret_cast<const char*>(out.buffer()), out.tell());
  free4(out.buffer());
  return bytes;
}

}  // namespace

TestClient::~TestClient() { close(); }

bool TestClient::connect(uint16_t port, int timeoutMs, const char* localAddress) {
  close();
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A socket whose connect failed is closed and a new one made for the next attempt. The time is
  // checked last, so a timeout of 0 still gives one attempt.
  do {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = addressId(localAddress);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      return false;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fd_ = fd;
      return true;
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (Clock::now() < deadline);
  return false;
}

void TestClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  pending_.clear();
}

bool TestClient::sendRaw(const std::string& bytes) {
  size_t done = 0;
  while (fd_ >= 0 && done < bytes.size()) {
    // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return instead of a SIGPIPE that could end the test program.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return fd_ >= 0;
}

bool TestClient::sendRawWithin(const std::string& bytes, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t done = 0;
  while (fd_ >= 0 && done < bytes.size()) {
    // With MSG_DONTWAIT a full send buffer returns EAGAIN, where sendRaw() would block, and the
    // waiting is done in poll(). Bytes already taken stay sent after a timeout, so the stream may
    // end inside a frame.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd entry{fd_, POLLOUT, 0};
      ::poll(&entry, 1, static_cast<int>(left.count()));
      continue;
    }
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return fd_ >= 0;
}

bool TestClient::send(uint8_t opcode, const std::string& body) {
  // The length counts the opcode and the body, not the marker or itself: opcode 0x01 with a 3-byte
  // body gives E3 04 00 00 00 01 and the body, 9 bytes in all.
  std::string frame = u8(0xE3) + u32(static_cast<uint32_t>(body.size() + 1)) + u8(opcode) + body;
  return sendRaw(frame);
}

bool TestClient::sendCompressed(uint8_t opcode, const std::string& stream) {
  return sendRaw(u8(0xD4) + u32(static_cast<uint32_t>(stream.size() + 1)) + u8(opcode) + stream);
}

// Makes pending_ hold at least count bytes; it may hold more, the start of later frames. Bytes
// received before a timeout stay there, so a later call goes on where this one stopped.
bool TestClient::fill(size_t count, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  char buffer[65536];
  while (pending_.size() < count) {
    if (fd_ < 0) return false;
    pollfd entry{fd_, POLLIN, 0};
    int ready = ::poll(&entry, 1, remainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

std::optional<ClientFrame> TestClient::read(int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // Nothing is taken from pending_ until the whole frame is there, so a timeout in the middle
  // leaves the frame for the next read().
  if (!fill(5, timeoutMs)) return std::nullopt;
  const uint8_t marker = static_cast<uint8_t>(pending_[0]);
  if (marker != 0xE3 && marker != 0xD4) return std::nullopt;
  const uint32_t length = readU32(pending_, 1);
  // Length 0 would leave no opcode and make length - 1 wrap below.
  if (length == 0 || !fill(5 + static_cast<size_t>(length), remainingMs(deadline))) return std::nullopt;
  ClientFrame frame;
  frame.opcode = static_cast<uint8_t>(pending_[5]);
  frame.body = pending_.substr(6, length - 1);
  frame.compressed = marker == 0xD4;
  frame.wireBytes = 5 + static_cast<size_t>(length);
  // Removed before inflating, so a damaged compressed body costs that one frame and the next
  // read() starts at the following header.
  pending_.erase(0, 5 + static_cast<size_t>(length));
  if (frame.compressed) {
    std::optional<std::string> plain = zlibUnpack(frame.body);
    if (!plain) return std::nullopt;
    frame.body = *plain;
  }
  return frame;
}

std::optional<ClientFrame> TestClient::readUntil(uint8_t opcode, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    std::optional<ClientFrame> frame = read(remainingMs(deadline));
    if (!frame || frame->opcode == opcode) return frame;
  }
}

std::vector<ClientFrame> TestClient::drain(int quietMs, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::vector<ClientFrame> frames;
  for (;;) {
    int wait = remainingMs(deadline);
    // The quiet time starts again after each frame but is cut at the deadline: with quietMs 300
    // and 120 ms left, the wait is 120 ms.
    if (wait > quietMs) wait = quietMs;
    std::optional<ClientFrame> frame = read(wait);
    if (!frame) return frames;
    frames.push_back(std::move(*frame));
  }
}

// Reads the socket directly and leaves pending_ alone. An error such as a reset counts as closed
// just like an orderly end, and so does a client with no connection; fd_ stays open until close().
bool TestClient::waitClosed(int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  char buffer[4096];
  while (fd_ >= 0) {
    pollfd entry{fd_, POLLIN, 0};
    int ready = ::poll(&entry, 1, remainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
  }
  return true;
}

uint32_t TestClient::login(const LoginInfo& info, int timeoutMs) {
  if (!send(0x01, loginBody(info))) return 0;
  std::optional<ClientFrame> id = readUntil(0x40, timeoutMs);
  return id && id->body.size() >= 4 ? readU32(id->body, 0) : 0;
}

TestListener::TestListener(const char* address, bool hanging) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = addressId(address);
  socklen_t length = sizeof at;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, hanging ? 0 : 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
  port_ = ntohs(at.sin_port);
  if (hanging) {
    // One established peer fills a queue of length 0; later attempts are dropped.
    filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (filler_ < 0 || ::connect(filler_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      ::close(fd_);
      // ok() turns false when the queue could not be filled, since the listener would then not
      // hang.
      fd_ = -1;
    }
  }
}

TestListener::~TestListener() {
  if (filler_ >= 0) ::close(filler_);
  if (fd_ >= 0) ::close(fd_);
}

uint32_t addressId(const char* dotted) {
  in_addr address{};
  return ::inet_pton(AF_INET, dotted ? dotted : "127.0.0.1", &address) == 1 ? address.s_addr : 0;
}

// ---- builders ----

std::string u8(uint8_t v) { return std::string(1, static_cast<char>(v)); }
std::string u16(uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string u32(uint32_t v) {
  return u16(static_cast<uint16_t>(v & 0xFFFF)) + u16(static_cast<uint16_t>(v >> 16));
}
std::string wireText(const std::string& text) { return u16(static_cast<uint16_t>(text.size())) + text; }

std::string recordBytes(Meta& record) {
  return streamBytes([&](i4_file& out) { record.toNetwork(out); });
}

std::string loginBody(const LoginInfo& info) {
  fillTagTable();
  Meta record;
  uint8_t hash[16];
  std::memset(hash, info.hashByte, sizeof hash);
  record.setHash(hash);
  record.setPort(info.port);
  record.setName(info.name.c_str());
  if (info.version >= 0) record.setTagById(kTagVersion, &info.version);
  if (info.capabilities >= 0) record.setTag("\x20", &info.capabilities, kTagKindInt);
  return recordBytes(record);
}

// Four bytes of n, 11 of filler and the tail make 16: n = 1 with the default tail gives 01 00 00
// 00, eleven times 33, then 5A.
std::string fileHash(uint32_t n, uint8_t tail) {
  std::string hash = u32(n);
  hash.append(11, static_cast<char>(0x33));
  hash.push_back(static_cast<char>(tail));
  return hash;
}

std::unique_ptr<Meta> fileRecord(uint32_t n, const std::string& name, int32_t size, uint8_t tail) {
  fillTagTable();
  auto record = std::make_unique<Meta>();
  std::string hash = fileHash(n, tail);
  record->setHash(reinterpret_cast<const uint8_t*>(hash.data()));
  record->setName(name.c_str());
  record->setTagById(kTagSize, &size);
  return record;
}

std::string recordListBytes(const std::vector<Meta*>& records) {
  std::string bytes = u32(static_cast<uint32_t>(records.size()));
  for (Meta* record : records) bytes += recordBytes(*record);
  return bytes;
}

std::string searchBytes(SearchNode* root) {
  Search search;
  search.setRoot(root);
  return streamBytes([&](i4_file& out) { search.toBytes(out); });
}

// ---- readers ----

uint32_t readU32(const std::string& bytes, size_t offset) {
  uint32_t v = 0;
  // Goes from the highest byte down. The cast to uint8_t stops bytes from 0x80 up being
  // sign-extended, and at() throws when the four bytes are not all there.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes.at(offset + static_cast<size_t>(i)));
  return v;
}

uint16_t readU16(const std::string& bytes, size_t offset) {
  return static_cast<uint16_t>(static_cast<uint8_t>(bytes.at(offset)) |
                               static_cast<uint8_t>(bytes.at(offset + 1)) << 8);
}

// Parses a copy of the remaining bytes and moves offset by what the record consumed, on success
// only. After a failed parse, out holds a record that may be partly filled.
bool readRecord(const std::string& bytes, size_t& offset, std::unique_ptr<Meta>& out) {
  if (offset > bytes.size()) return false;
  std::string copy = bytes.substr(offset);
  i4_buffer_file in(copy.data(), static_cast<uint32_t>(copy.size()), 0);
  out = std::make_unique<Meta>();
  if (!out->fromNetwork(in)) return false;
  offset += in.tell();
  return true;
}

// A failure part way leaves offset past the records already read, and those stay in out.
bool readRecordList(const std::string& bytes, size_t& offset, std::vector<std::unique_ptr<Meta>>& out) {
  if (offset + 4 > bytes.size()) return false;
  const uint32_t count = readU32(bytes, offset);
  offset += 4;
  for (uint32_t i = 0; i < count; ++i) {
    std::unique_ptr<Meta> record;
    if (!readRecord(bytes, offset, record)) return false;
    out.push_back(std::move(record));
  }
  return true;
}

std::string recordName(Meta& record) {
  const char* name = static_cast<const char*>(record.getTagValue(tagIdText(kTagName)));
  return name ? name : "";
}

ResultsPage readResults(const ClientFrame& frame) {
  ResultsPage page;
  size_t offset = 0;
  if (frame.opcode != 0x33 || !readRecordList(frame.body, offset, page.records)) return page;
  // Exactly one byte, the flag, must follow the list: a 40-byte list needs a 41-byte body.
  // Otherwise ok stays false and more stays -1, though records may already be filled.
  if (offset + 1 != frame.body.size()) return page;
  page.more = static_cast<uint8_t>(frame.body[offset]);
  page.ok = true;
  return page;
}
