/*
 * Wraps one IPv4 stream or datagram socket. Stream transfers pass their results through
 * stream_result, while datagram calls give the byte count or -1; both start again when a signal
 * interrupts them. wait() is built on test_ready(), which polls the single handle. The object owns
 * its handle until close() or release_handle() sets closed_, and the destructor closes it only if
 * neither has.
 */
#include "i4min/network/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "i4min/network/address.h"
#include "i4min/network/socket_set.h"
#include "i4min/thread/time.h"

namespace {

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// recv/send results as the stream interface gives them: a count, 0 for "not now",
// all bits set for a closed peer or an error.
uint32_t stream_result(ssize_t result) {
  // A result of 0 from recv means the peer has ended its side, so it falls through to the error
  // value. That is why read and write answer a zero count before making the call.
  if (result > 0) return static_cast<uint32_t>(result);
  if (result < 0 && would_block(errno)) return 0;
  return I4_SOCKET_ERROR;
}

}  // namespace

// Type 1 makes a stream socket, any other value a datagram one. A failure is kept in
// creationFailed_, with handle_ at -1.
i4_socket::i4_socket(int type) : type_(type) {
  handle_ = ::socket(AF_INET, (type == 1 ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  if (handle_ < 0) {
    handle_ = -1;
    creationFailed_ = true;
  }
}

i4_socket::i4_socket(int handle, int type) : handle_(handle), type_(type) {}

i4_socket::~i4_socket() {
  if (!closed_ && handle_ >= 0) ::close(handle_);
}

uint32_t i4_socket::read(void* buffer, uint32_t count) {
  if (count == 0) return 0;  // nothing asked, nothing to learn about the peer
  ssize_t result;
  do {
    result = ::recv(handle_, buffer, count, 0);
  } while (result < 0 && errno == EINTR);
  return stream_result(result);
}

uint32_t i4_socket::write(const void* buffer, uint32_t count) {
  if (count == 0) return 0;
  ssize_t result;
  do {
    // Without MSG_NOSIGNAL, sending to a closed peer would raise SIGPIPE, which by default ends
    // the process.
    result = ::send(handle_, buffer, count, MSG_NOSIGNAL);
  } while (result < 0 && errno == EINTR);
  return stream_result(result);
}

// Sends both parts in one call without joining them in a buffer. The result counts across both:
// with parts of 10 and 100 bytes, 30 means all of the first and 20 of the second went out.
uint32_t i4_socket::write_pair(const void* first, uint32_t first_count, const void* second,
                               uint32_t second_count) {
  if (second_count == 0) return write(first, first_count);
  if (first_count == 0) return write(second, second_count);
  iovec parts[2];
  parts[0].iov_base = const_cast<void*>(first);
  parts[0].iov_len = first_count;
  parts[1].iov_base = const_cast<void*>(second);
  parts[1].iov_len = second_count;
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  ssize_t result;
  do {
    result = ::sendmsg(handle_, &message, MSG_NOSIGNAL);
  } while (result < 0 && errno == EINTR);
  return stream_result(result);
}

// Also false when a non-blocking listener has nothing pending. The new socket belongs to the
// caller, and on Linux it starts out blocking whatever the listener's mode.
bool i4_socket::accept(i4_socket*& out) {
  out = nullptr;
  sockaddr_in peer{};
  socklen_t length = sizeof(peer);
  int handle;
  do {
    handle = ::accept4(handle_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  } while (handle < 0 && errno == EINTR);
  if (handle < 0) return false;
  out = new i4_socket(handle, type_);
  return true;
}

int i4_socket::read_from(void* buffer, uint32_t count, i4_ip_address** out) {
  sockaddr_in from{};
  socklen_t length = sizeof(from);
  sockaddr* sender = out != nullptr ? reinterpret_cast<sockaddr*>(&from) : nullptr;
  if (out != nullptr) *out = nullptr;
  ssize_t result;
  do {
    result = ::recvfrom(handle_, buffer, count, 0, sender, out != nullptr ? &length : nullptr);
  } while (result < 0 && errno == EINTR);
  // An empty datagram gives 0 and no address, so a caller must test *out before using it. The
  // address belongs to the caller.
  if (out != nullptr && result >= 1) *out = new i4_ip_address(from);
  return static_cast<int>(result);
}

int i4_socket::send_to(const void* buffer, uint32_t count, i4_address* address) {
  // A null address or one of another kind ends up here as null and gives -1 without a system call,
  // so errno says nothing about it.
  auto* ip = dynamic_cast<i4_ip_address*>(address);
  if (ip == nullptr) return -1;
  const sockaddr_in& target = ip->sockaddr();
  ssize_t result;
  do {
    result = ::sendto(handle_, buffer, count, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&target),
                      sizeof(target));
  } while (result < 0 && errno == EINTR);
  return static_cast<int>(result);
}

// Needed before receive_datagram can fill in local: until this option is on, the kernel attaches
// no IP_PKTINFO entry and local stays 0.
bool i4_socket::report_local_address() {
  int on = 1;
  return ::setsockopt(handle_, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) == 0;
}

int i4_socket::receive_datagram(void* buffer, uint32_t count, i4_ip_address** out, uint32_t* local) {
  sockaddr_in from{};
  iovec part{buffer, count};
  // Aligned for cmsghdr because the CMSG macros read headers straight out of this buffer.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
  msghdr message{};
  message.msg_name = &from;
  message.msg_namelen = sizeof(from);
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  if (out != nullptr) *out = nullptr;
  if (local != nullptr) *local = 0;
  ssize_t result;
  do {
    result = ::recvmsg(handle_, &message, 0);
  } while (result < 0 && errno == EINTR);
  if (result < 0) return -1;
  if (local != nullptr) {
    for (cmsghdr* entry = CMSG_FIRSTHDR(&message); entry != nullptr; entry = CMSG_NXTHDR(&message, entry)) {
      if (entry->cmsg_level != IPPROTO_IP || entry->cmsg_type != IP_PKTINFO) continue;
      in_pktinfo info;
      // Copied out because CMSG_DATA is not guaranteed to be aligned for the structure.
      std::memcpy(&info, CMSG_DATA(entry), sizeof(info));
      // The address an answer should leave from: the one the datagram was sent to, or
      // the receiving interface's own for a broadcast.
      *local = info.ipi_spec_dst.s_addr;
    }
  }
  if (out != nullptr && result >= 1) *out = new i4_ip_address(from);
  return static_cast<int>(result);
}

int i4_socket::send_datagram(const void* buffer, uint32_t count, i4_address* address, uint32_t local) {
  auto* ip = dynamic_cast<i4_ip_address*>(address);
  if (ip == nullptr) return -1;
  // 0 is what receive_datagram reports when it found no local address, so its result can be passed
  // here unchecked.
  if (local == 0) return send_to(buffer, count, address);
  sockaddr_in target = ip->sockaddr();
  iovec part{const_cast<void*>(buffer), count};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr message{};
  message.msg_name = &target;
  message.msg_namelen = sizeof(target);
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  cmsghdr* entry = CMSG_FIRSTHDR(&message);
  entry->cmsg_level = IPPROTO_IP;
  entry->cmsg_type = IP_PKTINFO;
  // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counted in the buffer size. The
  // interface index in info stays 0, so only the source address is prescribed.
  entry->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  info.ipi_spec_dst.s_addr = local;
  std::memcpy(CMSG_DATA(entry), &info, sizeof(info));
  ssize_t result;
  do {
    result = ::sendmsg(handle_, &message, MSG_NOSIGNAL);
  } while (result < 0 && errno == EINTR);
  // The kernel refuses a source the host does not have (or one that cannot reach the
  // target, such as loopback towards another host): then the route picks it.
  if (result < 0 && (errno == EINVAL || errno == EADDRNOTAVAIL || errno == ENETUNREACH))
    return send_to(buffer, count, address);
  return static_cast<int>(result);
}

uint32_t i4_socket::test_ready(uint32_t mask, int timeout_ms) {
  pollfd entry{handle_, i4_poll_events(mask), 0};
  i4_time start;
  int remaining = timeout_ms < 0 ? -1 : timeout_ms;
  for (;;) {
    int result = ::poll(&entry, 1, remaining);
    // poll can report errors and hang-ups nobody asked for; the mask keeps the answer to the
    // caller's conditions, so it may be 0 before the time is up.
    if (result > 0) return i4_poll_conditions(entry.revents) & mask;
    if (result == 0 || errno != EINTR) return 0;  // timed out, or poll failed: nothing to report
    if (timeout_ms >= 0) {
      i4_time now;
      // Measured from the start, so repeated signals do not stretch the wait: 200 ms into a limit
      // of 500, 300 remain. A negative rest must become 0, as poll takes it for no limit.
      remaining = timeout_ms - now.milli_diff(start);
      if (remaining < 0) remaining = 0;
    }
  }
}

// Without progress the result is the ready bits of mask; with it, just 1 or 0. The wait is cut
// into slices of 100 ms so that progress is called between them, and it ends the wait by returning
// false.
uint32_t i4_socket::wait(uint32_t mask, int timeout_ms, i4_progress* progress) {
  if (progress == nullptr) return test_ready(mask, timeout_ms);
  i4_time start;
  for (;;) {
    if (test_ready(mask, 100) != 0) return 1;
    i4_time now;
    int32_t elapsed = now.milli_diff(start);
    if (elapsed < 0) elapsed = 0;
    if (timeout_ms >= 0 && elapsed > timeout_ms) elapsed = timeout_ms;
    // Adding 1 to both sides avoids a division by zero at a timeout of 0. With 999 ms allowed and
    // 499 gone this gives 500 / 1000 = 0.5; without a limit it stays 0.
    float done = timeout_ms < 0 ? 0.0f : static_cast<float>(elapsed + 1) / static_cast<float>(timeout_ms + 1);
    if (!progress->progress(done)) return 0;
    if (timeout_ms >= 0 && elapsed >= timeout_ms) return 0;
  }
}

void i4_socket::add_to_set(i4_socket_set* set, uint32_t mask) { set->add(handle_, mask); }

// Must come before release_handle(), which sets handle_ to -1 and so loses the number the set was
// given.
void i4_socket::remove_from_set(i4_socket_set* set) { set->remove(handle_); }

uint32_t i4_socket::ready_in_set(i4_socket_set* set, uint32_t mask) { return set->is_set(handle_, mask); }

bool i4_socket::close() {
  // handle_ keeps its old number after a close, so closed_ is what prevents a second close of a
  // number the system may have given out again.
  if (closed_ || handle_ < 0) return false;
  ::close(handle_);
  closed_ = true;
  return true;
}

// Ends both directions but keeps the descriptor open, so its number cannot be reused while another
// thread is still blocked in a call on it; such a read wakes up.
void i4_socket::shutdown_both() {
  if (!closed_ && handle_ >= 0) (void)::shutdown(handle_, SHUT_RDWR);
}

int i4_socket::set_blocking(bool blocking) {
  int flags = ::fcntl(handle_, F_GETFL);
  if (flags < 0) return -1;
  // Changes only the one flag and keeps the others as they were read.
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return ::fcntl(handle_, F_SETFL, flags) < 0 ? -1 : 0;
}

// Turns off Nagle's algorithm, so small writes are not held back to be joined with later ones.
int i4_socket::set_no_delay() {
  int on = 1;
  return ::setsockopt(handle_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == 0 ? 0 : -1;
}

uint32_t i4_socket::set_receive_buffer(uint32_t bytes) {
  int wanted = static_cast<int>(bytes);
  (void)::setsockopt(handle_, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof(wanted));
  // Reads back what was really granted, since the kernel may cap the request. Asking for 65536
  // normally reads back as 131072 and returns 65536; 0 means the size could not be read.
  int granted = 0;
  socklen_t length = sizeof(granted);
  if (::getsockopt(handle_, SOL_SOCKET, SO_RCVBUF, &granted, &length) != 0 || granted <= 0) return 0;
  return static_cast<uint32_t>(granted) / 2;  // the kernel counts its bookkeeping twice over
}

i4_ip_address* i4_socket::local_address() {
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  // On failure the caller still gets an address object, a default one, whereas peer_address gives
  // null. Either result is the caller's to delete.
  if (::getsockname(handle_, reinterpret_cast<sockaddr*>(&local), &length) != 0) return new i4_ip_address();
  return new i4_ip_address(local);
}

i4_ip_address* i4_socket::peer_address() {
  sockaddr_in peer{};
  socklen_t length = sizeof(peer);
  if (::getpeername(handle_, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return nullptr;
  return new i4_ip_address(peer);
}

// Hands ownership to the caller: with closed_ set, neither close() nor the destructor touches the
// handle again.
int i4_socket::release_handle() {
  int handle = handle_;
  handle_ = -1;
  closed_ = true;
  return handle;
}
