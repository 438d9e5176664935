// The zlib codec of compressed frames, read against zlib's own functions: what it packs
// zlib reads back, and what it unpacks is exactly what zlib packed, within the bound.
#include "server/core/frame_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "i4min/memory/malloc4.h"
#include "support/zlib_bytes.h"

namespace {

std::string records(size_t bytes) {
  std::string text;
  for (int n = 0; text.size() < bytes; ++n)
    text += "Name=track " + std::to_string(n) + " gold river.mp3;Size=4000000;";
  text.resize(bytes);
  return text;
}

std::string noise(size_t bytes) {
  std::mt19937 random(7);
  std::string out(bytes, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

struct Unpacked {
  FrameCodec::Inflated result;
  std::string bytes;  // after the reserve
  std::string reserve;
};

Unpacked unpack(const std::string& stream, uint32_t limit, uint32_t reserve = 0) {
  FrameCodec::Output out;
  Unpacked got{FrameCodec::inflate(reinterpret_cast<const uint8_t*>(stream.data()),
                                   static_cast<uint32_t>(stream.size()), reserve, limit, out),
               "", ""};
  if (out.buffer != nullptr) {
    got.reserve.assign(reinterpret_cast<char*>(out.buffer), reserve);
    got.bytes.assign(reinterpret_cast<char*>(out.buffer) + reserve, out.length - reserve);
    free4(out.buffer);
  }
  return got;
}

TEST(FrameCodecTest, DeflateWritesAStreamZlibReads) {
  const std::string plain = records(30000);
  std::vector<uint8_t> out(plain.size());
  const uint32_t n =
      FrameCodec::deflate(reinterpret_cast<const uint8_t*>(plain.data()), static_cast<uint32_t>(plain.size()),
                          out.data(), static_cast<uint32_t>(out.size()));
  ASSERT_GT(n, 0u);
  EXPECT_LT(n * 3, plain.size());
  const std::string stream(reinterpret_cast<char*>(out.data()), n);
  EXPECT_EQ(static_cast<uint8_t>(stream[0]) & 0x0F, 8) << "RFC 1950: deflate method";
  EXPECT_EQ(((static_cast<uint8_t>(stream[0]) << 8) | static_cast<uint8_t>(stream[1])) % 31, 0);
  EXPECT_EQ(zlibUnpack(stream), plain);
}

TEST(FrameCodecTest, DeflateGivesNothingWithoutRoomForAGain) {
  const std::string plain = noise(4096);
  std::vector<uint8_t> out(plain.size() - 1);
  EXPECT_EQ(FrameCodec::deflate(reinterpret_cast<const uint8_t*>(plain.data()), 4096, out.data(), 4095), 0u);
}

TEST(FrameCodecTest, InflateGivesZlibsStreamBackAfterTheReserve) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{5000}, size_t{300000}}) {
    for (const std::string& plain : {records(size), noise(size)}) {
      Unpacked got = unpack(zlibPack(plain), 1 << 20, 3);
      ASSERT_EQ(got.result, FrameCodec::Inflated::kDone) << size;
      EXPECT_EQ(got.bytes, plain) << size;
      EXPECT_EQ(got.reserve.size(), 3u);
    }
  }
}

TEST(FrameCodecTest, TheLimitHoldsForTheInflatedSize) {
  const std::string plain = records(100000);
  const std::string stream = zlibPack(plain);
  EXPECT_EQ(unpack(stream, 100000).result, FrameCodec::Inflated::kDone);
  EXPECT_EQ(unpack(stream, 99999).result, FrameCodec::Inflated::kTooLarge);
  // A bomb: a few kilobytes that would give a gigabyte stop at the bound.
  const std::string bomb = zlibPack(std::string(64u << 20, '\0'), 9);
  ASSERT_LT(bomb.size(), 100000u);
  EXPECT_EQ(unpack(bomb, 8u << 20).result, FrameCodec::Inflated::kTooLarge);
}

TEST(FrameCodecTest, DamagedStreamsAreCorrupt) {
  const std::string plain = records(20000);
  const std::string good = zlibPack(plain);
  // Every cut short, however short.
  for (size_t length = 0; length < good.size(); ++length)
    ASSERT_EQ(unpack(good.substr(0, length), 1 << 20).result, FrameCodec::Inflated::kCorrupt) << length;
  // Every single byte changed: the header check, the data or the checksum finds
  // nearly all (a checksum cannot find every change, and padding bits change nothing);
  // whatever gets through is a whole stream within the bound, as any peer could send.
  size_t found = 0;
  for (size_t at = 0; at < good.size(); ++at) {
    std::string damaged = good;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x20);
    Unpacked got = unpack(damaged, 1 << 20);
    if (got.result != FrameCodec::Inflated::kDone) ++found;
    ASSERT_LE(got.bytes.size(), size_t{1} << 20);
  }
  EXPECT_GE(found * 10, good.size() * 9) << found << " of " << good.size();
  EXPECT_EQ(unpack(good + "x", 1 << 20).result, FrameCodec::Inflated::kCorrupt) << "bytes after the end";
  EXPECT_EQ(unpack(good + good, 1 << 20).result, FrameCodec::Inflated::kCorrupt) << "a second stream";
}

}  // namespace
