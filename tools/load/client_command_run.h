// The client run of ombrix-load: how long the command-line client's commands take
// against the server, `ping` beside `search`, both through the client library (the
// calls each command makes) and through the ombrix-client binary beside this program.
// One publisher keeps files in the index for the searches. Blocking sockets with
// deadlines, on the calling thread.
#pragma once
#include <cstdint>
#include <string>

struct LoadOptions;

// Times options.requests rounds against the server on host:port and prints the medians
// and search / ping. 0 when every round trip was answered, 1 otherwise.
int runClientCommands(const LoadOptions& options, const std::string& host, uint16_t port);
