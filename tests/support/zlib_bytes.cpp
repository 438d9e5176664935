/*
 * Compresses in one call into a buffer of zlib's worst-case size, and inflates chunk by chunk,
 * accepting only a stream that ends exactly where the input does.
 */
#include "support/zlib_bytes.h"

#include <zlib.h>

std::string zlibPack(const std::string& bytes, int level) {
  uLongf length = ::compressBound(bytes.size());
  std::string out(length, '\0');
  if (::compress2(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(bytes.data()),
                  bytes.size(), level) != Z_OK)
    return std::string();
  out.resize(length);
  return out;
}

std::optional<std::string> zlibUnpack(const std::string& stream) {
  z_stream z{};
  if (::inflateInit(&z) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  std::string out;
  char chunk[65536];
  int result = Z_OK;
  while (result == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    result = ::inflate(&z, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - z.avail_out);
    if (result == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  // Both tests are needed: a cut stream never reaches Z_STREAM_END, and bytes after a whole one
  // leave avail_in above 0.
  const bool whole = result == Z_STREAM_END && z.avail_in == 0;
  ::inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}
