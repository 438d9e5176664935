/*
 * Carries a byte stream over the process's standard streams: reads go straight to descriptor 0,
 * writes go through stdio, and consoleStream hands out one object made on first use.
 */
#include "server/core/console_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {
constexpr uint32_t kPieceSize = 1024;
}  // namespace

uint32_t i4_console_file::read(void* destination, uint32_t count) {
  ssize_t got;
  do {
    got = ::read(0, destination, count);
  } while (got < 0 && errno == EINTR);
  // End of input and a failed read both come back as 0.
  return got > 0 ? static_cast<uint32_t>(got) : 0;
}

uint32_t i4_console_file::write(const void* source, uint32_t count) {
  std::FILE* out = toConsole ? stdout : stderr;
  if (count < kPieceSize) {
    // One terminated text in one piece (it ends at the first zero byte).
    char piece[kPieceSize];
    std::memcpy(piece, source, count);
    piece[count] = '\0';
    std::fputs(piece, out);
  } else {
    const char* bytes = static_cast<const char*>(source);
    // Zero bytes are skipped one by one here, so text after one still goes out, unlike in the
    // short case.
    for (uint32_t i = 0; i < count; ++i)
      if (bytes[i] != '\0') std::fputc(bytes[i], out);
  }
  return count;
}

i4_console_file& consoleStream() {
  static i4_console_file* stream = new i4_console_file;
  return *stream;
}
