// Text utilities for IPv4 addresses and hashes. An address in a 32-bit field holds the
// first number of the dotted form in its least significant byte. Thread-safe.
#pragma once
#include <cstdint>

#include "i4min/string/string.h"

class i4_address;

// Formats ip as "%d.%d.%d.%d" into out and gives out's text.
const char* ipToText(uint32_t ip, i4_string& out);
// Parses "a.b.c.d" (trailing white space allowed); 0 unless four numbers are read, each
// cut to its low 8 bits. Null gives 0.
uint32_t textToIp(const char* text);
// The IPv4 address of an address object in the layout above (0 for null).
uint32_t addressIp(i4_address* address);
const char* addressText(i4_address* address, i4_string& out);
// A new heap text (free4) of 32 lower-case hex digits of the 16 bytes.
char* hashToHex(const uint8_t* hash);
