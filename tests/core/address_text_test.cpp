// Address and hash texts.
#include "server/core/address_text.h"

#include <gtest/gtest.h>

#include "i4min/memory/malloc4.h"
#include "i4min/network/address.h"

namespace {

TEST(AddressTextTest, TextToIp) {
  // The first number becomes the lowest byte. 300 is 0x12C, so 0x2C is left of it. Text after the
  // fourth number is ignored, but too few numbers, or a blank before a dot, give 0.
  struct Case {
    const char* text;
    uint32_t ip;
  } cases[] = {
      {"1.2.3.4", 0x04030201},
      {"1.2.3.4\n", 0x04030201},
      {"1.2.3.4  \r\n", 0x04030201},
      {" 10. 0.0.7", 0x0700000A},  // blanks before a number, as "%d" skips them
      {"300.2.3.4", 0x0403022C},   // each number keeps its low 8 bits
      {"-1.0.0.1", 0x010000FF},
      {"99999999999.0.0.1", 0x010000FF},  // 99999999999 mod 2^32 ends in 0xFF
      {"1.2.3.4x", 0x04030201},
      {"1.2.3", 0},
      {"1.2.3.", 0},
      {"1 .2.3.4", 0},
      {"a.b.c.d", 0},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(textToIp(c.text), c.ip) << c.text;
  EXPECT_EQ(textToIp(nullptr), 0u);
}

TEST(AddressTextTest, IpToTextAndAddresses) {
  i4_string out;
  EXPECT_STREQ(ipToText(0x04030201, out), "1.2.3.4");
  EXPECT_STREQ(out.c_str(), "1.2.3.4");
  EXPECT_STREQ(ipToText(0xFFFFFFFF, out), "255.255.255.255");
  EXPECT_EQ(textToIp(ipToText(0x0700A8C0, out)), 0x0700A8C0u);

  i4_ip_address address(0x0700A8C0, 4661);
  EXPECT_EQ(addressIp(&address), 0x0700A8C0u);
  EXPECT_STREQ(addressText(&address, out), "192.168.0.7");
  EXPECT_EQ(addressIp(nullptr), 0u);
}

TEST(AddressTextTest, HashToHex) {
  uint8_t hash[16];
  for (int i = 0; i < 16; ++i) hash[i] = static_cast<uint8_t>(i);
  // The text is a new block for each call, and the caller must release it with free4.
  char* text = hashToHex(hash);
  EXPECT_STREQ(text, "000102030405060708090a0b0c0d0e0f");
  free4(text);
  // Bytes above 0x7F must still give exactly two digits, the high one first: 0xA5 becomes "a5".
  hash[0] = 0xFF;
  hash[15] = 0xA5;
  text = hashToHex(hash);
  EXPECT_STREQ(text, "ff0102030405060708090a0b0c0d0ea5");
  free4(text);
}

}  // namespace
