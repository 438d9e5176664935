#include "server/tasks/connection.h"

#include <chrono>
#include <new>

#include "i4min/error/error.h"
#include "i4min/file/file.h"
#include "i4min/network/address.h"
#include "i4min/network/event_poll.h"
#include "i4min/network/socket.h"
#include "server/core/address_text.h"
#include "server/core/limit_report.h"
#include "server/core/output_channel.h"
#include "server/core/server_metrics.h"
#include "server/core/server_settings.h"
#include "server/tasks/read_ahead.h"
#include "server/tasks/socket_pool.h"

Connection::Connection(i4_socket* socket, SocketPool* pool) : socket_(socket), socketPool_(pool) {}

void Connection::doTask(SocketPool*) {
  if (state_.closing()) {
    requestRemoval();
    return;
  }
  if (socket_ == nullptr) return;
  try {
    if (state_.holding()) {
      // A broken socket ends the wait: nobody is left to answer.
      const int held = (lastPoll_.load() & I4_EXCEPTIONAL) ? kHeldDrop : resumeHeld();
      if (held == kHeldDrop) {
        requestRemoval();
        return;
      }
      if (held == kStillHeld) {
        if (!flushQueue()) requestRemoval();
        return;
      }
      state_.resume();
    }
    if (!flushQueue()) {
      requestRemoval();
      return;
    }
    ReadAhead ahead(socket_, spill_);
    for (int frames = 0; frames < kFramesPerTask && !state_.holding();) {
      uint32_t moved = 0;
      int code = inPacket_.receive(ahead, moved);
      bytesReceived_.fetch_add(moved);
      if (moved > 0) lastByteMs_.store(nowMs());
      const bool started = code == kPacketPending && (inPacket_.headerDone() > 0 || inPacket_.bodyDone() > 0);
      if (started && !frameStarted_.load()) frameBeganMs_.store(lastByteMs_.load());
      frameBytes_.store(started ? inPacket_.headerDone() + inPacket_.bodyDone() : 0);
      frameStarted_.store(started);
      if (code == kPacketFailed) {
        if (inPacket_.badLength())
          currentChannel()->printVerbose("Frame length %u refused from Connection %d\n",
                                         inPacket_.declaredLength(), static_cast<int>(id_));
        inPacket_.reset();
        requestRemoval();
        return;
      }
      if (code == kPacketDone) {
        uint8_t opcode = read_8(inPacket_.body());
        serverMetrics()->countFrame(opcode, Packet::kHeaderSize + uint64_t{inPacket_.bodyLength()});
        if (!handleMessage(opcode, inPacket_.body())) {
          requestRemoval();
          return;
        }
        inPacket_.reset();
        ++frames;
        continue;
      }
      if (moved == 0) break;  // nothing more to read now
    }
    // Frames read ahead but not taken (the frame limit, or a hold) wait in the spill;
    // with nothing left in the kernel no readiness would come for them, so unless the
    // connection is held (its resume runs it again) it is run again at once.
    if (ahead.keepHeld() && !state_.holding() && socketPool_ != nullptr) socketPool_->kick(this);
  } catch (i4_err&) {
    currentChannel()->printVerbose("Exception in Connection::doTask %d\n", static_cast<int>(id_));
    requestRemoval();
  } catch (const std::bad_alloc&) {
    // Memory ran out for this connection's work (an allocation of the standard library,
    // which raises this rather than i4_err): it alone is dropped, never the process.
    currentChannel()->printVerbose("Exception in Connection::doTask %d\n", static_cast<int>(id_));
    requestRemoval();
  }
}

bool Connection::flushQueue() {
  i4_mutex_lock writer(socketLock_);
  if (!writable_ || socket_ == nullptr) return true;
  for (;;) {
    Packet* packet;
    {
      i4_lock queueGuard(sendQueue_.lock());
      packet = static_cast<Packet*>(sendQueue_.first());
    }
    // Only the holder of socketLock_ takes packets off the queue, so the first stays put.
    if (packet == nullptr) return true;
    uint32_t moved = 0;
    int code = packet->send(socket_, moved);
    bytesSent_.fetch_add(moved);
    if (code == kPacketPending) return true;  // the rest waits for writability
    sendQueue_.remove(packet);
    dequeued(packet);
    if (code == kPacketFailed) {
      delete packet;
      return false;
    }
    packet->sent();
    delete packet;
  }
}

bool Connection::handleMessage(uint8_t opcode, i4_file&) {
  currentChannel()->printVerbose("Unknown msg from Connection: %d\n", opcode);
  return true;
}

