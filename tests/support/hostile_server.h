// HostileServer: the real server started with short deadlines and small limits, and a
// well-behaved witness client (high ID, one published file) connected before any
// hostile peer. After each case a test checks that the witness is still served (its
// sources request answered with itself as the source), that the server's resident size
// stayed within a budget over its level with the witness alone, and reads the
// server's open descriptors. Readings come from /proc/<pid>. One test thread.
#pragma once
#include <cstdint>
#include <string>

#include "support/server_process.h"
#include "support/test_client.h"

// The limits the hostile suite runs with (short, so that the cases stay fast).
struct HostileLimits {
  static constexpr int kLoginTimeout = 2;
  static constexpr int kFrameTimeout = 2;
  static constexpr int kPerAddress = 4;
  static constexpr int kSendQueue = 256 * 1024;
  static constexpr int kTags = 8;
  static constexpr int kTagBytes = 512;
  static constexpr int kFiles = 100;
  static constexpr int kUdpBudget = 4096;
  // The longest a deadline takes to be looked at (the maintenance cycle) plus slack.
  static constexpr int kDeadlineMs = 12000;
};

class HostileServer {
 public:
  // extraSettings are added after the limits (a key given again keeps the first value,
  // so they add keys rather than change the limits); the console is off unless they
  // turn it on.
#ifdef OMBRIX_BINARY
  explicit HostileServer(const std::string& extraSettings = "")
      : HostileServer(OMBRIX_BINARY, extraSettings) {}
#endif
  HostileServer(const std::string& binary, const std::string& extraSettings);

  // Starts the server and connects, logs in and publishes the witness; false on failure.
  bool start();
  ServerProcess& process() { return server_; }
  uint16_t port() const { return static_cast<uint16_t>(server_.port()); }

  // The witness's sources request for its own file is answered and names it.
  bool witnessServed();
  // The server's resident size in bytes (/proc/<pid>/statm), 0 when unreadable.
  uint64_t residentBytes() const;
  // Entries of /proc/<pid>/fd, -1 when unreadable.
  int openDescriptors() const;
  // The resident size once the witness was in: the level the budgets are counted from.
  uint64_t baseline() const { return baseline_; }
  // True while the resident size is at most the baseline plus budget bytes (sanitizer
  // builds, whose allocators keep freed memory in quarantine, get four times as much).
  bool withinBudget(uint64_t budget) const;
  // Waits until the server's open descriptors are at most count.
  bool waitDescriptorsAtMost(int count, int timeoutMs = HostileLimits::kDeadlineMs) const;

  // The UDP status answer's client and file counts (asked from 127.0.0.1).
  bool status(uint32_t& clients, uint32_t& files);
  // Waits until the server counts this many clients.
  bool waitClients(uint32_t clients, int timeoutMs = HostileLimits::kDeadlineMs);

  TestClient& witness() { return witness_; }
  uint32_t witnessId() const { return witnessId_; }

 private:
  ServerProcess server_;
  TestListener listener_;
  TestClient witness_;
  uint32_t witnessId_ = 0;
  uint64_t baseline_ = 0;
};

// A frame: marker, length, opcode, body.
std::string hostileFrame(uint8_t opcode, const std::string& body);
// A file record's network form with exactly these tags (each tag's byte form).
std::string rawRecord(uint32_t n, const std::string& tagBytes, uint32_t tagCount);
// Tag byte forms: a string tag and an integer tag named by a well-known tag byte or a text.
std::string rawStringTag(const std::string& name, const std::string& value);
std::string rawIntTag(const std::string& name, uint32_t value);
// Closes a descriptor with a reset (SO_LINGER 0) instead of an orderly close.
void resetClose(int fd);
