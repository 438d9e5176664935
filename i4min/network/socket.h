// A TCP or UDP socket, which is also a byte stream. read/write give the count moved,
// 0 when nothing can move now, 0xFFFFFFFF when the peer closed or on error. The socket
// owns its handle. It carries no lock: whoever shares one guards it (a connection's
// socket lock does); its own operations take none.
#pragma once
#include <cstdint>

#include "i4min/file/file.h"

class i4_ip_address;
class i4_address;
class i4_socket_set;

constexpr uint32_t I4_SOCKET_ERROR = 0xFFFFFFFFu;
enum : uint32_t { I4_READABLE = 1, I4_WRITABLE = 2, I4_EXCEPTIONAL = 4 };

// Progress reports of a long wait; the first operation gives false to give up.
class i4_progress {
 public:
  virtual bool progress(float done) = 0;
  virtual ~i4_progress() = default;
};

class i4_socket : public i4_file {
 public:
  explicit i4_socket(int type);     // 1 TCP, otherwise UDP; sets creation_failed()
  i4_socket(int handle, int type);  // wraps an accepted handle
  ~i4_socket() override;

  uint32_t read(void* buffer, uint32_t count) override;
  uint32_t write(const void* buffer, uint32_t count) override;
  // Writes first then second in one system call (as write gives counts: 0 for "not
  // now", I4_SOCKET_ERROR for a closed peer); plain sockets only, a tunnel writes
  // through write().
  virtual uint32_t write_pair(const void* first, uint32_t first_count, const void* second,
                              uint32_t second_count);
  uint32_t seek(uint32_t) override { return 0; }
  uint32_t size() override { return 0; }
  uint32_t tell() override { return 0; }

  virtual bool accept(i4_socket*& out);
  // The recvfrom result (-1 on any error, including would-block). out, when given,
  // receives a new sender address once at least one byte arrived.
  virtual int read_from(void* buffer, uint32_t count, i4_ip_address** out);
  virtual int send_to(const void* buffer, uint32_t count, i4_address* address);
  // UDP on a socket bound to every address: has the kernel tell receive_datagram the
  // local address each datagram was sent to. False when it cannot.
  bool report_local_address();
  // As read_from; local, when given, receives the local address the datagram was sent
  // to (lowest byte the first number; 0 when not known, as before report_local_address).
  int receive_datagram(void* buffer, uint32_t count, i4_ip_address** out, uint32_t* local);
  // As send_to, leaving from the local address local when that is one of this host's
  // addresses; with local 0, or one the host does not have, as send_to.
  int send_datagram(const void* buffer, uint32_t count, i4_address* address, uint32_t local);
  virtual uint32_t wait(uint32_t mask, int timeout_ms, i4_progress* progress = nullptr);
  virtual void add_to_set(i4_socket_set* set, uint32_t mask);
  virtual void remove_from_set(i4_socket_set* set);
  virtual uint32_t ready_in_set(i4_socket_set* set, uint32_t mask);
  virtual bool close();
  // Ends both directions at once while the handle stays open (and cannot be reused by
  // another connection): the peer sees the end before the socket is closed.
  void shutdown_both();
  virtual int set_blocking(bool blocking);
  // Sends small writes at once (TCP_NODELAY): frames are written whole, so holding a
  // short one back for an acknowledgement only delays it. 0, or -1 when refused.
  int set_no_delay();
  // Asks the kernel for a receive buffer of bytes (it may give less: net.core.rmem_max);
  // gives the bytes it grants for data, 0 when unknown.
  uint32_t set_receive_buffer(uint32_t bytes);
  virtual i4_ip_address* local_address();
  virtual i4_ip_address* peer_address();  // null when unknown

  int handle() const { return handle_; }
  bool creation_failed() const { return creationFailed_; }
  bool is_closed() const { return closed_; }
  int type() const { return type_; }
  // Gives up the handle without closing it (a proxy tunnel takes it over).
  int release_handle();
  // One readiness test of the handle: the conditions of mask it shows within the
  // timeout (negative: no limit; 0: a test that does not block).
  uint32_t test_ready(uint32_t mask, int timeout_ms);

 protected:
  int handle_ = -1;
  bool closed_ = false;
  int type_ = 1;
  bool creationFailed_ = false;
};
