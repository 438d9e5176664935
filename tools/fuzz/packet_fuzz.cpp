// Frame reception over an in-memory socket that hands out the input in chunks of the
// sizes the input chooses (0: nothing now, 255: all asked for; in units of a byte for
// every 4 KiB of input, started ones included), then reports the peer closed. Every
// outcome is compared with a plain parse of the same bytes: a frame completes with
// exactly its body and never reads past it, a bad marker fails on the fifth header
// byte, an empty or oversized length fails on it too, and a frame cut short fails when
// the peer closes. Each completed frame is sent back (as a clone) in chunks and must
// come out as the same bytes. With the first byte's top bit set the packet also takes
// compressed frames (marker 0xD4): a whole one must give what zlib itself inflates
// (within the frame limit), or fail when zlib cannot read it or it inflates past the
// limit, and its clone goes out as its plain twin. Inputs are mutated as frames half of
// the time (frame_mutator.h), so that bodies past the receive buffer's first 64 KiB
// come up; how many inputs had one pass that size as it arrived is said at the end.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "i4min/network/socket.h"
#include "server/core/frame_codec.h"
#include "server/tasks/packet.h"
#include "tools/fuzz/frame_mutator.h"
#include "tools/fuzz/fuzz_support.h"

namespace {

// A socket without a handle whose reads and writes go to memory, in planned steps.
class MemorySocket : public i4_socket {
 public:
  MemorySocket(std::string input, std::vector<uint8_t> plan, uint32_t unit)
      : i4_socket(-1, 1), input_(std::move(input)), plan_(std::move(plan)), unit_(unit) {}

  uint32_t read(void* buffer, uint32_t count) override {
    FUZZ_CHECK(count > 0);
    FUZZ_CHECK(position_ + count <= frameEnd_);
    if (position_ >= input_.size()) return I4_SOCKET_ERROR;
    uint32_t n = step(count);
    if (n > input_.size() - position_) n = static_cast<uint32_t>(input_.size() - position_);
    std::memcpy(buffer, input_.data() + position_, n);
    position_ += n;
    return n;
  }
  uint32_t write(const void* buffer, uint32_t count) override {
    FUZZ_CHECK(count > 0);
    uint32_t n = step(count);
    output_.append(static_cast<const char*>(buffer), n);
    return n;
  }
  // Header and body in one step, as the socket's one system call takes them.
  uint32_t write_pair(const void* first, uint32_t first_count, const void* second,
                      uint32_t second_count) override {
    std::string both(static_cast<const char*>(first), first_count);
    both.append(static_cast<const char*>(second), second_count);
    return write(both.data(), static_cast<uint32_t>(both.size()));
  }

  size_t position() const { return position_; }
  // Reads may not ask for bytes past this position (the end of the current frame).
  void setFrameEnd(size_t end) { frameEnd_ = end; }
  std::string takeOutput() { return std::move(output_); }

 private:
  uint32_t step(uint32_t count) {
    uint8_t p = plan_[next_++ % plan_.size()];
    uint32_t n = p == 255 ? count : p * unit_;
    return n < count ? n : count;
  }

  std::string input_;
  std::vector<uint8_t> plan_;
  uint32_t unit_;
  size_t next_ = 0;
  size_t position_ = 0;
  size_t frameEnd_ = SIZE_MAX;
  std::string output_;
};

uint32_t le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])) << (8 * i);
  return v;
}

enum class Reference { kDone, kCorrupt, kTooLarge };

// zlib's own reading of a whole stream, bounded by limit.
Reference referenceInflate(const std::string& stream, uint32_t limit, std::string& out) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return Reference::kCorrupt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  Reference result = Reference::kCorrupt;
  char chunk[16384];
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    const int r = inflate(&z, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - z.avail_out);
    if (out.size() > limit) {
      result = Reference::kTooLarge;
      break;
    }
    if (r == Z_STREAM_END) {
      result = z.avail_in == 0 ? Reference::kDone : Reference::kCorrupt;
      break;
    }
    if (r != Z_OK || (z.avail_in == 0 && z.avail_out > 0)) break;
  }
  inflateEnd(&z);
  return result;
}

// Inputs played, and those with a frame whose body passed the buffer's first 64 KiB
// while it arrived (so the buffer grew); the largest body so.
struct Growth {
  unsigned long long inputs = 0;
  unsigned long long grew = 0;
  uint32_t largest = 0;
};
Growth growth;

void reportGrowth() {
  std::fprintf(stderr,
               "packet_fuzz: %llu of %llu inputs took a frame body past 64 KiB as it arrived (largest %u)\n",
               growth.grew, growth.inputs, growth.largest);
}

