// FrameCodec: the zlib side of compressed frames. A compressed frame has the marker 0xD4
// instead of 0xE3; its body is the opcode followed by the zlib stream (RFC 1950, as
// compress2 makes it) of the fields. deflate gives a stream only when it is smaller than
// what it packs; inflate never writes more than the bound it is given, so a small stream
// cannot expand without limit. Stateless: any thread. Buffers it hands out are malloc4
// blocks that the caller owns (free4).
#pragma once
#include <cstdint>

class FrameCodec {
 public:
  static constexpr uint8_t kMarker = 0xD4;
  // Bodies (opcode and fields) of at most this many bytes always go as they are.
  static constexpr uint32_t kSmallBody = 1024;
  // The bit of the server's flags (0x40) and of a client's capability tag: reads and
  // writes compressed frames.
  static constexpr uint32_t kCompressionFlag = 0x01;
  // The same for files of 4 GiB and more (64-bit sizes).
  static constexpr uint32_t kLargeFilesFlag = 0x100;
  // The capability tag of a login record: an integer tag whose name is this one byte.
  static constexpr char kCapabilityTagName[] = "\x20";
  // zlib's compression level for outgoing frames (see docs/performance.md).
  static constexpr int kLevel = 1;

  // Deflates n bytes at in into out, which has room bytes; the stream's length, or 0
  // when it does not fit in room (give room below n to take only a gain).
  static uint32_t deflate(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t room);

  enum class Inflated { kDone, kCorrupt, kTooLarge };
  struct Output {
    uint8_t* buffer = nullptr;  // malloc4; null unless kDone
    uint32_t length = 0;        // reserve plus the bytes inflated
  };
  // Inflates the zlib stream that is exactly in[0..n) into a new buffer whose first
  // reserve bytes are left for the caller; the stream may give at most limit bytes.
  // kCorrupt for a damaged or cut stream or bytes after its end, kTooLarge when it
  // would give more than limit (nothing is kept either way). Raises "out of memory"
  // when a buffer cannot be had.
  static Inflated inflate(const uint8_t* in, uint32_t n, uint32_t reserve, uint32_t limit, Output& out);
};
