// LimitReports: says on the console, once for each limit and address, that a limit of
// the server bit (a peer it refused, a connection it dropped), so a flood from one
// address does not flood the console. Any thread. Remembers at most kMaxRemembered
// pairs; past that it starts afresh.
#pragma once
#include <cstdint>

// Prints the message (printMessage of the current channel) the first time the limit
// named limit bites for the address ip; later ones are counted only.
void reportLimitOnce(const char* limit, uint32_t ip, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// How often the limit has bitten, for every address (tests, metrics).
uint64_t limitBites(const char* limit);
