// Reading the proxy settings of outgoing connections from the user's key file
// (i4min/network/registry.h). Called once at start-up by the network manager; the
// password is only handed to the proxy and never printed or logged.
#pragma once
#include <cstdint>

#include "i4min/memory/growarry.h"
#include "i4min/string/string.h"

struct i4_proxy_settings;

// One proxy named by the "ProxyServer" value; all texts are owned (free4).
struct i4_proxy_entry {
  char* host;
  char* protocol;
  int32_t port;
};

using i4_proxy_entries = i4_grow_array<i4_proxy_entry*>;

// Parses entries "protocol=host[:port]" separated by ';' into entries. A part without
// '=' ends the parsing. An entry named "socks" takes the protocol value when that
// begins with "socks", else "socksv5". A missing port becomes 1080 for "socks..."
// protocols and 3128 otherwise.
void i4_parse_proxy_server(const char* value, const char* protocol, i4_proxy_entries& entries);
void i4_free_proxy_entries(i4_proxy_entries& entries);

// A value of the key "Software\Kelvra\Proxy"; a value that cannot be read is set to
// the default, and the default is the result.
i4_string read_proxy_value(const char* name, const char* default_value);

// The settings as the key file gives them (a new record, owned by the caller).
i4_proxy_settings* read_proxy_settings();
