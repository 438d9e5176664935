// Readings of another process on this machine from /proc (CPU time, resident memory,
// open descriptors, descriptor limit), and the server's own client and file counts
// asked over its UDP status query. Plain functions, any thread.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>

// User plus system CPU time of pid in clock ticks (fields 14 and 15 of
// /proc/<pid>/stat); false when the process cannot be read.
bool processCpuTicks(pid_t pid, uint64_t& ticks);
// VmRSS of /proc/<pid>/status in bytes, 0 when unreadable.
uint64_t processResidentBytes(pid_t pid);
// The resident size of /proc/<pid>/statm (its second field, in pages) in bytes, 0 when
// unreadable.
uint64_t processStatmResidentBytes(pid_t pid);
// Ends a child process: SIGTERM, then SIGKILL when it has not ended within timeoutMs;
// its exit status, or -1 when it was killed or ended by a signal.
int stopChildProcess(pid_t pid, int timeoutMs);
// Entries of /proc/<pid>/fd, -1 when unreadable.
int processOpenDescriptors(pid_t pid);
// The soft "Max open files" of /proc/<pid>/limits, -1 when unreadable or unlimited.
long processDescriptorLimit(pid_t pid);

struct ServerStatus {
  uint32_t clients = 0;  // client connections the server holds, logged in or not
  uint32_t files = 0;    // publications in its file index
};
// Sends the UDP status query (0xE3 0x96 value) to host:udpPort and waits up to
// timeoutMs for the answer that echoes the value; false when none came.
bool queryServerStatus(const std::string& host, uint16_t udpPort, ServerStatus& out, int timeoutMs);

// Raises this process's soft descriptor limit to its hard limit; gives the soft limit
// before and after, and the hard limit.
void raiseDescriptorLimit(long& before, long& after, long& hard);
