// The measured runs of ombrix-load (single, closed, open, hold, hanging, departure):
// each loads the server on host:port, then the built-in echo reference, the same way,
// and prints a table of both. Called once by main, on its thread, before any other
// thread of the tool runs.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>

struct LoadOptions;

// pid: the server's process for the /proc readings (0: unknown). Gives the exit status.
int runMeasured(const LoadOptions& options, const std::string& host, uint16_t port, pid_t pid);
