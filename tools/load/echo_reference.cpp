#include "tools/load/echo_reference.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr uint8_t kMarker = 0xE3;
constexpr uint32_t kMaxBody = 8u << 20;
constexpr size_t kHeader = 5;
constexpr int kEvents = 256;

}  // namespace

EchoReference::~EchoReference() {
  for (std::unique_ptr<Peer>& peer : peers_)
    if (peer) ::close(peer->fd);
  if (listener_ >= 0) ::close(listener_);
  if (epoll_ >= 0) ::close(epoll_);
}

bool EchoReference::open(std::string& error, uint16_t port, bool shared) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  int one = 1;
  if (shared && listener_ >= 0) ::setsockopt(listener_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t length = sizeof address;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listener_;
  if (listener_ < 0 || epoll_ < 0 ||
      ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, SOMAXCONN) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &event) != 0) {
    error = std::string("echo reference: ") + std::strerror(errno);
    return false;
  }
  port_ = ntohs(address.sin_port);
  return true;
}

void EchoReference::serve() {
  epoll_event events[kEvents];
  while (!stopping_.load()) {
    // The 100 ms limit lets the loop see stopping_ even when no socket has anything to report.
    const int n = ::epoll_wait(epoll_, events, kEvents, 100);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listener_) {
        acceptAll();
        continue;
      }
      if (fd < 0 || static_cast<size_t>(fd) >= peers_.size() || !peers_[fd]) continue;
      Peer* peer = peers_[fd].get();
      if (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) onReadable(peer);
      if ((events[i].events & EPOLLOUT) && peer->fd >= 0) flush(peer);
      // Freed here and not in closePeer(), since the lines above still read through the pointer.
      if (peer->fd < 0) peers_[fd].reset();
    }
  }
}

void EchoReference::acceptAll() {
  // Bounded: the peers pending now, at most a few thousand a wake-up.
  for (int step = 0; step < 4096; ++step) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // EAGAIN, or out of descriptors: the next wake-up tries again
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
      ::close(fd);
      continue;
    }
    // Indexed by descriptor: descriptor 40 needs 41 entries.
    if (peers_.size() <= static_cast<size_t>(fd)) peers_.resize(static_cast<size_t>(fd) + 1);
    peers_[fd] = std::make_unique<Peer>();
    peers_[fd]->fd = fd;
    ++connections_;
  }
}

void EchoReference::closePeer(Peer* peer) {
  // Guards the count, which must go down once for each connection.
  if (peer->fd < 0) return;
  ::close(peer->fd);
  peer->fd = -1;
  --connections_;
}

void EchoReference::onReadable(Peer* peer) {
  char buffer[65536];
  // Bounded: a few reads a wake-up; the rest comes at the next one (level-triggered).
  for (int step = 0; step < 8; ++step) {
    const ssize_t n = ::recv(peer->fd, buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      closePeer(peer);
      return;
    }
    if (n < 0) break;
    peer->in.append(buffer, static_cast<size_t>(n));
    if (static_cast<size_t>(n) < sizeof buffer) break;
  }
  // Consumed frames are only stepped over here and cut off in one erase at the end.
  size_t at = 0;
  while (peer->in.size() - at >= kHeader) {
    uint32_t length = 0;
    std::memcpy(&length, peer->in.data() + at + 1, 4);
    if (static_cast<uint8_t>(peer->in[at]) != kMarker || length == 0 || length > kMaxBody) {
      closePeer(peer);
      return;
    }
    // An incomplete frame stays in the buffer until more bytes arrive.
    if (peer->in.size() - at < kHeader + length) break;
    // Header and body go out unchanged: a length of 3 copies 8 bytes.
    peer->out.append(peer->in, at, kHeader + length);
    at += kHeader + length;
  }
  peer->in.erase(0, at);
  if (peer->out.size() > peer->outSent) flush(peer);
}

void EchoReference::flush(Peer* peer) {
  while (peer->fd >= 0 && peer->outSent < peer->out.size()) {
    const ssize_t n =
        ::send(peer->fd, peer->out.data() + peer->outSent, peer->out.size() - peer->outSent, MSG_NOSIGNAL);
    if (n > 0) {
      peer->outSent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
    closePeer(peer);
    return;
  }
  if (peer->fd < 0) return;
  if (peer->outSent == peer->out.size()) {
    peer->out.clear();
    peer->outSent = 0;
  }
  // Writability is watched only while echoed bytes wait.
  const bool want = !peer->out.empty();
  // Spares a system call when the epoll set already watches the right events.
  if (want == peer->writing) return;
  epoll_event event{};
  event.events = EPOLLIN | (want ? EPOLLOUT : 0u);
  event.data.fd = peer->fd;
  if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, peer->fd, &event) == 0) peer->writing = want;
}
