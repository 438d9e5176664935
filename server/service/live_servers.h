// The servers a client is told about in the server list answer: written as a count
// byte and up to 230 entries of address (u32) and client port (u16). Any thread.
#pragma once

class i4_file;

// Most servers one server list answer names.
constexpr int kMaxServersListed = 230;

// Writes the count byte and the servers heard from since the last discovery pass.
void writeLiveServers(i4_file& out);
