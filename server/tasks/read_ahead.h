// ReadAhead: where a connection's frames are read from during one doTask. A small read
// of a frame (its header, a short body) takes one recv of up to a scratch buffer's worth,
// so a request that came in one segment costs one system call, and the bytes behind it
// are served from memory; a large body is read straight into its buffer. Once a recv
// came back short the socket had nothing more, and the next read answers "nothing now"
// without asking the kernel again. What is left unread when the doTask ends (a frame
// limit, a connection held) is kept by its owner (spill) and served first next time.
// One thread: the connection's worker; the scratch is that thread's own.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "server/tasks/packet.h"

class i4_socket;

class ReadAhead : public ReceiveSource {
 public:
  static constexpr uint32_t kScratchBytes = 16 * 1024;

  // Reads socket; spill holds bytes read ahead by an earlier doTask (taken over here).
  ReadAhead(i4_socket* socket, std::unique_ptr<std::string>& spill);
  // Up to count bytes; 0 when there is nothing now, I4_SOCKET_ERROR when the socket
  // failed or the peer closed.
  uint32_t read(void* out, uint32_t count) override;
  // Bytes read from the kernel but not taken yet.
  uint32_t held() const { return end_ - begin_; }
  // Keeps what is held for the next doTask (in spill); true when there was some.
  bool keepHeld();

  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

 private:
  i4_socket* socket_;
  std::unique_ptr<std::string>& spill_;
  const uint8_t* data_ = nullptr;  // the scratch or the spill
  uint32_t begin_ = 0;
  uint32_t end_ = 0;
  bool drained_ = false;                 // the last recv came back short
  std::unique_ptr<std::string> served_;  // the spill being served
};
