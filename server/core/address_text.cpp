#include "server/core/address_text.h"

#include <cstdio>

#include "i4min/memory/malloc4.h"
#include "i4min/network/address.h"

const char* ipToText(uint32_t ip, i4_string& out) {
  char text[kDottedIpSize];
  out = i4_dotted_ip(ip, text);
  return out.c_str();
}

namespace {

// One "%d" conversion: blanks, an optional sign, at least one digit. The value is
// kept modulo 2^32, which leaves its low 8 bits exact however long the number is.
bool readNumber(const char*& p, uint32_t& value) {
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (*p < '0' || *p > '9') return false;
  uint32_t n = 0;
  while (*p >= '0' && *p <= '9') n = n * 10 + static_cast<uint32_t>(*p++ - '0');
  value = negative ? 0u - n : n;
  return true;
}

}  // namespace

uint32_t textToIp(const char* text) {
  if (!text) return 0;
  uint32_t ip = 0;
  const char* p = text;
  for (int i = 0; i < 4; ++i) {
    if (i > 0 && *p++ != '.') return 0;
    uint32_t number;
    if (!readNumber(p, number)) return 0;
    ip |= (number & 0xFF) << (8 * i);
  }
  return ip;
}

uint32_t addressIp(i4_address* address) {
  auto* ip = dynamic_cast<i4_ip_address*>(address);
  return ip ? ip->ip() : 0;
}

const char* addressText(i4_address* address, i4_string& out) { return ipToText(addressIp(address), out); }

char* hashToHex(const uint8_t* hash) {
  static const char kDigits[] = "0123456789abcdef";
  char* text = static_cast<char*>(malloc4(33));
  for (int i = 0; i < 16; ++i) {
    text[2 * i] = kDigits[hash[i] >> 4];
    text[2 * i + 1] = kDigits[hash[i] & 15];
  }
  text[32] = 0;
  return text;
}