void sendBack(const Packet& received, const std::string& frame, std::vector<uint8_t> plan, uint32_t unit) {
  Packet* copy = received.clone();
  MemorySocket out(std::string(), std::move(plan), unit);
  int code = kPacketPending;
  for (size_t calls = 0; code == kPacketPending && calls < 4 * frame.size() / unit + 64; ++calls) {
    uint32_t moved = 0;
    code = copy->send(&out, moved);
  }
  // A plan of only empty steps never gets anything out: that is a pending send.
  if (code == kPacketDone) FUZZ_CHECK(out.takeOutput() == frame);
  FUZZ_CHECK(code != kPacketFailed);
  delete copy;
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
  const size_t prefix = size > 0 ? 1 + data[0] % 16 + 1 : 0;
  return fuzz::mutateFrames(data, size, maxSize, seed, prefix);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::setUp();
  static const bool reporting = std::atexit(reportGrowth) == 0;
  (void)reporting;
  if (size < 2) return 0;
  const size_t planLength = data[0] % 16 + 1;
  if (size < 1 + planLength) return 0;
  const bool takeCompressed = (data[0] & 0x80) != 0;
  std::vector<uint8_t> plan(data + 1, data + 1 + planLength);
  const std::string input(reinterpret_cast<const char*>(data + 1 + planLength), size - 1 - planLength);

  ++growth.inputs;
  bool grew = false;
  // Longer inputs go in longer steps, so that no input takes more than a few thousand.
  const uint32_t unit = 1 + static_cast<uint32_t>(input.size() / 4096);
  MemorySocket socket(input, plan, unit);
  Packet packet;
  packet.setAcceptCompressed(takeCompressed);
  size_t frameStart = 0;
  const size_t maxCalls = 4 * input.size() / unit + 64;
  for (size_t calls = 0; calls < maxCalls; ++calls) {
    // What the frame starting at frameStart should give.
    const size_t left = input.size() - frameStart;
    const bool headerThere = left >= 5;
    const uint8_t marker = headerThere ? static_cast<uint8_t>(input[frameStart]) : 0;
    const bool compressed = takeCompressed && marker == FrameCodec::kMarker;
    const bool goodMarker = headerThere && (marker == Packet::kMarker || compressed);
    const uint32_t length = headerThere ? le32(input, frameStart + 1) : 0;
    const bool goodLength = length > 0 && length <= Packet::kMaxBodyLength;
    const bool whole = headerThere && goodMarker && goodLength && left - 5 >= length;
    socket.setFrameEnd(frameStart + 5 + (goodMarker && goodLength ? length : 0));

    const size_t before = socket.position();
    uint32_t moved = 0;
    const int code = packet.receive(&socket, moved);
    FUZZ_CHECK(moved == socket.position() - before);
    // Bytes as they came, before any inflating (a whole frame: all it declared): past
    // the first 64 KiB only in a grown buffer.
    const uint32_t arrived = code == kPacketDone           ? length
                             : packet.receivedCompressed() ? 0
                                                           : packet.bodyDone();
    if (arrived > 64 * 1024) {
      if (!grew) ++growth.grew;
      grew = true;
      growth.largest = std::max(growth.largest, arrived);
    }
    if (code == kPacketPending) {
      FUZZ_CHECK(socket.position() < input.size() || !whole);
      continue;
    }
    std::string plain;
    Reference reference = Reference::kDone;
    if (whole && compressed) {
      reference =
          referenceInflate(input.substr(frameStart + 6, length - 1), Packet::kMaxBodyLength - 1, plain);
      plain.insert(plain.begin(), input[frameStart + 5]);
    }
    if (code == kPacketFailed && whole && compressed && reference != Reference::kDone) {
      FUZZ_CHECK(socket.position() == frameStart + 5 + length);
      FUZZ_CHECK(packet.badLength() == (reference == Reference::kTooLarge));
      return 0;
    }
    if (code == kPacketFailed) {
      if (headerThere && (!goodMarker || !goodLength)) {
        FUZZ_CHECK(socket.position() == frameStart + 5);
        FUZZ_CHECK(packet.badLength() == (goodMarker && !goodLength));
      } else {
        FUZZ_CHECK(!whole);
        FUZZ_CHECK(socket.position() == input.size());
        FUZZ_CHECK(!packet.badLength());
      }
      return 0;
    }
    FUZZ_CHECK(code == kPacketDone);
    FUZZ_CHECK(whole);
    FUZZ_CHECK(reference == Reference::kDone);
    FUZZ_CHECK(socket.position() == frameStart + 5 + length);
    FUZZ_CHECK(packet.receivedCompressed() == compressed);
    const std::string body = compressed ? plain : input.substr(frameStart + 5, length);
    FUZZ_CHECK(packet.bodyLength() == body.size());
    FUZZ_CHECK(std::memcmp(packet.body().buffer(), body.data(), body.size()) == 0);
    FUZZ_CHECK(packet.body().tell() == 0);
    std::string twin = std::string(1, static_cast<char>(Packet::kMarker)) + std::string(4, '\0') + body;
    for (int i = 0; i < 4; ++i) twin[1 + i] = static_cast<char>(body.size() >> (8 * i));
    sendBack(packet, twin, plan, unit);
    packet.reset();
    frameStart += 5 + length;
  }
  return 0;
}
