#include "i4min/network/datagram_inbox.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "i4min/network/socket.h"

i4_datagram_inbox::i4_datagram_inbox(int capacity, uint32_t size)
    : capacity_(capacity > 0 ? capacity : 1),
      size_(size),
      buffers_(static_cast<uint8_t*>(std::malloc(static_cast<size_t>(capacity_) * size))),
      messages_(static_cast<size_t>(capacity_)),
      parts_(static_cast<size_t>(capacity_)),
      senders_(static_cast<size_t>(capacity_)),
      // Whole control blocks a message: each starts aligned for a cmsghdr.
      control_(static_cast<size_t>(capacity_) * kControlSize + alignof(cmsghdr)) {
  if (buffers_ == nullptr) throw std::bad_alloc();
}

i4_datagram_inbox::~i4_datagram_inbox() { std::free(buffers_); }

int i4_datagram_inbox::receive(i4_socket& socket) {
  count_ = 0;
  uint8_t* control = control_.data();
  control += (alignof(cmsghdr) - reinterpret_cast<uintptr_t>(control) % alignof(cmsghdr)) % alignof(cmsghdr);
  for (int i = 0; i < capacity_; ++i) {
    parts_[i] = iovec{data(i), size_};
    msghdr& message = messages_[i].msg_hdr;
    message = msghdr{};
    message.msg_name = &senders_[i];
    message.msg_namelen = sizeof(sockaddr_in);
    message.msg_iov = &parts_[i];
    message.msg_iovlen = 1;
    message.msg_control = control + static_cast<size_t>(i) * kControlSize;
    message.msg_controllen = kControlSize;
    messages_[i].msg_len = 0;
  }
  int got;
  do {
    got = ::recvmmsg(socket.handle(), messages_.data(), static_cast<unsigned>(capacity_), MSG_DONTWAIT,
                     nullptr);
  } while (got < 0 && errno == EINTR);
  count_ = got > 0 ? got : 0;
  return count_;
}

uint32_t i4_datagram_inbox::local(int i) const {
  const msghdr& message = messages_[i].msg_hdr;
  uint32_t address = 0;
  // CMSG_NXTHDR takes a mutable header; the walk only reads it.
  auto* walked = const_cast<msghdr*>(&message);
  for (cmsghdr* entry = CMSG_FIRSTHDR(walked); entry != nullptr; entry = CMSG_NXTHDR(walked, entry)) {
    if (entry->cmsg_level != IPPROTO_IP || entry->cmsg_type != IP_PKTINFO) continue;
    in_pktinfo info;
    std::memcpy(&info, CMSG_DATA(entry), sizeof(info));
    // The address an answer should leave from: the one the datagram was sent to, or the
    // receiving interface's own for a broadcast.
    address = info.ipi_spec_dst.s_addr;
  }
  return address;
}
