// The UDP door over real loopback sockets: each input is one datagram (after a flags
// byte that turns "public" on or off and chooses the index kind), sent from a local
// socket to the door, whose doTask then runs here. Every answer that comes back must
// be one of the door's messages in its exact shape and fit one datagram; queued
// callback messages must be well formed. Files are published by a high-ID and a low-ID
// client; the discovery lists are emptied after each input and the door's answer
// budgets made new before it, so what earlier inputs drew holds no answer back. The
// file index is the kept one of its kind (shared_index.h); in twin runs each datagram
// is sent again with a new index and must draw the same answers.
//
// Run it in a network namespace of its own (tools/fuzz/run.sh does): an announcement
// is answered at the port it names, on the loopback address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "i4min/error/error.h"
#include "i4min/file/buffer_file.h"
#include "i4min/file/file.h"
#include "i4min/network/address.h"
#include "i4min/network/network.h"
#include "i4min/network/socket.h"
#include "server/core/server_settings.h"
#include "server/records/file_list.h"
#include "server/records/meta.h"
#include "server/records/meta_tag.h"
#include "server/search/file_index.h"
#include "server/service/client_connection.h"
#include "server/service/client_table.h"
#include "server/service/ex_client_door.h"
#include "server/service/server_discovery.h"
#include "server/tasks/packet.h"
#include "tools/fuzz/fuzz_support.h"
#include "tools/fuzz/shared_index.h"

namespace {

// The asker: a UDP socket on 127.0.0.1 with a large receive buffer.
class Asker {
 public:
  Asker() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(fd_ >= 0);
    int size = 4 << 20;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FUZZ_CHECK(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
  }
  void sendTo(uint16_t port, const uint8_t* data, size_t size) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    FUZZ_CHECK(::sendto(fd_, data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(size));
  }
  // Everything already waiting: loopback delivers before sendto returns.
  std::vector<std::string> drain() {
    std::vector<std::string> got;
    std::string buffer(65536, '\0');
    for (int i = 0; i < 1000; ++i) {
      ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n < 0) break;
      got.emplace_back(buffer.data(), static_cast<size_t>(n));
    }
    return got;
  }

 private:
  int fd_ = -1;
};

class FixedClient : public ClientConnection {
 public:
  FixedClient(uint32_t id, const char* name) : ClientConnection(nullptr, nullptr) {
    setId(id);
    port_ = 4662;
    record().setClientId(id);
    record().setName(name);
    uint8_t hash[16];
    std::memset(hash, static_cast<uint8_t>(id), sizeof hash);
    record().setHash(hash);
  }
};

bool readsWhole(const std::string& bytes, size_t from, bool (*reader)(i4_buffer_file&)) {
  std::string copy = bytes.substr(from);
  i4_buffer_file in(copy.data(), static_cast<uint32_t>(copy.size()), 0);
  try {
    if (!reader(in)) return false;
  } catch (const i4_err&) {
    return false;
  }
  return in.tell() == copy.size();
}

bool oneRecord(i4_buffer_file& in) {
  Meta record;
  return record.fromNetwork(in);
}

// 0xA3: two strings, or a challenge, the count 2 and two string tags (Name, Description).
bool wellFormedDescription(const std::string& a) {
  auto u16At = [&](size_t at) {
    return static_cast<size_t>(static_cast<uint8_t>(a[at])) |
           static_cast<size_t>(static_cast<uint8_t>(a[at + 1])) << 8;
  };
  auto text = [&](size_t& at) {
    if (a.size() < at + 2 || a.size() < at + 2 + u16At(at)) return false;
    at += 2 + u16At(at);
    return true;
  };
  size_t at = 2;
  if (text(at) && text(at) && at == a.size()) return true;
  at = 6;
  if (a.size() < 10 || a.substr(at, 4) != std::string("\x02\x00\x00\x00", 4)) return false;
  at += 4;
  for (char id : {'\x01', '\x0B'}) {
    if (a.size() < at + 4 || a.substr(at, 4) != std::string("\x02\x01\x00", 3) + id) return false;
    at += 4;
    if (!text(at)) return false;
  }
  return at == a.size();
}

