// TestClient: a small blocking client of the client protocol for tests, over a
// loopback TCP connection: frames out and in (every read has a deadline), and
// builders and readers of the common message bodies made with the record classes.
// One thread per client.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class Meta;
class SearchNode;

// One frame from the server: its opcode and the bytes after it.
struct ClientFrame {
  uint8_t opcode = 0;
  std::string body;         // as inflated, when the frame came compressed
  bool compressed = false;  // the frame's marker was 0xD4
  size_t wireBytes = 0;     // the frame's size on the wire, header included
};

// What a login record carries.
struct LoginInfo {
  uint8_t hashByte = 0x11;  // the user hash is 16 times this byte
  uint16_t port = 0;        // the port announced for call-backs
  int32_t version = 60;     // no Version tag when negative
  std::string name = "tester";
  int32_t capabilities = -1;  // the capability tag (name 0x20); none when negative
};

class TestClient {
 public:
  TestClient() = default;
  ~TestClient();

  // Connects to 127.0.0.1:port from localAddress (a loopback address, so that several
  // clients can come from different addresses), retrying until timeoutMs passed.
  bool connect(uint16_t port, int timeoutMs = 5000, const char* localAddress = "127.0.0.1");
  void close();
  int fd() const { return fd_; }

  bool send(uint8_t opcode, const std::string& body = std::string());
  // A compressed frame: marker 0xD4, the length of opcode and stream, the opcode, then
  // stream as given (so a test may send a damaged one).
  bool sendCompressed(uint8_t opcode, const std::string& stream);
  bool sendRaw(const std::string& bytes);
  // As sendRaw, but gives up (false) when the bytes are not all taken within timeoutMs,
  // for a server that may stop reading.
  bool sendRawWithin(const std::string& bytes, int timeoutMs);
  // The next frame (a compressed one inflated with zlib); none on timeout, a closed
  // connection, a bad header or a compressed body zlib cannot read.
  std::optional<ClientFrame> read(int timeoutMs = 5000);
  // Frames until one with opcode arrives (the others are dropped); none on timeout.
  std::optional<ClientFrame> readUntil(uint8_t opcode, int timeoutMs = 5000);
  // Every frame that arrives until nothing came for quietMs (at most timeoutMs).
  std::vector<ClientFrame> drain(int quietMs = 300, int timeoutMs = 5000);
  // True when the server closed the connection within timeoutMs (frames before the
  // close are discarded).
  bool waitClosed(int timeoutMs = 5000);

  // Sends the login and waits for the ID message; the ID, or 0 when none came.
  uint32_t login(const LoginInfo& info = LoginInfo(), int timeoutMs = 15000);

 private:
  bool fill(size_t count, int timeoutMs);
  int fd_ = -1;
  std::string pending_;  // bytes read but not yet framed
};

// A listening TCP socket on a loopback address: the port a client announces so that
// the server's reachability test succeeds (connections are never accepted). A hanging
// listener has its queue of waiting peers filled at once, so that a test connecting
// to it never completes (the kernel drops the connection attempts).
class TestListener {
 public:
  explicit TestListener(const char* address = "127.0.0.1", bool hanging = false);
  ~TestListener();
  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }

  TestListener(const TestListener&) = delete;
  TestListener& operator=(const TestListener&) = delete;

 private:
  int fd_ = -1;
  int filler_ = -1;  // the connection that fills a hanging listener's queue
  uint16_t port_ = 0;
};

// The 32-bit ID of a dotted address (first number in the lowest byte).
uint32_t addressId(const char* dotted);

// ---- body builders ----
std::string u8(uint8_t v);
std::string u16(uint16_t v);
std::string u32(uint32_t v);
std::string wireText(const std::string& text);
// A record's network form.
std::string recordBytes(Meta& record);
std::string loginBody(const LoginInfo& info);
// A file record: hash from n (first 4 bytes) and tail, name and size tags.
std::unique_ptr<Meta> fileRecord(uint32_t n, const std::string& name, int32_t size = 1000,
                                 uint8_t tail = 0x5A);
// The 16-byte hash fileRecord gives for n.
std::string fileHash(uint32_t n, uint8_t tail = 0x5A);
// A record list (count, records) of the given records.
std::string recordListBytes(const std::vector<Meta*>& records);
// A search expression's byte form; takes ownership of root.
std::string searchBytes(SearchNode* root);

// ---- body readers ----
uint32_t readU32(const std::string& bytes, size_t offset);
uint16_t readU16(const std::string& bytes, size_t offset);
// Reads a record list from bytes at offset (advanced past it); false when it does not
// parse.
bool readRecordList(const std::string& bytes, size_t& offset, std::vector<std::unique_ptr<Meta>>& out);
bool readRecord(const std::string& bytes, size_t& offset, std::unique_ptr<Meta>& out);
// The Name tag of a record, or "".
std::string recordName(Meta& record);

// A search results message (0x33): its records and the more-results flag.
struct ResultsPage {
  std::vector<std::unique_ptr<Meta>> records;
  int more = -1;
  bool ok = false;
};
ResultsPage readResults(const ClientFrame& frame);
