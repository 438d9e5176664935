// The proxy settings file over arbitrary contents (a temporary file named by
// OMBRIX_REGISTRY): read_proxy_settings reads the proxy's key and the internet key,
// writing the defaults of values it cannot read. It must give a type of 0-3 and a port
// its parser could make; a second reading must give the same settings and leave the
// file as the first left it (the defaults, once written, are read back); and every
// line of the input that is not one of the values written keeps its place in the
// file's order. The ProxyServer parser also gets the input's text directly.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include "i4min/network/network.h"
#include "i4min/network/proxy_settings.h"
#include "tools/fuzz/fuzz_support.h"

namespace {

std::string path() { return "/tmp/ombrix-fuzz-registry-" + std::to_string(getpid()) + ".ini"; }

std::string contents() {
  std::ifstream in(path(), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool sameSettings(const i4_proxy_settings& a, const i4_proxy_settings& b) {
  auto text = [](const i4_string& s) { return std::string(s.c_str() != nullptr ? s.c_str() : ""); };
  return a.type == b.type && a.port == b.port && text(a.server) == text(b.server) &&
         text(a.user) == text(b.user) && text(a.password) == text(b.password);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::setUp();
  static bool once = [] {
    ::setenv("OMBRIX_REGISTRY", path().c_str(), 1);
    std::atexit([] { std::remove(path().c_str()); });
    return true;
  }();
  (void)once;
  if (size > 8192) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(path(), std::ios::binary | std::ios::trunc);
    out << input;
  }

  std::unique_ptr<i4_proxy_settings> first(read_proxy_settings());
  FUZZ_CHECK(first->type >= 0 && first->type <= 3);
  FUZZ_CHECK(first->port != 0);  // to_int's value as it is (even below 0), a 0 made the default
  const std::string afterFirst = contents();
  std::unique_ptr<i4_proxy_settings> second(read_proxy_settings());
  FUZZ_CHECK(sameSettings(*first, *second));
  FUZZ_CHECK(contents() == afterFirst);

  // Lines of the input stay, in order (defaults are added, never put in their place),
  // unless the line is one a default was written over: a value the reader could not read.
  std::istringstream before(input);
  std::string line;
  size_t from = 0;
  while (std::getline(before, line)) {
    if (line.empty() || line.find('=') != std::string::npos || line.find('\r') != std::string::npos) continue;
    const size_t at = afterFirst.find(line, from);
    FUZZ_CHECK(at != std::string::npos);
    from = at + line.size();
  }

  // The server list parser on the raw text, with each protocol name in turn.
  const std::string text(input.c_str());  // up to the first zero byte
  for (const char* protocol : {"HTTPS", "SOCKSV5", "socks"}) {
    i4_proxy_entries entries(8, 8);
    i4_parse_proxy_server(text.c_str(), protocol, entries);
    for (int i = 0; i < entries.size(); ++i) {
      FUZZ_CHECK(entries[i]->host != nullptr && entries[i]->protocol != nullptr);
    }
    i4_free_proxy_entries(entries);
  }
  return 0;
}
