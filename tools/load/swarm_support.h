// The pieces both swarms of ombrix-load share: deadlines that a signal cuts short, the
// network form of a record or list, a frame's bytes, the capability tag of every login,
// and the login port that refuses the server's reachability test. Plain functions, any
// thread.
#pragma once
#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "server/service/client_messages.h"

class Meta;
class Serializable;

namespace load {

using Clock = std::chrono::steady_clock;

// The frame marker, the largest frame body taken from the server (anything above is a
// protocol error) and the events one epoll wait takes. The opcodes are the server's own
// (server/service/client_messages.h).
constexpr uint8_t kMarker = 0xE3;
constexpr uint32_t kMaxFrameBody = 16u << 20;
constexpr int kMaxEvents = 1024;

// True while the deadline is ahead and the run was not interrupted.
bool before(Clock::time_point deadline);
// Milliseconds left before the deadline, at least 0.
int msUntil(Clock::time_point deadline);
double microsSince(Clock::time_point start);

// The network form, written by the item's own class.
std::string networkForm(Serializable& item);
// A whole frame: marker, length, opcode, fields.
std::string frameBytes(uint8_t opcode, const std::string& fields);

// Adds the capability tag every login of the tool carries: it takes files of 4 GiB and
// more (FrameCodec::kLargeFilesFlag).
void announceLargeFiles(Meta& login);
// Whether the fields of an ID answer (the ID, then the server's flags when it sent them)
// say that the server takes files of 4 GiB and more.
bool serverTakesLargeFiles(const std::string& idFields);

// Binds a port below 32768 on the server's address (the server reads an announced port
// as signed 16 bits) and never listens on it, so a login announcing it gets a low ID at
// once. False when no port could be had.
bool reserveRefusedPort(const sockaddr_in& server, int& fd, uint16_t& port);

// A non-blocking TCP socket whose small writes go out at once (the round trips measured
// are the target's), or -1.
int openClientSocket();
// Enters fd in epoll (first) or changes its watch: readable, and writable while
// writing, with key as the event's data. True when the kernel took it.
bool watchClientSocket(int epoll, int fd, uint64_t key, bool writing, bool first);

// What every swarm needs before it connects: the tag table, an epoll set and the refused
// port (above). False, with the reason in error, when one could not be had.
bool prepareSwarm(const sockaddr_in& server, int& epoll, int& refusedFd, uint16_t& refusedPort,
                  std::string& error);

}  // namespace load
