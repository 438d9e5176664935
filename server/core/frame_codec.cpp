#include "server/core/frame_codec.h"

#include <zlib.h>

#include "i4min/error/error.h"
#include "i4min/memory/malloc4.h"

namespace {

// The first output buffer: a few times the stream, since frames of records and texts
// pack about four to one; it doubles as the stream needs, never past the limit.
constexpr uint32_t kFirstGuessFactor = 4;
constexpr uint32_t kSmallestBuffer = 4096;

uint64_t smaller(uint64_t a, uint64_t b) { return a < b ? a : b; }

}  // namespace

uint32_t FrameCodec::deflate(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t room) {
  uLongf length = room;
  const int result = ::compress2(out, &length, in, n, kLevel);
  if (result == Z_MEM_ERROR) I4_RAISE("server\\tasks\\frame_codec", 24, "out of memory");
  return result == Z_OK ? static_cast<uint32_t>(length) : 0;
}

FrameCodec::Inflated FrameCodec::inflate(const uint8_t* in, uint32_t n, uint32_t reserve, uint32_t limit,
                                         Output& out) {
  out = Output{};
  z_stream stream{};
  if (::inflateInit(&stream) != Z_OK) I4_RAISE("server\\tasks\\frame_codec", 33, "out of memory");
  // One byte of room past the limit tells a stream that ends exactly there from one
  // that would go on.
  const uint64_t most = static_cast<uint64_t>(limit) + 1;
  uint64_t capacity = smaller(most, static_cast<uint64_t>(n) * kFirstGuessFactor + kSmallestBuffer);
  uint8_t* buffer = nullptr;
  Inflated outcome = Inflated::kCorrupt;
  try {
    buffer = static_cast<uint8_t*>(malloc4(reserve + capacity));
    stream.next_in = const_cast<uint8_t*>(in);
    stream.avail_in = n;
    uint64_t done = 0;
    for (;;) {
      stream.next_out = buffer + reserve + done;
      stream.avail_out = static_cast<uInt>(capacity - done);
      const int result = ::inflate(&stream, Z_NO_FLUSH);
      done = capacity - stream.avail_out;
      if (result == Z_STREAM_END) {
        if (done > limit)
          outcome = Inflated::kTooLarge;
        else if (stream.avail_in == 0)
          outcome = Inflated::kDone;  // else bytes follow the stream's end
        break;
      }
      if (result == Z_MEM_ERROR) I4_RAISE("server\\tasks\\frame_codec", 55, "out of memory");
      if (result != Z_OK && result != Z_BUF_ERROR) break;  // damaged data, or a dictionary we never set
      if (done >= most) {
        outcome = Inflated::kTooLarge;
        break;
      }
      if (stream.avail_out > 0) break;  // all input used and the stream not ended: cut short
      capacity = smaller(most, capacity * 2);
      buffer = static_cast<uint8_t*>(realloc4(buffer, reserve + capacity));
    }
    if (outcome == Inflated::kDone) {
      out.length = static_cast<uint32_t>(reserve + done);
      // The frame may wait in its handler a while: keep no slack.
      out.buffer = static_cast<uint8_t*>(realloc4(buffer, out.length > 0 ? out.length : 1));
      buffer = nullptr;
    }
  } catch (...) {
    ::inflateEnd(&stream);
    free4(buffer);
    throw;
  }
  ::inflateEnd(&stream);
  free4(buffer);
  return outcome;
}
