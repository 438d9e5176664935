#include "i4min/network/datagram_outbox.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "i4min/network/socket.h"

i4_datagram_outbox::i4_datagram_outbox(int capacity, uint32_t bytes)
    : capacity_(capacity > 0 ? capacity : 1),
      bytes_(bytes),
      arena_(static_cast<uint8_t*>(std::malloc(bytes))),
      slots_(static_cast<size_t>(capacity_)),
      order_(static_cast<size_t>(capacity_)),
      messages_(static_cast<size_t>(capacity_)),
      parts_(static_cast<size_t>(capacity_)),
      control_(static_cast<size_t>(capacity_) * kControlSize + alignof(cmsghdr)) {
  if (arena_ == nullptr) throw std::bad_alloc();
}

i4_datagram_outbox::~i4_datagram_outbox() { std::free(arena_); }

uint8_t* i4_datagram_outbox::space(uint32_t max) {
  if (count_ >= capacity_ || max > bytes_ - used_) return nullptr;
  return arena_ + used_;
}

int i4_datagram_outbox::add(uint32_t length, const sockaddr_in& to, uint32_t local) {
  const int slot = count_++;
  slots_[slot] = Slot{used_, length, local, false, to};
  used_ += length;
  return slot;
}

bool i4_datagram_outbox::sendPlain(i4_socket& socket, int slot) {
  const Slot& s = slots_[slot];
  ssize_t result;
  do {
    result = ::sendto(socket.handle(), arena_ + s.offset, s.length, MSG_NOSIGNAL,
                      reinterpret_cast<const sockaddr*>(&s.to), sizeof(s.to));
  } while (result < 0 && errno == EINTR);
  return result >= 0;
}

int i4_datagram_outbox::flush(i4_socket& socket) {
  uint8_t* control = control_.data();
  control += (alignof(cmsghdr) - reinterpret_cast<uintptr_t>(control) % alignof(cmsghdr)) % alignof(cmsghdr);
  int n = 0;
  for (int slot = 0; slot < count_; ++slot) {
    Slot& s = slots_[slot];
    if (s.cancelled) continue;
    order_[n] = slot;
    parts_[n] = iovec{arena_ + s.offset, s.length};
    msghdr& message = messages_[n].msg_hdr;
    message = msghdr{};
    message.msg_name = &s.to;
    message.msg_namelen = sizeof(s.to);
    message.msg_iov = &parts_[n];
    message.msg_iovlen = 1;
    if (s.local != 0) {
      uint8_t* block = control + static_cast<size_t>(n) * kControlSize;
      std::memset(block, 0, kControlSize);
      message.msg_control = block;
      message.msg_controllen = kControlSize;
      cmsghdr* entry = CMSG_FIRSTHDR(&message);
      entry->cmsg_level = IPPROTO_IP;
      entry->cmsg_type = IP_PKTINFO;
      entry->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo info{};
      info.ipi_spec_dst.s_addr = s.local;
      std::memcpy(CMSG_DATA(entry), &info, sizeof(info));
    }
    ++n;
  }
  int sent = 0;
  bool waited = false;
  for (int start = 0; start < n;) {
    const int result =
        ::sendmmsg(socket.handle(), &messages_[start], static_cast<unsigned>(n - start), MSG_NOSIGNAL);
    if (result > 0) {
      sent += result;
      start += result;
      continue;
    }
    if (result < 0 && errno == EINTR) continue;
    const int error = result < 0 ? errno : 0;
    if (error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS) {
      // A full send buffer: given a moment to drain once, then what still cannot go is lost.
      if (waited) break;
      waited = true;
      socket.test_ready(I4_WRITABLE, 10);
      continue;
    }
    // The kernel refuses a source the host does not have (or one that cannot reach the
    // target, such as loopback towards another host): then the route picks it.
    if ((error == EINVAL || error == EADDRNOTAVAIL || error == ENETUNREACH) &&
        slots_[order_[start]].local != 0 && sendPlain(socket, order_[start]))
      ++sent;
    ++start;  // this one is sent or lost; the rest go on
  }
  count_ = 0;
  used_ = 0;
  return sent;
}
