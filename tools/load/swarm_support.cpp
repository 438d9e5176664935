#include "tools/load/swarm_support.h"

#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "i4min/file/buffer_file.h"
#include "server/core/frame_codec.h"
#include "server/records/meta.h"
#include "server/records/meta_tag.h"
#include "server/records/serializable.h"
#include "tools/load/client_swarm.h"

namespace load {

bool before(Clock::time_point deadline) { return !loadInterrupted() && Clock::now() < deadline; }

// Part milliseconds are cut off, so 0 can come back while before() is still true.
int msUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

double microsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

std::string networkForm(Serializable& item) {
  std::vector<uint8_t> buffer(item.byteSize() + 64);
  i4_buffer_file stream(buffer.data(), static_cast<uint32_t>(buffer.size()), 0);
  item.toNetwork(stream);
  // The buffer was made 64 bytes larger than byteSize(); the stream's position gives the length
  // returned.
  return std::string(reinterpret_cast<const char*>(buffer.data()), stream.tell());
}

std::string frameBytes(uint8_t opcode, const std::string& fields) {
  // The length counts the opcode but not the marker or itself: a 16-byte hash gives 17, in a frame
  // of 22 bytes.
  const uint32_t length = static_cast<uint32_t>(fields.size() + 1);
  char header[6];
  header[0] = static_cast<char>(0xE3);
  std::memcpy(header + 1, &length, 4);  // little-endian, as on the wire
  header[5] = static_cast<char>(opcode);
  return std::string(header, sizeof header) + fields;
}

void announceLargeFiles(Meta& login) {
  int32_t capabilities = static_cast<int32_t>(FrameCodec::kLargeFilesFlag);
  login.setTag(FrameCodec::kCapabilityTagName, &capabilities, kTagKindInt);
}

bool serverTakesLargeFiles(const std::string& idFields) {
  if (idFields.size() < 8) return false;
  uint32_t flags = 0;
  std::memcpy(&flags, idFields.data() + 4, 4);  // little-endian, as on the wire
  return (flags & FrameCodec::kLargeFilesFlag) != 0;
}

bool reserveRefusedPort(const sockaddr_in& server, int& fd, uint16_t& port) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int candidateFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (candidateFd < 0) return false;
    sockaddr_in local = server;
    // Pid 1000 tries 31000 first and 25729 next; mixing in the pid usually starts tools running
    // together on different ports.
    const uint16_t candidate = static_cast<uint16_t>(10000 + (::getpid() * 7919 + attempt * 104729) % 22000);
    local.sin_port = htons(candidate);
    if (::bind(candidateFd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) {
      // The socket stays open and bound, as closing it would give the port up to others.
      fd = candidateFd;
      port = candidate;
      return true;
    }
    ::close(candidateFd);
  }
  return false;
}

int openClientSocket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool watchClientSocket(int epoll, int fd, uint64_t key, bool writing, bool first) {
  // A change replaces the whole mask and key, so both are passed again each time; without EPOLLET,
  // unread input is reported again.
  epoll_event event{};
  event.events = EPOLLIN | (writing ? EPOLLOUT : 0u);
  event.data.u64 = key;
  return ::epoll_ctl(epoll, first ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &event) == 0;
}

bool prepareSwarm(const sockaddr_in& server, int& epoll, int& refusedFd, uint16_t& refusedPort,
                  std::string& error) {
  fillTagTable();
  epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) {
    error = std::string("epoll: ") + std::strerror(errno);
    return false;
  }
  if (!reserveRefusedPort(server, refusedFd, refusedPort)) {
    error = "no port to announce at login";
    return false;
  }
  return true;
}

}  // namespace load
