// The memory run of ombrix-load: how much of the server's resident size comes back
// after a client with many files, a client whose answers piled up unread, and a client
// of large frames have left, each measured three times beside a witness that stays. Blocking
// sockets with deadlines on the calling thread.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>

struct LoadOptions;

// Runs the scenarios against the server on host:port whose process is pid (needed:
// its resident size is the measure). 0 when every scenario ran, 1 otherwise.
int runMemory(const LoadOptions& options, const std::string& host, uint16_t port, pid_t pid);
