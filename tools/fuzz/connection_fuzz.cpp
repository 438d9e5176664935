// A client connection's whole path over a socket pair: the input's bytes reach the
// connection's socket in chunks of the sizes the input chooses, the connection's
// doTask runs as a worker would, and a socket pool that is never started takes a
// connection that asked to go apart, as in the server. Everything the server writes
// back must be frames of well-formed messages, and once the peer has closed, the
// connection must be gone. The file index is the kept one of its kind
// (shared_index.h); in twin runs each input is played again on a new index and must
// draw the same bytes.
//
// Input: a flags byte (bit 0 keyword index, bit 1 the compression setting on), a plan
// length byte, the plan (chunk sizes, 0 meaning nothing this step, in units of a byte
// for every 4 KiB of input, started ones included), then the bytes the client sends.
// With compression on, compressed frames from the client are taken, and a compressed
// answer must be a zlib stream of a well-formed message above 1 KiB that packed
// smaller. Inputs are mutated as frames half of the time (frame_mutator.h), so that
// bodies past the receive buffer's first 64 KiB come up; how many inputs had one pass
// that size as it arrived is said at the end.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "i4min/network/socket.h"
#include "server/core/frame_codec.h"
#include "server/core/server_settings.h"
#include "server/records/file_list.h"
#include "server/records/meta.h"
#include "server/records/meta_tag.h"
#include "server/search/file_index.h"
#include "server/service/client_connection.h"
#include "server/service/client_table.h"
#include "server/service/room_list.h"
#include "server/tasks/packet.h"
#include "server/tasks/socket_pool.h"
#include "tools/fuzz/frame_mutator.h"
#include "tools/fuzz/fuzz_support.h"
#include "tools/fuzz/shared_index.h"

namespace {

// The connection as the pool's worker runs it, told what the socket is ready for.
class RunClient : public ClientConnection {
 public:
  using ClientConnection::ClientConnection;
  void step(SocketPool& pool) {
    isReady();
    doTask(&pool);
    pool.taskDone(this);
  }
  // Body bytes of the frame being received that came as they are (not inflated).
  uint32_t bodyArrived() const { return inPacket_.receivedCompressed() ? 0 : inPacket_.bodyDone(); }
};

// Inputs played, and those with a frame whose body passed the buffer's first 64 KiB
// while it arrived (so the buffer grew); the largest body so.
struct Growth {
  unsigned long long inputs = 0;
  unsigned long long grew = 0;
  uint32_t largest = 0;
};
Growth growth;

void reportGrowth() {
  std::fprintf(
      stderr,
      "connection_fuzz: %llu of %llu inputs took a frame body past 64 KiB as it arrived (largest %u)\n",
      growth.grew, growth.inputs, growth.largest);
}

class HighClient : public ClientConnection {
 public:
  HighClient() : ClientConnection(nullptr, nullptr) {
    setId(0x0A00000A);
    port_ = 4662;
    record().setClientId(id_);
    record().setName("alice high");
  }
};

// zlib's own reading of a whole compressed body (opcode, stream); false when it fails.
bool inflateBody(const std::string& packed, std::string& body) {
  body.assign(1, packed[0]);
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data() + 1));
  z.avail_in = static_cast<uInt>(packed.size() - 1);
  char chunk[16384];
  int r = Z_OK;
  while (r == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    r = inflate(&z, Z_NO_FLUSH);
    body.append(chunk, sizeof chunk - z.avail_out);
  }
  const bool whole = r == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return whole;
}

// Splits what the server sent into frames; false when one is malformed. A frame still
// coming stays in `bytes`.
bool takeFrames(std::string& bytes, bool compression) {
  size_t at = 0;
  while (bytes.size() - at >= 5) {
    const uint8_t marker = static_cast<uint8_t>(bytes[at]);
    if (marker != Packet::kMarker && !(compression && marker == FrameCodec::kMarker)) return false;
    uint32_t length = 0;
    for (int i = 0; i < 4; ++i)
      length |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1 + i])) << (8 * i);
    if (length == 0) return false;
    if (bytes.size() - at - 5 < length) break;
    std::string body = bytes.substr(at + 5, length);
    if (marker == FrameCodec::kMarker) {
      std::string plain;
      if (!inflateBody(body, plain) || plain.size() <= FrameCodec::kSmallBody || plain.size() <= body.size())
        return false;
      body = plain;
    }
    if (!fuzz::wellFormedServerMessage(body)) return false;
    at += 5 + length;
  }
  bytes.erase(0, at);
  return true;
}

