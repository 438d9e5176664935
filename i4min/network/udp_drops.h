// i4_udp_drops: datagrams the kernel dropped, their socket's receive queue being full,
// at every UDP socket of this host bound to a port (read from /proc/net/udp and
// /proc/net/udp6; 0 when they cannot be read). Any thread; reads two small files.
#pragma once
#include <cstdint>

uint64_t i4_udp_drops(uint16_t port);
