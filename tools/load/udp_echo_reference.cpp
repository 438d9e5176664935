#include "tools/load/udp_echo_reference.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include "tools/load/process_probe.h"

namespace {

constexpr int kBatch = 32;
constexpr int kMostOut = 1024;

int boundSocket(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  local.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One reader: blocks in recvmmsg, answers every datagram with `answers` copies.
[[noreturn]] void serve(int fd, int answers, uint32_t bytes) {
  static thread_local char in[kBatch][2048];
  static thread_local sockaddr_in from[kBatch];
  mmsghdr received[kBatch];
  iovec inParts[kBatch];
  std::vector<char> payload(bytes, 'r');
  payload[0] = static_cast<char>(0xE3);
  payload[1] = static_cast<char>(0x99);
  mmsghdr out[kMostOut];
  iovec outPart{payload.data(), bytes};
  for (;;) {
    for (int i = 0; i < kBatch; ++i) {
      inParts[i] = iovec{in[i], sizeof in[i]};
      received[i].msg_hdr = msghdr{};
      received[i].msg_hdr.msg_name = &from[i];
      received[i].msg_hdr.msg_namelen = sizeof from[i];
      received[i].msg_hdr.msg_iov = &inParts[i];
      received[i].msg_hdr.msg_iovlen = 1;
    }
    const int got = ::recvmmsg(fd, received, kBatch, MSG_WAITFORONE, nullptr);
    if (got <= 0) continue;
    int n = 0;
    auto flush = [&] {
      for (int start = 0; start < n;) {
        const int sent = ::sendmmsg(fd, out + start, static_cast<unsigned>(n - start), 0);
        if (sent <= 0) break;
        start += sent;
      }
      n = 0;
    };
    for (int i = 0; i < got; ++i)
      for (int a = 0; a < answers; ++a) {
        out[n].msg_hdr = msghdr{};
        out[n].msg_hdr.msg_name = &from[i];
        out[n].msg_hdr.msg_namelen = sizeof from[i];
        out[n].msg_hdr.msg_iov = &outPart;
        out[n].msg_hdr.msg_iovlen = 1;
        if (++n == 256) flush();
      }
    flush();
  }
}

void pin(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
}

}  // namespace

bool UdpEchoReference::start(const std::vector<int>& cpus, int threads, int answers, uint32_t bytes,
                             std::string& error) {
  const int readers = cpus.empty() ? threads : static_cast<int>(cpus.size());
  const int first = boundSocket(0);
  if (first < 0) {
    error = std::string("cannot bind the UDP reference: ") + std::strerror(errno);
    return false;
  }
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ::getsockname(first, reinterpret_cast<sockaddr*>(&local), &length);
  port_ = ntohs(local.sin_port);
  std::vector<int> fds{first};
  for (int i = 1; i < readers; ++i) {
    const int fd = boundSocket(port_);
    if (fd < 0) break;
    fds.push_back(fd);
  }
  pid_ = ::fork();
  if (pid_ < 0) {
    error = std::string("fork: ") + std::strerror(errno);
    for (int fd : fds) ::close(fd);
    return false;
  }
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    for (size_t i = 1; i < fds.size(); ++i)
      std::thread([&, i] {
        if (!cpus.empty()) pin(cpus[i]);
        serve(fds[i], answers, bytes);
      }).detach();
    if (!cpus.empty()) pin(cpus[0]);
    serve(fds[0], answers, bytes);
  }
  // The child holds the sockets; the parent's copies go.
  for (int fd : fds) ::close(fd);
  return true;
}

void UdpEchoReference::stop() {
  if (pid_ > 0) stopChildProcess(pid_, 5000);
  pid_ = -1;
}
