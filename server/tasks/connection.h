// Connection: the base of everything the socketpool watches. A connection owns its
// socket, the frame it is receiving and its send queue (and the packets in it).
// isReady runs on the pool thread, doTask on one worker at a time with the
// connection's lock held throughout (the worker holds it around the call); any thread
// may queue a packet with queuePacket. A connection leaves the pool only by being
// destroyed (onRemoved, on the pool thread, once that lock is free).
#pragma once
#include <atomic>
#include <cstdint>
#include "i4min/string/string.h"
#include "i4min/thread/critical_section.h"
#include "server/records/ptr_list.h"
#include "server/tasks/packet.h"

class i4_file;
class i4_socket;
class socketpool;

// What the pool's ready list holds: something a worker runs.
class PoolTask {
 public:
  virtual void doTask(socketpool* pool) = 0;

 protected:
  ~PoolTask() = default;
};

class Connection : public PoolTask {
 public:
  // Takes ownership of socket (may be null).
  Connection(i4_socket* socket, socketpool* pool);

  // Virtual operations in their fixed order.
  // One unit of work: writes at most one queued frame, reads frame bytes and hands a
  // complete frame to handleMessage.
  void doTask(socketpool* pool) override;
  // Handles one frame; false asks for the connection to be dropped.
  virtual bool handleMessage(uint8_t opcode, i4_file& body);
  // A new connection of the same kind over socket; the base makes none.
  virtual Connection* createLike(i4_socket* socket, socketpool* pool);
  virtual ~Connection();
  // Pool thread: the member left the active list. Waits for a running doTask to let
  // go of the lock, takes the socket out of the set and destroys the connection.
  virtual void onRemoved();
  virtual bool canAccept();
  virtual bool create();
  virtual void reserved();
  // Destroys the connection.
  virtual void destroy();
  // Pool thread: may this member run now? Marks it busy when it answers true.
  virtual bool isReady();
  // Pool thread: the member joined the active list; enters its socket in the set.
  virtual void onRegistered();
  virtual const i4_string& idText();

  // Appends a packet for sending; the connection owns it from here. Any thread. A
  // connection whose waiting answers would pass the maxSendQueue setting is dropped
  // instead (its peer does not read them), and the packet is destroyed.
  void queuePacket(Packet* packet);
  // Frames queued from now on go compressed when that makes them smaller (the peer
  // said at login that it reads them). Any thread.
  void setCompressFrames(bool on) { compressFrames_.store(on); }
  // Bytes of the frames waiting in the send queue.
  uint64_t queuedBytes() const { return queuedBytes_.load(); }
  // Writes the dotted peer address into out; out is unchanged without a socket.
  void peerAddressText(i4_string& out);
  // Has the connection dropped at the next pool pass (any thread; only goes true).
  void setClosing() { closing_.store(true); }
  bool closing() const { return closing_.load(); }
  bool busy() const { return busy_.load(); }

  i4_socket* socket() const { return socket_; }
  socketpool* pool() const { return socketPool_; }
  i4_critical_section& lock() { return lock_; }
  LockedPtrList& sendQueue() { return sendQueue_; }
  uint32_t id() const { return id_; }
  int32_t port() const { return port_; }
  uint32_t bytesSent() const { return bytesSent_.load(); }
  uint32_t bytesReceived() const { return bytesReceived_.load(); }

  // Milliseconds of a steady clock (the one the timeouts below are read against).
  static uint64_t nowMs();
  // When the connection was made, and when its last byte came in.
  uint64_t madeAtMs() const { return madeAtMs_; }
  uint64_t lastByteMs() const { return lastByteMs_.load(); }
  // True while a frame has begun to come in and is not whole yet. Any thread.
  bool frameStarted() const { return frameStarted_.load(); }

  // The pool's guard against destroying a member twice: true for the first caller.
  bool markRemovalRequested() { return !removalRequested_.exchange(true); }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

 protected:
  // Asks the pool to remove this connection (prints "ERROR: socketPool NULL\n"
  // when it has none).
  void requestRemoval();
  // Lock held: deletes every packet still queued.
  void discardQueue();
  // A packet leaves the send queue (sent or failed): its bytes are no longer waiting.
  void dequeued(Packet* packet);
  // Pool thread: the conditions of mask that the last wait of the pool's set reported
  // for the socket (0 without a socket or set), also kept as lastPoll_.
  uint32_t pollSocket(uint32_t mask);

  i4_critical_section lock_;
  std::atomic<bool> closing_{false};
  std::atomic<uint32_t> lastPoll_{0};  // 1 readable, 2 writable, 4 exceptional
  i4_socket* socket_;                  // owned
  socketpool* socketPool_;
  Packet inPacket_;
  LockedPtrList sendQueue_;  // of Packet*, owned
  std::atomic<bool> busy_{false};
  uint32_t id_ = 0;
  int32_t port_ = 0;
  i4_string idText_;
  std::atomic<uint32_t> bytesSent_{0};
  std::atomic<uint32_t> bytesReceived_{0};
  std::atomic<uint64_t> queuedBytes_{0};  // frames in sendQueue_, header and body
  const uint64_t madeAtMs_ = nowMs();
  std::atomic<uint64_t> lastByteMs_{madeAtMs_};
  std::atomic<bool> frameStarted_{false};
  std::atomic<bool> compressFrames_{false};

 private:
  std::atomic<bool> removalRequested_{false};
};
