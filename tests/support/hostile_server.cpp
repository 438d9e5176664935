/*
 * Runs the server as a separate process under tight limits and watches it from outside. The
 * constructor only writes the settings; start() must succeed before the other calls mean anything,
 * since it launches the process, logs the witness in and records the baseline. Memory and
 * descriptor readings come from /proc, client and file counts from a UDP query, and the wait
 * methods repeat these until they fit or time runs out. The free functions at the end build raw
 * bytes for hostile peers.
 */
#include "support/hostile_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "server/records/meta.h"
#include "support/net_helpers.h"

namespace {

std::string limitSettings() {
  return "verbose=false\nloginTimeout=" + std::to_string(HostileLimits::kLoginTimeout) +
         "\nframeTimeout=" + std::to_string(HostileLimits::kFrameTimeout) +
         "\nmaxConnectionsPerIP=" + std::to_string(HostileLimits::kPerAddress) +
         "\nmaxSendQueue=" + std::to_string(HostileLimits::kSendQueue) +
         "\nmaxTagsPerRecord=" + std::to_string(HostileLimits::kTags) +
         "\nmaxTagBytes=" + std::to_string(HostileLimits::kTagBytes) +
         "\nmaxFilesPerClient=" + std::to_string(HostileLimits::kFiles) +
         "\nudpReplyBudget=" + std::to_string(HostileLimits::kUdpBudget) + "\n";
}

}  // namespace

HostileServer::HostileServer(const std::string& binary, const std::string& extraSettings) : server_(binary) {
  server_.writeSettings(limitSettings() + extraSettings + "console=false\n");
}

bool HostileServer::start() {
  if (!server_.start() || !server_.waitListening(server_.port())) return false;
  if (!witness_.connect(port())) return false;
  LoginInfo info;
  info.hashByte = 0x57;
  info.name = "witness";
  info.port = listener_.port();
  witnessId_ = witness_.login(info);
  // The id must be the client's own address, the high ID; a low ID makes the start fail.
  if (witnessId_ != addressId("127.0.0.1")) return false;
  witness_.drain(200);
  auto song = fileRecord(1, "witness song");
  // Asking for the file's sources over the same connection shows that the record was taken in
  // before the memory level is read.
  if (!witness_.send(0x15, recordListBytes({song.get()})) || !witnessServed()) return false;
  // The level with the witness alone.
  baseline_ = residentBytes();
  return baseline_ > 0;
}

bool HostileServer::witnessServed() {
  if (!witness_.send(0x19, fileHash(1))) return false;
  std::optional<ClientFrame> sources = witness_.readUntil(0x42, 10000);
  // The body holds the 16-byte hash, one count byte and at least one source of 6 bytes, so 23
  // bytes is the least that can be read here.
  if (!sources || sources->body.size() < 17 + 6 || sources->body.substr(0, 16) != fileHash(1)) return false;
  return static_cast<uint8_t>(sources->body[16]) == 1 && readU32(sources->body, 17) == witnessId_;
}

uint64_t HostileServer::residentBytes() const {
  std::FILE* statm = std::fopen(("/proc/" + std::to_string(server_.pid()) + "/statm").c_str(), "r");
  if (statm == nullptr) return 0;
  unsigned long long size = 0, resident = 0;
  // The second number is the resident size in pages: 1000 pages of 4096 bytes give 4096000 bytes.
  const int read = std::fscanf(statm, "%llu %llu", &size, &resident);
  std::fclose(statm);
  return read == 2 ? resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

int HostileServer::openDescriptors() const {
  DIR* dir = ::opendir(("/proc/" + std::to_string(server_.pid()) + "/fd").c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(dir);
  return count;
}

bool HostileServer::withinBudget(uint64_t budget) const {
#ifdef OMBRIX_SANITIZED
  budget *= 4;
#endif
  const uint64_t now = residentBytes();
  // An unreadable size comes back as 0 and must not pass for a small one.
  return now > 0 && now <= baseline_ + budget;
}

bool HostileServer::waitDescriptorsAtMost(int count, int timeoutMs) const {
  return waitFor(
      [&] {
        const int now = openDescriptors();
        // The -1 of a failed reading would otherwise satisfy any limit.
        return now >= 0 && now <= count;
      },
      timeoutMs);
}

bool HostileServer::status(uint32_t& clients, uint32_t& files) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(server_.udpPort()));
  bool ok = false;
  // UDP may lose a datagram either way, so the query is sent up to ten times, each followed by a
  // wait of 500 ms.
  for (int attempt = 0; attempt < 10 && !ok; ++attempt) {
    // A new mark for each attempt, so that a late answer to an earlier query is not taken for this
    // one.
    const uint32_t mark = 0x5AD00000u + static_cast<uint32_t>(attempt);
    const std::string query = std::string("\xE3\x96", 2) + u32(mark);
    ::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    char answer[64];
    while (::poll(&p, 1, 500) > 0) {
      const ssize_t n = ::recv(fd, answer, sizeof answer, 0);
      const std::string got(answer, n > 0 ? static_cast<size_t>(n) : 0);
      // 14 bytes: header 2, mark 4, clients 4, files 4. Anything else is skipped and the wait goes
      // on.
      if (got.size() == 14 && readU32(got, 2) == mark) {
        clients = readU32(got, 6);
        files = readU32(got, 10);
        ok = true;
        break;
      }
    }
  }
  ::close(fd);
  return ok;
}

bool HostileServer::waitClients(uint32_t clients, int timeoutMs) {
  return waitFor(
      [&] {
        uint32_t c = 0, f = 0;
        // An unanswered query counts as not there yet. It can take about five seconds itself, so
        // the wait may overrun timeoutMs.
        return status(c, f) && c == clients;
      },
      timeoutMs);
}

std::string hostileFrame(uint8_t opcode, const std::string& body) {
  // The length covers the opcode as well as the body: a 16-byte body gives 17.
  return u8(0xE3) + u32(static_cast<uint32_t>(body.size() + 1)) + u8(opcode) + body;
}

std::string rawStringTag(const std::string& name, const std::string& value) {
  return u8(2) + wireText(name) + wireText(value);
}

std::string rawIntTag(const std::string& name, uint32_t value) { return u8(3) + wireText(name) + u32(value); }

std::string rawRecord(uint32_t n, const std::string& tagBytes, uint32_t tagCount) {
  // tagCount is written as given, not counted from tagBytes, so a record can claim more or fewer
  // tags than it carries.
  return fileHash(n) + u32(0) + u16(0) + u32(tagCount) + tagBytes;
}

void resetClose(int fd) {
  // Lingering switched on with a time of zero makes close drop unsent data and reset the
  // connection.
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}
