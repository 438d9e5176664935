// Connection: the base of everything the SocketPool watches. A connection owns its
// socket, the frame it is receiving and its send queue (and the packets in it).
// doTask runs on one worker at a time (the pool claims a member before a worker runs
// it); any thread may queue a packet with queuePacket, which writes it at once while
// the socket takes it. Its life and the pool's marks on it are its MemberState
// (member_state.h says how they move).
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "i4min/string/string.h"
#include "i4min/thread/critical_section.h"
#include "server/core/ptr_list.h"
#include "server/tasks/member_state.h"
#include "server/tasks/packet.h"

class i4_event_poll;
class i4_file;
class i4_socket;
class SocketPool;

// What the pool's ready list holds: something a worker runs.
class PoolTask {
 public:
  virtual void doTask(SocketPool* pool) = 0;

 protected:
  ~PoolTask() = default;
};

class Connection : public PoolTask {
 public:
  // Takes ownership of socket (may be null).
  Connection(i4_socket* socket, SocketPool* pool);

  // Most frames one doTask hands over before the connection lets others run.
  static constexpr int kFramesPerTask = 64;

  // One unit of work: writes what waits in the send queue while the socket takes it,
  // then reads frames and hands each complete one to handleMessage, in order.
  void doTask(SocketPool* pool) override;
  // Handles one frame; false asks for the connection to be dropped.
  virtual bool handleMessage(uint8_t opcode, i4_file& body);
  virtual ~Connection();
  // The worker of the last doTask: the member left the pool. Takes its socket off the
  // pool's watch and out of the services (retire); the pool destroys it afterwards.
  virtual void onRemoved();
  // Destroys the connection.
  virtual void destroy();
  // May this member be queued now? Claims it when it answers true (a claimed member is
  // never queued again before its doTask ended).
  bool isReady() { return state_.claim(); }
  // The member joined the pool; its socket is watched from here on.
  virtual void onRegistered();
  virtual const i4_string& idText();
  // What the socket is watched for now: readable unless frames are held, writable
  // while frames wait to be sent.
  virtual uint32_t interests();
  // Leaves the services the connection is known to (table, rooms, index), once; the
  // destructor does it for a connection that never left the pool that way.
  virtual void retire() {}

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
  // Has the connection dropped by a worker soon (any thread; only goes true).
  void setClosing();
  bool closing() const { return state_.closing(); }
  // The pool's marks (see MemberState): claimed (queued or running), in the pool.
  bool busy() const { return state_.claimed(); }
  bool inPool() const { return state_.phase() == MemberState::kInPool; }
  void leavePool() { state_.leave(); }
  void clearBusy() { state_.release(); }
  void markKickPending() { state_.keepKick(); }
  bool takeKickPending() { return state_.takeKick(); }
  // What the socket showed when the pool queued the member (0 for a timer or a kick).
  void setLastConditions(uint32_t conditions) { lastPoll_.store(conditions); }
  // The pool's loop it belongs to (set once, when it is added).
  uint32_t poolLoop() const { return poolLoop_; }
  void setPoolLoop(uint32_t loop) { poolLoop_ = loop; }
  // Enters the socket in poll for interests() (first) or watches it again; never once
  // the socket left the watch.
  // lasting: the loop's watch keeps the registration (see i4_event_poll), so it is
  // changed only when the mask is.
  void watchSocket(i4_event_poll& poll, uint64_t key, bool first, bool lasting = false);

  i4_socket* socket() const { return socket_; }
  SocketPool* pool() const { return socketPool_; }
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
  // When the frame coming in began, and how many of its bytes came so far.
  uint64_t frameBeganMs() const { return frameBeganMs_.load(); }
  uint32_t frameBytesSoFar() const { return frameBytes_.load(); }

  // The pool's guard against taking a member apart twice: true for the first caller.
  bool markRemovalRequested() { return state_.askRemoval(); }
  bool removalRequested() const { return state_.removalAsked(); }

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
  // Writes the send queue while the socket takes it; false when the socket failed.
  bool flushQueue();
  // Results of resumeHeld.
  enum HeldWork : int { kStillHeld = 0, kHeldDone = 1, kHeldDrop = 2 };
  // Holds the connection's frames unread until the work a handler started ends (the
  // pool kicks the member when it may have); doTask then asks resumeHeld.
  void holdFrames() { state_.hold(); }
  bool holding() const { return state_.holding(); }
  virtual int resumeHeld() { return kHeldDone; }

  MemberState state_;
  std::atomic<uint32_t> lastPoll_{0};  // 1 readable, 2 writable, 4 exceptional
  uint32_t poolLoop_ = 0;
  // Held by the one writer of the socket at a time and for every change of its watch.
  i4_mutex socketLock_;
  bool writable_ I4_GUARDED_BY(socketLock_) =
      true;  // false once taken apart: no write touches the socket again
  bool watched_ I4_GUARDED_BY(socketLock_) = false;
  uint32_t watchedMask_ I4_GUARDED_BY(socketLock_) = 0;  // the mask last entered
  i4_socket* socket_;                                    // owned
  SocketPool* socketPool_;
  Packet inPacket_;
  // Bytes read ahead of the frames taken by the last doTask (usually none).
  std::unique_ptr<std::string> spill_;
  LockedPtrList sendQueue_;  // of Packet*, owned
  uint32_t id_ = 0;
  int32_t port_ = 0;
  i4_string idText_;
  std::atomic<uint32_t> bytesSent_{0};
  std::atomic<uint32_t> bytesReceived_{0};
  std::atomic<uint64_t> queuedBytes_{0};  // frames in sendQueue_, header and body
  const uint64_t madeAtMs_ = nowMs();
  std::atomic<uint64_t> lastByteMs_{madeAtMs_};
  std::atomic<bool> frameStarted_{false};
  std::atomic<uint64_t> frameBeganMs_{0};
  std::atomic<uint32_t> frameBytes_{0};
  std::atomic<bool> compressFrames_{false};
};