void readAll(int fd, std::string& into) {
  // Static: the sanitizer would poison and clear a stack array this large at every call.
  static char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) return;
    into.append(buffer, static_cast<size_t>(n));
  }
}

// Plays one input (flags byte, plan, bytes sent) and gives every byte the server sent.
std::string play(uint8_t flags, const std::vector<uint8_t>& plan, const std::string& input, bool freshIndex) {
  const bool compression = (flags & 2) != 0;
  serverSettings()->compression_ = compression;
  fuzz::installIndex(flags & 1, nullptr, freshIndex);
  clientTable()->setIdState(1, 0, false);
  auto high = std::make_unique<HighClient>();
  fuzz::offerFiles(*high, {{1, "song one.mp3"}, {2, "shared file"}});

  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0);
  const int peer = fds[1];
  SocketPool pool;
  auto* client = new RunClient(new i4_socket(fds[0], 1), &pool);
  pool.add(client);

  std::string received, transcript;
  bool grew = false;
  auto take = [&] {
    const size_t before = received.size();
    readAll(peer, received);
    transcript.append(received, before, std::string::npos);
    FUZZ_CHECK(takeFrames(received, compression));
  };
  auto run = [&] {
    if (pool.isActive(client)) {  // taken apart when it asked to go
      client->step(pool);
      if (pool.isActive(client) && client->bodyArrived() > 64 * 1024) {
        growth.largest = std::max(growth.largest, client->bodyArrived());
        grew = true;
      }
    }
    take();
  };
  size_t sent = 0;
  // Longer inputs go in longer steps, so that no input takes more than a few thousand.
  const size_t unit = 1 + input.size() / 4096;
  for (size_t steps = 0;
       sent < input.size() && steps < 4 * input.size() / unit + 64 && pool.activeCount() > 0; ++steps) {
    size_t chunk = plan[steps % plan.size()] * unit;
    if (chunk > input.size() - sent) chunk = input.size() - sent;
    if (chunk > 0) {
      ssize_t n = ::send(peer, input.data() + sent, chunk, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
    }
    run();
  }
  // The answers still queued go out; then the client closes its side.
  for (int steps = 0; steps < 10000 && pool.activeCount() > 0 && !client->sendQueue().empty(); ++steps) run();
  ::shutdown(peer, SHUT_WR);
  for (int steps = 0; steps < 10000 && pool.activeCount() > 0; ++steps) run();
  // A peer that closed leaves no connection behind, and every answer came whole.
  FUZZ_CHECK(pool.activeCount() == 0);
  take();
  ::close(peer);

  FUZZ_CHECK(fileIndex()->fileCount() == 2);
  high.reset();
  FUZZ_CHECK(clientTable()->clientCount() == 0);
  FUZZ_CHECK(fileIndex()->fileCount() == 0);
  fuzz::uninstallIndex();
  if (grew && !freshIndex) ++growth.grew;
  return transcript;
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
  const size_t prefix = size > 1 ? 2 + data[1] % 16 + 1 : 0;
  return fuzz::mutateFrames(data, size, maxSize, seed, prefix);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    fuzz::setUp();
    std::atexit(reportGrowth);
    serverSettings()->clearWelcomeLines();
    serverSettings()->addWelcomeLine("Hello");
    roomList()->clear();
    roomList()->addRoom("Lobby");
    return true;
  }();
  (void)once;
  if (size < 2) return 0;
  const size_t planLength = data[1] % 16 + 1;
  if (size < 2 + planLength) return 0;
  const std::vector<uint8_t> plan(data + 2, data + 2 + planLength);
  const std::string input(reinterpret_cast<const char*>(data + 2 + planLength), size - 2 - planLength);
  ++growth.inputs;
  const std::string sent = play(data[0], plan, input, false);
  if (fuzz::twinRuns()) FUZZ_CHECK(play(data[0], plan, input, true) == sent);
  return 0;
}
