#include "tools/load/process_probe.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

// The sum of user and system time is in clock ticks and counts from the start of the process, so a
// load figure needs the difference of two readings. On failure ticks is left untouched.
bool processCpuTicks(pid_t pid, uint64_t& ticks) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // The command name may hold spaces and parentheses: fields start after the last ')'.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  // For "7 (a) b) S 1" the rest is " S 1", so the count below starts with S as field 3.
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  uint64_t utime = 0, stime = 0;
  // After ')' come state (field 3) and onwards; utime is field 14, stime field 15.
  for (int n = 3; n <= 15 && (fields >> field); ++n) {
    if (n == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (n == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  // A line that ends before field 15 leaves the stream failed, and no partial sum is returned.
  if (!fields) return false;
  ticks = utime + stime;
  return true;
}

// Gives 0 when the process is gone or its status has no VmRSS line.
uint64_t processResidentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    unsigned long long kb = 0;
    if (std::sscanf(line.c_str(), "VmRSS: %llu kB", &kb) == 1) return kb * 1024;
  }
  return 0;
}

uint64_t processStatmResidentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  unsigned long long size = 0, resident = 0;
  if (!(in >> size >> resident)) return 0;
  // statm counts in pages: 2560 resident pages of 4096 bytes are 10485760 bytes.
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Counts the entries of the fd directory without "." and "..". For the calling process itself the
// count includes the descriptor opened here to read it.
int processOpenDescriptors(pid_t pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!dir) return -1;
  int count = 0;
  while (dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(dir);
  return count;
}

// Gives the soft limit. -1 stands for both "unlimited" and a limit that could not be read.
long processDescriptorLimit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    // The label itself holds spaces, so it is cut off by length before the columns are split.
    std::istringstream fields(line.substr(std::strlen("Max open files")));
    std::string soft;
    fields >> soft;
    if (soft == "unlimited") return -1;
    return std::strtol(soft.c_str(), nullptr, 10);
  }
  return -1;
}

bool queryServerStatus(const std::string& host, uint16_t udpPort, ServerStatus& out, int timeoutMs) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(udpPort);
  if (::inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return false;
  }
  static std::mt19937 random(std::random_device{}());
  const uint32_t value = random();
  uint8_t query[6] = {0xE3, 0x96};
  std::memcpy(query + 2, &value, 4);  // little-endian on this machine, as on the wire
  bool answered = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // A datagram may be lost; the query is sent again every 500 ms until the deadline.
  for (int attempt = 0; attempt < 20 && !answered; ++attempt) {
    if (::send(fd, query, sizeof query, 0) != static_cast<ssize_t>(sizeof query)) break;
    const auto resend = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    for (int reads = 0; reads < 100 && !answered; ++reads) {
      const auto now = std::chrono::steady_clock::now();
      const auto until = std::min(resend, deadline);
      if (now >= until) break;
      pollfd p{fd, POLLIN, 0};
      int wait =
          static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count()) + 1;
      if (::poll(&p, 1, wait) <= 0) continue;
      uint8_t answer[64];
      ssize_t n = ::recv(fd, answer, sizeof answer, 0);
      uint32_t echoed = 0;
      // The long form (a server with large files on) adds fields after these.
      if (n >= 14 && answer[0] == 0xE3 && answer[1] == 0x97) {
        std::memcpy(&echoed, answer + 2, 4);
        if (echoed == value) {
          std::memcpy(&out.clients, answer + 6, 4);
          std::memcpy(&out.files, answer + 10, 4);
          answered = true;
        }
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  ::close(fd);
  return answered;
}

void raiseDescriptorLimit(long& before, long& after, long& hard) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  before = static_cast<long>(limit.rlim_cur);
  hard = static_cast<long>(limit.rlim_max);
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // Read back from the kernel, so it equals before when the limit could not be raised.
  after = static_cast<long>(limit.rlim_cur);
}

// Gives the exit code only if the child exits by itself in time. Death by a signal, SIGTERM
// included, gives -1.
int stopChildProcess(pid_t pid, int timeoutMs) {
  // kill treats 0 and negative numbers as process groups or as every process it may signal, so
  // they must not get through.
  if (pid <= 0) return -1;
  ::kill(pid, SIGTERM);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    // WNOHANG gives 0 while the child still runs. A match also reaps it, so the pid must not be
    // waited for again.
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}
