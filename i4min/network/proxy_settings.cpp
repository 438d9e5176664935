/*
 * Builds the proxy settings from two registry keys: the program's own key gives the protocol, user
 * name and password, and the Internet Settings key gives the list of servers and whether a proxy
 * is on. The list is parsed into entries, one of them is chosen by protocol, and a new record is
 * filled from it before the entries are freed.
 */
#include "i4min/network/proxy_settings.h"

#include <strings.h>

#include <cstring>

#include "i4min/memory/malloc4.h"
#include "i4min/network/network.h"
#include "i4min/network/registry.h"

namespace {

constexpr const char* kProxyKey = "Software\\Kelvra\\Proxy";
constexpr const char* kInternetKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr uint32_t kValueBytes = 512;
constexpr uint32_t kServerBytes = 256;

bool begins_with_socks(const char* text) { return text != nullptr && strncasecmp(text, "socks", 5) == 0; }

// Takes the range from begin up to but not including end; the result is released with free4.
char* copy_of(const char* begin, const char* end) {
  size_t n = static_cast<size_t>(end - begin);
  auto* text = static_cast<char*>(malloc4(n + 1));
  std::memcpy(text, begin, n);
  text[n] = 0;
  return text;
}

i4_proxy_entry* find_entry(i4_proxy_entries& entries, const char* protocol) {
  for (int i = 0; i < entries.size(); ++i) {
    if (strcasecmp(entries[i]->protocol, protocol) == 0) return entries[i];
  }
  return nullptr;
}

}  // namespace

// For "http=web:8080;socks=gate" and protocol "HTTPS" this adds http, web, 8080 and then socksv5,
// gate, 1080. A plain "web:8080" has no '=' and adds nothing.
void i4_parse_proxy_server(const char* value, const char* protocol, i4_proxy_entries& entries) {
  if (value == nullptr) return;
  const char* at = value;
  while (*at != 0) {
    const char* part_end = std::strchr(at, ';');
    if (part_end == nullptr) part_end = at + std::strlen(at);
    // The search stops at part_end, so an '=' of a later part is not taken for this one.
    const char* equals = static_cast<const char*>(std::memchr(at, '=', static_cast<size_t>(part_end - at)));
    if (equals == nullptr) break;

    const char* host = equals + 1;
    const char* host_end = host;
    while (host_end < part_end && *host_end != ':') ++host_end;
    int32_t port = 0;
    if (host_end < part_end) {
      char* digits = copy_of(host_end + 1, part_end);
      port = i4_to_int(digits);
      free4(digits);
    }

    auto* entry = static_cast<i4_proxy_entry*>(malloc4(sizeof(i4_proxy_entry)));
    entry->host = copy_of(host, host_end);
    if (static_cast<size_t>(equals - at) == 5 && strncasecmp(at, "socks", 5) == 0) {
      entry->protocol = i4_dup(begins_with_socks(protocol) ? protocol : "socksv5");
    } else {
      entry->protocol = copy_of(at, equals);
    }
    // Covers both a missing port and one that reads as 0.
    entry->port = port != 0 ? port : (begins_with_socks(entry->protocol) ? 1080 : 3128);
    entries.add(entry);

    // At the end of the text there is no separator to step over; going on would read past the
    // terminator.
    if (*part_end == 0) break;
    at = part_end + 1;
  }
}

void i4_free_proxy_entries(i4_proxy_entries& entries) {
  for (int i = 0; i < entries.size(); ++i) {
    free4(entries[i]->host);
    free4(entries[i]->protocol);
    free4(entries[i]);
    entries[i] = nullptr;
  }
}

i4_string read_proxy_value(const char* name, const char* default_value) {
  i4_string value;
  if (i4_registry_read_string(kProxyKey, name, kValueBytes, value)) return value;
  i4_registry_write_string(kProxyKey, name, default_value);
  return i4_string(default_value);
}

i4_proxy_settings* read_proxy_settings() {
  i4_string protocol = read_proxy_value("protocol", "HTTPS");

  bool enabled = false;
  i4_proxy_entries entries(8, 8);
  if (i4_registry_key_exists(kInternetKey)) {
    uint32_t enable = 0;
    enabled = i4_registry_read_dword(kInternetKey, "ProxyEnable", enable) && enable != 0;
    i4_string server;
    if (i4_registry_read_string(kInternetKey, "ProxyServer", kServerBytes, server)) {
      i4_parse_proxy_server(server.c_str(), protocol.c_str(), entries);
    }
  }

  i4_string user = read_proxy_value("uname", "");
  i4_string password = read_proxy_value("pword", "");

  // Tried in order: the configured protocol, SOCKSV5, HTTPS, then an HTTPS entry made up here, so
  // chosen is not null further down.
  i4_proxy_entry* chosen = find_entry(entries, protocol.c_str() != nullptr ? protocol.c_str() : "");
  if (chosen == nullptr) chosen = find_entry(entries, "SOCKSV5");
  if (chosen == nullptr) chosen = find_entry(entries, "HTTPS");
  if (chosen == nullptr) {
    auto* entry = static_cast<i4_proxy_entry*>(malloc4(sizeof(i4_proxy_entry)));
    entry->host = i4_dup("");
    entry->protocol = i4_dup("HTTPS");
    entry->port = 3128;
    chosen = entries.add(entry);
  }

  read_proxy_value("remember_password", "yes");  // read so its default is written; changes nothing

  auto* settings = new i4_proxy_settings();
  settings->server = chosen->host;
  settings->port = chosen->port;
  settings->user = user;
  settings->password = password;
  // With the proxy off, or with an entry of another protocol such as http, type stays 0 and
  // connections go out directly, although server and port are filled in.
  if (enabled) {
    if (strcasecmp(chosen->protocol, "SOCKSV5") == 0) {
      settings->type = 2;
    } else if (strcasecmp(chosen->protocol, "SOCKSV4") == 0) {
      settings->type = 1;
    } else if (strcasecmp(chosen->protocol, "HTTPS") == 0) {
      settings->type = 3;
    }
  }
  // Comes last because chosen points to one of these entries.
  i4_free_proxy_entries(entries);
  return settings;
}
