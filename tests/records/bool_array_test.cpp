/*
 * Checks a bit array through its accessors, its raw storage bytes and its stream form. The stream
 * form is a two-byte count, low byte first, followed by the storage, and reading it back replaces
 * the array's size and contents. Out-of-range indices and streams that end early are covered too.
 */
#include "server/records/bool_array.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "i4min/error/error.h"
#include "i4min/file/buffer_file.h"

namespace {

TEST(BoolArray, BitsLiveLeastSignificantFirst) {
  BoolArray bits(10);
  EXPECT_EQ(bits.bits(), 10);
  ASSERT_NE(bits.storage(), nullptr);
  // Bit 9 is bit 1 of byte 1 (9 / 8 = 1, remainder 1), hence 0x02.
  bits.set(9, true);
  EXPECT_EQ(bits.storage()[0], 0x00);
  EXPECT_EQ(bits.storage()[1], 0x02);
  bits.set(0, true);
  bits.set(7, true);
  // Bits 0 and 7 give 0x01 + 0x80.
  EXPECT_EQ(bits.storage()[0], 0x81);
  bits.set(7, false);
  EXPECT_EQ(bits.storage()[0], 0x01);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(bits.get(i), i == 0 || i == 9) << i;
}

TEST(BoolArray, IndicesOutsideTheArrayChangeNothing) {
  BoolArray bits(10);
  bits.set(-1, true);
  bits.set(10, true);
  bits.set(1000, true);
  EXPECT_EQ(bits.storage()[0], 0);
  EXPECT_EQ(bits.storage()[1], 0);
  EXPECT_FALSE(bits.get(-1));
  EXPECT_FALSE(bits.get(1000));
  // A default-constructed array has no bits, so even index 0 is out of range.
  BoolArray empty;
  empty.set(0, true);
  EXPECT_FALSE(empty.get(0));
}

TEST(BoolArray, StreamFormAndRoundTrip) {
  BoolArray bits(10);
  bits.set(0, true);
  bits.set(5, true);
  bits.set(9, true);
  i4_buffer_file stream(std::malloc(30), 30, 1024);
  bits.write(stream);
  ASSERT_EQ(stream.tell(), 4u);
  const uint8_t* written = stream.buffer();
  // 0x0A 0x00 is the count 10. Bits 0 and 5 make 0x21, and bit 9 makes 0x02 in the second byte.
  EXPECT_EQ(std::vector<uint8_t>(written, written + 4), (std::vector<uint8_t>{0x0A, 0x00, 0x21, 0x02}));

  BoolArray back;
  stream.seek(0);
  back.read(stream);
  EXPECT_EQ(back.bits(), 10);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(back.get(i), bits.get(i)) << i;
  std::free(stream.buffer());
}

TEST(BoolArray, ReadOfZeroCountLeavesNoStorage) {
  uint8_t bytes[] = {0x00, 0x00};
  i4_buffer_file stream(bytes, sizeof bytes, 0);
  BoolArray bits(40);
  bits.read(stream);
  EXPECT_EQ(bits.bits(), 0);
  EXPECT_EQ(bits.storage(), nullptr);

  BoolArray empty;
  // The 0xEE filling shows that the two zero count bytes were really written.
  uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  i4_buffer_file sink(out, sizeof out, 0);
  empty.write(sink);
  EXPECT_EQ(sink.tell(), 2u);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 0);
}

TEST(BoolArray, ShortCountRaisesAndKeepsTheArray) {
  uint8_t bytes[] = {0x05};
  i4_buffer_file stream(bytes, sizeof bytes, 0);
  BoolArray bits(3);
  bits.set(1, true);
  // One byte cannot hold the count, so read throws before it touches the existing bits.
  EXPECT_THROW(bits.read(stream), i4_err);
  EXPECT_EQ(bits.bits(), 3);
  EXPECT_TRUE(bits.get(1));
}

TEST(BoolArray, ShortStorageIsReadAsFarAsItGoes) {
  // Count 16 wants 3 bytes; only one follows. The rest stay zero.
  uint8_t bytes[] = {0x10, 0x00, 0xFF};
  i4_buffer_file stream(bytes, sizeof bytes, 0);
  BoolArray bits;
  bits.read(stream);
  EXPECT_EQ(bits.bits(), 16);
  EXPECT_EQ(bits.storage()[0], 0xFF);
  EXPECT_EQ(bits.storage()[1], 0x00);
  EXPECT_EQ(bits.storage()[2], 0x00);
}

}  // namespace
