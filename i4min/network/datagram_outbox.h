// i4_datagram_outbox: datagrams gathered to be sent together, in as few system calls as
// it takes (sendmmsg), each to its own address and leaving from its own local address.
// The outbox owns the bytes of what it holds: a caller writes a datagram into space(),
// adds it, and may cancel it until the flush. Used by one thread.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <vector>

class i4_socket;

class i4_datagram_outbox {
 public:
  // Room for capacity datagrams and bytes of them in all.
  i4_datagram_outbox(int capacity, uint32_t bytes);
  ~i4_datagram_outbox();

  // Where the next datagram of up to max bytes is written; null when it does not fit
  // (flush first).
  uint8_t* space(uint32_t max);
  // Takes the length bytes written at space() as the next datagram, for to, leaving from
  // local (first number in the lowest byte) when that is one of this host's addresses
  // (0: as the route picks). Gives its slot.
  int add(uint32_t length, const sockaddr_in& to, uint32_t local);
  // The datagram in slot is not sent.
  void cancel(int slot) { slots_[slot].cancelled = true; }
  uint32_t length(int slot) const { return slots_[slot].length; }
  const uint8_t* data(int slot) const { return arena_ + slots_[slot].offset; }
  int count() const { return count_; }
  bool empty() const { return count_ == 0; }

  // Sends every datagram held and not cancelled, in order, and empties the box: how
  // many the kernel took. One that cannot leave from its local address leaves as the
  // route picks; one the socket refuses is lost, as a single send's would be (a full
  // send buffer is waited for briefly once).
  int flush(i4_socket& socket);

  i4_datagram_outbox(const i4_datagram_outbox&) = delete;
  i4_datagram_outbox& operator=(const i4_datagram_outbox&) = delete;

 private:
  struct Slot {
    uint32_t offset;
    uint32_t length;
    uint32_t local;
    bool cancelled;
    sockaddr_in to;
  };
  static constexpr size_t kControlSize = CMSG_SPACE(sizeof(in_pktinfo));
  // Sends slot alone with sendto (no local address); true when it left.
  bool sendPlain(i4_socket& socket, int slot);

  int capacity_;
  uint32_t bytes_;
  uint32_t used_ = 0;
  int count_ = 0;
  uint8_t* arena_;  // owned, bytes_ bytes
  std::vector<Slot> slots_;
  std::vector<int> order_;  // slots of the messages being sent
  std::vector<mmsghdr> messages_;
  std::vector<iovec> parts_;
  std::vector<uint8_t> control_;
};
