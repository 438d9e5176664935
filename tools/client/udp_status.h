// The UDP status query: a datagram 0xE3 0x96 with a 32-bit value of ours to the
// server's UDP port (client port + 4), answered by 0xE3 0x97, the value echoed, the
// number of users and the number of files (a server with large files on adds more fields,
// which are not read). Stateless: any thread.
#pragma once
#include <cstdint>
#include <string>

#include "tools/client/server_messages.h"

constexpr uint8_t kUdpStatusQuery = 0x96;
constexpr uint8_t kUdpStatusAnswer = 0x97;

// Asks up to `tries` times, each waiting timeoutMs / tries; answers that do not echo
// our value are ignored. False with a reason when no answer came.
bool queryUdpStatus(const std::string& host, uint16_t udpPort, int timeoutMs, ServerStatus& out,
                    std::string& error, int tries = 3);
