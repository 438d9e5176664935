#include "server/tasks/door.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "i4min/error/error.h"
#include "i4min/network/address.h"
#include "i4min/network/network.h"
#include "i4min/network/socket.h"
#include "server/core/log_channel.h"
#include "server/core/output_channel.h"
#include "server/core/server_settings.h"
#include "server/tasks/socket_pool.h"

Door::Door(SocketPool* pool, int32_t port, DoorServices& services, uint32_t address)
    : Connection(nullptr, pool), listenPort_(port), address_(address), services_(services) {}

Door::~Door() = default;

bool Door::listen(int timeout_ms, bool report) {
  if (socket_ == nullptr) {
    errno = 0;
    socket_ = i4_get_network()->listen(static_cast<uint16_t>(listenPort_), timeout_ms, 1, nullptr, address_);
    if (socket_ == nullptr) {
      if (!report) return false;
      const int reason = errno;
      const char* why = reason != 0 ? std::strerror(reason) : "the system refused it";
      currentChannel()->printLine(
          "Can't Listen for connections. Please adjust your proxy settings in the options tab.");
      currentChannel()->printLine("cannot listen on port %d: %s", static_cast<int>(listenPort_), why);
      // With the console off nothing reaches standard output (unless the channel writes
      // to standard error for a service manager): an operator still learns that the
      // server serves nobody on this port.
      if (serverSettings() != nullptr && !serverSettings()->console_ && !LogChannel::toStandardError())
        std::fprintf(stderr, "ombrix: cannot listen on port %d: %s\n", static_cast<int>(listenPort_), why);
      return false;
    }
    socket_->set_blocking(false);
    if (socketPool_ != nullptr) socketPool_->add(this);
  }
  return true;
}

uint32_t Door::interests() { return restUntilMs_.load() != 0 ? 0u : static_cast<uint32_t>(I4_READABLE); }

namespace {
uint32_t peerIpOf(i4_socket* socket) {
  std::unique_ptr<i4_ip_address> peer(socket->peer_address());
  return peer ? peer->ip() : 0;
}
}  // namespace

void Door::doTask(SocketPool*) {
  if (const uint64_t until = restUntilMs_.load(); until != 0) {
    // Woken before the rest is over (by its timer or by anything else): it is woken
    // again when the rest ends, since nothing else watches its socket meanwhile.
    const uint64_t now = Connection::nowMs();
    if (now < until) {
      if (socketPool_ != nullptr) socketPool_->kickAfter(this, static_cast<uint32_t>(until - now));
      return;
    }
    restUntilMs_.store(0);
  }
  try {
    // Accepts until the kernel has no more waiting peers: a burst costs one readiness.
    for (int taken = 0; taken < kAcceptBurst && socket_ != nullptr; ++taken) {
      i4_socket* accepted = nullptr;
      errno = 0;
      bool ok = socket_->accept(accepted);
      int error = errno;
      if (!ok || accepted == nullptr) {
        delete accepted;
        if (!ok && (error == EAGAIN || error == EWOULDBLOCK)) break;  // none left
        // Out of descriptors: the peer stays in the backlog and the socket stays
        // readable, so the door rests a while instead of being run again at once.
        if (!ok && (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM)) {
          restUntilMs_.store(Connection::nowMs() + kAcceptPauseMs);
          if (socketPool_ != nullptr) socketPool_->kickAfter(this, kAcceptPauseMs);
        }
        currentChannel()->printVerbose("Door couldn't accept new socket?\n");
        break;
      }
      if (services_.canAccept() && services_.acceptsFrom(peerIpOf(accepted))) {
        accepted->set_blocking(false);
        accepted->set_no_delay();
        Connection* connection = services_.createConnection(accepted, socketPool_);
        if (socketPool_ != nullptr) socketPool_->add(connection);
      } else {
        accepted->close();
        delete accepted;
      }
    }
  } catch (i4_err&) {
    currentChannel()->printVerbose("*** Exception in Door\n");
  } catch (const std::bad_alloc&) {
    currentChannel()->printVerbose("*** Exception in Door\n");
  }
}
