// The settings reader over arbitrary file contents (written to a temporary file each
// run). Every lookup is compared with a small model of the format: lines end at a
// line feed (a carriage return before it dropped), a byte 255 ends the file, only the
// first section of a name counts, an entry splits at its first '=' and the first
// entry of a key wins. Sections and keys are the server's own and those the input names.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "i4min/string/string.h"
#include "server/core/settings_file.h"
#include "tools/fuzz/fuzz_support.h"

namespace {

std::vector<std::string> linesOf(const std::string& content) {
  std::vector<std::string> lines;
  std::string all = content.substr(0, content.find('\xff'));
  size_t start = 0;
  for (;;) {
    size_t end = all.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(all.substr(start));  // the last line keeps any carriage return
      return lines;
    }
    std::string line = all.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
}

// Texts reach the caller as C strings: a zero byte ends them.
std::string cText(const std::string& s) { return std::string(s.c_str()); }

std::optional<std::string> modelLookup(const std::vector<std::string>& lines, const std::string& section,
                                       const std::string& key) {
  if (section.empty()) return std::nullopt;
  const std::string header = "[" + section + "]";
  size_t i = 0;
  while (i < lines.size() && lines[i] != header) ++i;
  if (i == lines.size()) return std::nullopt;
  for (++i; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.empty()) continue;
    if (line[0] == '[') return std::nullopt;
    size_t equals = line.find('=');
    std::string entryKey = equals == std::string::npos ? line : line.substr(0, equals);
    std::string value = equals == std::string::npos ? line : line.substr(equals + 1);
    if (cText(entryKey) == key) return cText(value);
  }
  return std::nullopt;
}

std::string lowered(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

const char* const kKeys[] = {"name",      "port",    "public", "threads", "welcome[0]", "welcome[1]",
                             "filter[0]", "room[0]", "port ",  "",        "adminPass"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::setUp();
  static const std::string path = [] {
    std::string name = "/tmp/ombrix-fuzz-settings-" + std::to_string(getpid()) + ".ini";
    std::atexit(
        [] { std::remove(("/tmp/ombrix-fuzz-settings-" + std::to_string(getpid()) + ".ini").c_str()); });
    return name;
  }();
  const std::string content(reinterpret_cast<const char*>(data), size);
  FILE* f = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  FUZZ_CHECK(std::fwrite(content.data(), 1, content.size(), f) == content.size());
  std::fclose(f);

  const std::vector<std::string> lines = linesOf(content);
  std::vector<std::string> sections = {"server", "Server"};
  std::vector<std::string> keys(std::begin(kKeys), std::end(kKeys));
  for (size_t i = 0; i < lines.size() && i < 8; ++i) {
    const std::string line = cText(lines[i]);
    if (line.size() > 2 && line.front() == '[' && line.back() == ']')
      sections.push_back(line.substr(1, line.size() - 2));
    else
      keys.push_back(line.substr(0, line.find('=')));
  }

  SettingsFile file;
  FUZZ_CHECK(file.open(path.c_str()));
  FUZZ_CHECK(!file.open(path.c_str()));
  for (const std::string& section : sections) {
    for (const std::string& key : keys) {
      const std::optional<std::string> expected = modelLookup(lines, section, key);
      i4_string out("unchanged");
      const bool found = file.getString(section.c_str(), key.c_str(), out);
      FUZZ_CHECK(found == expected.has_value());
      FUZZ_CHECK(std::string(out.c_str() ? out.c_str() : "") == (found ? *expected : "unchanged"));

      int32_t number = -12345;
      FUZZ_CHECK(file.getInt(section.c_str(), key.c_str(), number) == found);
      FUZZ_CHECK(number == (found ? i4_atoi(expected->c_str()) : -12345));

      bool flag = true;
      const std::string word = found ? lowered(*expected) : "";
      const bool isBool = word == "true" || word == "false";
      FUZZ_CHECK(file.getBool(section.c_str(), key.c_str(), flag) == isBool);
      FUZZ_CHECK(flag == (isBool ? word == "true" : true));
    }
    // Indexed keys, walked from 0 up to the first one missing.
    i4_string value;
    for (int i = 0; i < 50 && file.getIndexedString(section.c_str(), "welcome", i, value); ++i)
      FUZZ_CHECK(modelLookup(lines, section, "welcome[" + std::to_string(i) + "]").has_value());
  }
  file.close();
  return 0;
}