Connection::~Connection() {
  state_.leave();
  if (socket_ != nullptr) {
    socket_->close();
    delete socket_;
    socket_ = nullptr;
  }
  discardQueue();
}

void Connection::onRemoved() {
  state_.leave();
  {
    i4_mutex_lock guard(socketLock_);
    writable_ = false;
    if (watched_ && socketPool_ != nullptr && socket_ != nullptr)
      socketPool_->eventsOf(this).forget(socket_->handle());
    watched_ = false;
  }
  retire();
  // The peer learns of the end now, once the connection left every service (a client
  // that reconnects at once finds it gone); the handle is closed when the pool frees
  // the connection, which may be a worker's idle wait later.
  if (socket_ != nullptr) socket_->shutdown_both();
}

void Connection::destroy() { delete this; }

uint32_t Connection::interests() {
  uint32_t mask = state_.holding() ? 0u : static_cast<uint32_t>(I4_READABLE);
  if (queuedBytes_.load() > 0) mask |= I4_WRITABLE;
  return mask;
}

void Connection::watchSocket(i4_event_poll& poll, uint64_t key, bool first, bool lasting) {
  if (socket_ == nullptr) return;
  i4_mutex_lock arm(socketLock_);
  const uint32_t mask = interests();
  if (first && !watched_) {
    watched_ = poll.watch(socket_->handle(), mask, key, lasting);
    watchedMask_ = mask;
  } else if (watched_ && !(lasting && mask == watchedMask_)) {
    // A lasting registration stays as it is while the mask does: no system call.
    poll.rearm(socket_->handle(), mask, key, lasting);
    watchedMask_ = mask;
  }
}

void Connection::onRegistered() {
  state_.join();
  if (socketPool_ == nullptr) return;
  socketPool_->rearmNew(this);
  // A drop asked for before the member was in the pool found nothing to kick.
  if (state_.closing() || removalRequested()) socketPool_->kick(this);
}

void Connection::setClosing() {
  state_.askClose();
  if (socketPool_ != nullptr) socketPool_->kick(this);
}

const i4_string& Connection::idText() { return idText_; }

namespace {
uint64_t frameBytes(Packet* packet) {
  return Packet::kHeaderSize + static_cast<uint64_t>(packet->bodyLength());
}
}  // namespace

void Connection::queuePacket(Packet* packet) {
  if (packet == nullptr) return;
  if (compressFrames_.load()) packet->compress();
  const int32_t limit = serverSettings() != nullptr ? serverSettings()->maxSendQueue_ : 0;
  const uint64_t bytes = frameBytes(packet);
  if (limit > 0 && queuedBytes_.load() + bytes > static_cast<uint64_t>(limit)) {
    uint32_t ip = 0;
    if (socket_ != nullptr) {
      if (i4_ip_address* peer = socket_->peer_address()) {
        ip = peer->ip();
        delete peer;
      }
    }
    i4_string dotted;
    ipToText(ip, dotted);
    reportLimitOnce("maxSendQueue", ip, "Connection %s dropped: more than %d bytes of answers waiting\n",
                    dotted.c_str() != nullptr ? dotted.c_str() : "?", static_cast<int>(limit));
    delete packet;
    setClosing();
    return;
  }
  packet->setQueuedBytes(bytes);
  queuedBytes_.fetch_add(bytes);
  sendQueue_.append(packet);
  // Written at once while the socket takes it; only the rest waits for writability,
  // and only then is the socket watched for writing.
  if (!flushQueue()) {
    setClosing();
    return;
  }
  if (queuedBytes_.load() > 0 && socketPool_ != nullptr && inPool()) socketPool_->rearm(this);
}

uint64_t Connection::nowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void Connection::dequeued(Packet* packet) { queuedBytes_.fetch_sub(packet->queuedBytes()); }

void Connection::peerAddressText(i4_string& out) {
  if (socket_ == nullptr) return;
  i4_ip_address* peer = socket_->peer_address();
  if (peer == nullptr) return;
  ipToText(peer->ip(), out);
  delete peer;
}

void Connection::requestRemoval() {
  if (socketPool_ != nullptr)
    socketPool_->remove(this);
  else
    currentChannel()->printMessage("ERROR: socketPool NULL\n");
}

void Connection::discardQueue() {
  i4_lock queueGuard(sendQueue_.lock());
  for (PtrList::Node* n = sendQueue_.head(); n->item != nullptr; n = n->next)
    delete static_cast<Packet*>(n->item);
  sendQueue_.clear();
  queuedBytes_.store(0);
}
