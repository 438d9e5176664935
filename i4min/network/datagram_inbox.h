// i4_datagram_inbox: datagrams read from a UDP socket many at a time, in one system call
// (recvmmsg), each with its sender and the local address it was sent to. The inbox owns
// the room for them; what one receive gave stays until the next. Used by one thread.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <vector>

class i4_socket;

class i4_datagram_inbox {
 public:
  // Room for capacity datagrams of up to size bytes each (longer ones are cut to size).
  i4_datagram_inbox(int capacity, uint32_t size);
  ~i4_datagram_inbox();

  // Reads the datagrams waiting on socket, at most capacity, without waiting: how many
  // (0 when none waits or on an error). The local addresses are known once the socket
  // reports them (i4_socket::report_local_address).
  int receive(i4_socket& socket);
  int count() const { return count_; }
  int capacity() const { return capacity_; }
  uint32_t size() const { return size_; }

  // Datagram i of the last receive (0 <= i < count()): its bytes, its length (cut to
  // size()), its sender and the local address it was sent to (first number in the
  // lowest byte; 0 when not known).
  uint8_t* data(int i) { return buffers_ + static_cast<size_t>(i) * size_; }
  uint32_t length(int i) const { return messages_[i].msg_len; }
  const sockaddr_in& sender(int i) const { return senders_[i]; }
  uint32_t local(int i) const;

  i4_datagram_inbox(const i4_datagram_inbox&) = delete;
  i4_datagram_inbox& operator=(const i4_datagram_inbox&) = delete;

 private:
  static constexpr size_t kControlSize = CMSG_SPACE(sizeof(in_pktinfo));
  int capacity_;
  uint32_t size_;
  int count_ = 0;
  uint8_t* buffers_;  // owned, capacity_ * size_ bytes
  std::vector<mmsghdr> messages_;
  std::vector<iovec> parts_;
  std::vector<sockaddr_in> senders_;
  std::vector<uint8_t> control_;  // kControlSize bytes a datagram
};