bool wellFormedAnswer(const std::string& a) {
  if (a.size() < 2 || a.size() > UDPDoor::kBufferSize || static_cast<uint8_t>(a[0]) != 0xE3) return false;
  switch (static_cast<uint8_t>(a[1])) {
    case ExClientDoor::kStatusAnswer:
      return a.size() == 14;
    case ExClientDoor::kSearchResult:
      return readsWhole(a, 2, oneRecord);
    case ExClientDoor::kSources: {
      if (a.size() < 19) return false;
      const uint8_t n = static_cast<uint8_t>(a[18]);
      return n >= 1 && n <= ExClientDoor::kMaxSources && a.size() == 19u + 6u * n;
    }
    case ExClientDoor::kCallbackFailed:
      return a.size() == 6;
    case ExClientDoor::kDescriptionAnswer:
      return wellFormedDescription(a);
    case ExClientDoor::kServerList: {  // an announcement answered at the asker's port
      if (a.size() < 9) return false;
      const uint8_t n = static_cast<uint8_t>(a[8]);
      return a.size() == 9u + 6u * n;
    }
    default:
      return false;
  }
}

// The door, with budgets that can be made new.
class Door : public ExClientDoor {
 public:
  using ExClientDoor::ExClientDoor;
  void newBudgets() { renewBudgets(); }
};

void drainQueue(Connection& connection) {
  while (Packet* p = static_cast<Packet*>(connection.sendQueue().takeFirst())) {
    // Only a callback request (opcode, asker ID, port) is ever queued by the door.
    FUZZ_CHECK(p->bodyLength() == 7);
    FUZZ_CHECK(p->body().buffer()[0] == 0x35);
    delete p;
  }
}

// Sends one datagram (after the flags byte) to the door and gives its answers.
std::string play(Door& door, Asker& asker, uint16_t doorPort, const uint8_t* data, size_t length,
                 bool freshIndex) {
  serverSettings()->isPublic_ = data[0] & 1;
  fuzz::installIndex(data[0] & 2, nullptr, freshIndex);
  door.newBudgets();
  std::string transcript;
  {
    FixedClient low(0x50, "carol low");
    FixedClient high(0x0A00000A, "dave high");
    fuzz::offerFiles(high, {{1, "alpha song.mp3"}, {3, "beta"}});
    fuzz::offerFiles(low, {{2, "alpha low only"}, {3, "beta"}});

    asker.sendTo(doorPort, data + 1, length);
    door.doTask(nullptr);
    const std::vector<std::string> answers = asker.drain();
    FUZZ_CHECK(answers.size() <= ExClientDoor::kMaxResults + 1);
    for (const std::string& answer : answers) {
      FUZZ_CHECK(wellFormedAnswer(answer));
      // A status answer echoes the asker's value with the client and file counts.
      if (static_cast<uint8_t>(answer[1]) == ExClientDoor::kStatusAnswer)
        FUZZ_CHECK(answer == std::string("\xE3\x97", 2) +
                                 std::string(reinterpret_cast<const char*>(data) + 3, 4) + fuzz::u32(2) +
                                 fuzz::u32(4));
      transcript += fuzz::u32(static_cast<uint32_t>(answer.size())) + answer;
    }
    drainQueue(low);
    drainQueue(high);
  }
  FUZZ_CHECK(fileIndex()->fileCount() == 0);
  fuzz::uninstallIndex();
  ServerDiscovery* discovery = serverDiscovery();
  discovery->liveServers().clear();
  discovery->knownServers().deleteAll();
  return transcript;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Door* door = [] {
    fuzz::setUp();
    if (i4_get_network() == nullptr) i4_set_network(new i4_tcpip_network());
    return new Door(nullptr, 0, 500);
  }();
  static Asker asker;
  static uint16_t doorPort = [] {
    FUZZ_CHECK(door->socket() != nullptr);
    std::unique_ptr<i4_ip_address> local(door->socket()->local_address());
    return local->port();
  }();
  if (size < 1) return 0;
  // A datagram longer than the door's buffer is cut by the socket anyway.
  const size_t length = size - 1 > UDPDoor::kBufferSize ? UDPDoor::kBufferSize : size - 1;
  if (length == 0) return 0;
  const std::string answers = play(*door, asker, doorPort, data, length, false);
  if (fuzz::twinRuns()) FUZZ_CHECK(play(*door, asker, doorPort, data, length, true) == answers);
  return 0;
}
