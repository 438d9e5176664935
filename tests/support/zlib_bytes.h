// zlib streams for tests, made and read with zlib itself (not the server's codec), so a
// test compares the server's compressed frames against the library's own reading.
#pragma once
#include <optional>
#include <string>

// The zlib stream (RFC 1950) of bytes at the given level.
std::string zlibPack(const std::string& bytes, int level = 6);
// The bytes a whole zlib stream holds; none when it is damaged, cut or followed by more.
std::optional<std::string> zlibUnpack(const std::string& stream);
