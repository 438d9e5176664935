// The library's own formatted printing: its conversion table, skipped widths, the
// write pattern, the result count and the cut of i4_vsnprintf.
#include "i4min/string/print.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "i4min/file/buffer_file.h"
#include "i4min/file/file.h"
#include "i4min/memory/malloc4.h"
#include "i4min/string/string.h"

namespace {

// Formats into 256 bytes on the stack, so a result of more than 255 characters would arrive cut.
// The returned string copies up to the first zero byte.
std::string format(const char* fmt, ...) {
  char buffer[256];
  va_list arguments;
  va_start(arguments, fmt);
  i4_vsnprintf(buffer, sizeof buffer, fmt, arguments);
  va_end(arguments);
  return buffer;
}

// Keeps each write call apart; has no position.
class WriteLog : public i4_file {
 public:
  uint32_t read(void*, uint32_t) override { return 0; }
  // Claims full success and stores the bytes as a separate element, so a test can see where one
  // call ended and the next began.
  uint32_t write(const void* source, uint32_t count) override {
    writes.emplace_back(static_cast<const char*>(source), count);
    return count;
  }
  uint32_t seek(uint32_t) override { return 0; }
  uint32_t size() override { return 0; }
  uint32_t tell() override { return 0; }
  std::vector<std::string> writes;
};

class Point : public i4_printable {
 public:
  // Prints through the same stream it is given, so the nested output lands in the middle of the
  // outer format.
  uint32_t print(i4_file& stream) override { return i4_print(stream, "(%d,%d)", 3, 4); }
};

}  // namespace

TEST(Print, Conversions) {
  EXPECT_EQ(format("%d|%u|%x|%o", -5, 5, 255, 8), "-5|5|ff|10");
  EXPECT_EQ(format("%i %d %d", 0, INT_MAX, INT_MIN), "0 2147483647 -2147483648");
  EXPECT_EQ(format("%u %x %o", UINT_MAX, 0xDEADBEEFu, 0u), "4294967295 deadbeef 0");
  // 0x142 is cut to 0x42, which is 'B'.
  EXPECT_EQ(format("%c%c", 'A', 0x142), "AB");  // only the low byte
  EXPECT_EQ(format("[%s][%s]", "text", static_cast<const char*>(nullptr)), "[text][]");
  EXPECT_EQ(format("100%%"), "100%");
  EXPECT_EQ(format("%p", reinterpret_cast<void*>(0xabc)), "abc");
}

TEST(Print, FlagsWidthsAndUnknownLettersAreSkipped) {
  EXPECT_EQ(format("%5.2d", 7), "7");
  EXPECT_EQ(format("%-08s|%+d", "ab", 3), "ab|3");
  EXPECT_EQ(format("%ld", 7), "d");   // the l is the conversion: nothing consumed
  EXPECT_EQ(format("%X%d", 5), "5");  // neither does X
  // f, e and h print nothing and take no argument, so the 9 is still there for the final %d.
  EXPECT_EQ(format("%f|%e|%h%d", 9), "||9");
  EXPECT_EQ(format("end%"), "end");
  EXPECT_EQ(format("end%5"), "end");
  EXPECT_EQ(format("%5%"), "%");
}

TEST(Print, StringsAndPrintableObjects) {
  i4_string text("owned"), none;
  Point point;
  EXPECT_EQ(format("%S|%S|%S", &text, &none, static_cast<const i4_string*>(nullptr)), "owned||");
  // The casts matter: variadic arguments are not converted to a base class, so the pointer must
  // already have the type the formatter reads.
  EXPECT_EQ(format("%I|%I", static_cast<i4_printable*>(&point), static_cast<i4_printable*>(nullptr)),
            "(3,4)|NULL");
}

TEST(Print, LiteralBytesOneAWriteNumbersInOne) {
  WriteLog log;
  EXPECT_EQ(i4_print(log, "ab%d.%x", -1234, 0x1f), 0u);  // no position kept: 0
  // The sign travels with its digits in a single write.
  EXPECT_EQ(log.writes, (std::vector<std::string>{"a", "b", "-1234", ".", "1f"}));
}

TEST(Print, ResultIsTheBytesTheStreamMoved) {
  i4_buffer_file stream(nullptr, 0, 16);
  stream.write("pre", 3);
  // Counts only this call: 3 for the key, 1 for '=' and 7 digits make 11, without the 3 bytes of
  // "pre".
  EXPECT_EQ(i4_print(stream, "%s=%u", "key", 1234567u), 11u);
  // The length comes from tell(), 3 + 11 = 14, so the buffer needs no terminator.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(stream.buffer()), stream.tell()), "prekey=1234567");
  free4(stream.buffer());
}

TEST(Print, SnprintfCutsToOneLessThanTheBuffer) {
  char buffer[12];
  // The filler makes a write beyond the limit visible. With a limit of 8, seven characters and the
  // terminator fill indexes 0 to 7.
  std::memset(buffer, '#', sizeof buffer);
  i4_snprintf(buffer, 8, "%s", "abcdefghijklmnopqrst");
  EXPECT_STREQ(buffer, "abcdefg");
  EXPECT_EQ(buffer[8], '#');  // nothing written past n
  // A number is cut like any text: the sign and six digits remain.
  EXPECT_STREQ(i4_snprintf(buffer, 8, "%d", -1234567890), "-123456");
  EXPECT_STREQ(i4_snprintf(buffer, 1, "abc"), "");
  // The call before left a terminator here. With a size of 0 not even that may be written, so the
  // mark has to survive.
  buffer[0] = '#';
  i4_snprintf(buffer, 0, "abc");
  EXPECT_EQ(buffer[0], '#');
  EXPECT_STREQ(i4_snprintf(buffer, sizeof buffer, "fits %d", 42), "fits 42");
}
