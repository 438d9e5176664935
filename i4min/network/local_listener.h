// What a small service meant for this machine alone (the metrics endpoint) needs beside
// the network manager: a TCP listener bound to one address (127.0.0.1 unless told
// otherwise), never through a proxy,
// and a half close that tells a peer the answer is complete while its own bytes can
// still be read. Any thread.
#pragma once
#include <cstdint>

class i4_socket;

// A blocking listening socket bound to address:port (address as in sin_addr.s_addr, 0
// for every interface; by default 127.0.0.1), with SO_REUSEADDR, so a restart finds
// the port free while old connections linger; the caller owns it. Null when it cannot
// be made, with errno kept from the call that failed, so the caller can say why.
i4_socket* i4_listen_loopback(uint16_t port, int backlog = 8);
i4_socket* i4_listen_local(uint32_t address, uint16_t port, int backlog = 8);

// Ends the sending side of a connected TCP socket (the peer reads the end of the
// stream); reading goes on. False when the system refused.
bool i4_end_sending(i4_socket* socket);
