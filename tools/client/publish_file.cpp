#include "tools/client/publish_file.h"

#include <cctype>
#include <fstream>

#include "server/records/meta_tag.h"
#include "tools/client/file_size.h"

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An unsigned 64-bit decimal: digits only, at most 2^64-1.
bool parseSize(const std::string& text, uint64_t& size) {
  if (text.empty()) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  size = value;
  return true;
}

std::unique_ptr<Meta> makeRecord(const uint8_t* hash, const std::string& name, uint64_t size,
                                 const std::string& type, const std::string& format) {
  fillTagTable();
  auto record = std::make_unique<Meta>();
  record->setHash(hash);
  record->setTagById(kTagName, name.c_str());
  setFileSize(*record, size);
  if (!type.empty()) record->setTagById(kTagType, type.c_str());
  if (!format.empty()) record->setTagById(kTagFormat, format.c_str());
  return record;
}

uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

bool parseHexHash(const std::string& text, uint8_t* hash) {
  if (text.size() != 32) return false;
  for (int i = 0; i < 16; ++i) {
    int high = hexValue(text[2 * i]), low = hexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    // The first digit is the high half: "a3" gives 10 << 4 | 3, which is 0xA3. When a later digit
    // is bad, the bytes before it have already been written.
    hash[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

bool parsePublishLine(const std::string& rawLine, std::unique_ptr<Meta>& out, std::string& error) {
  out.reset();
  std::string line = rawLine;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  size_t first = line.find_first_not_of(" \t");
  if (first == std::string::npos || line[first] == '#') return true;
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  if (fields.size() < 3) {
    error = "expected hash, name and size separated by tabs";
    return false;
  }
  if (fields.size() > 5) {
    error = "too many fields (hash, name, size, type, format)";
    return false;
  }
  uint8_t hash[16];
  if (!parseHexHash(fields[0], hash)) {
    error = "the hash must be 32 hexadecimal digits";
    return false;
  }
  if (fields[1].empty()) {
    error = "the name is empty";
    return false;
  }
  if (fields[1].size() >= 65535) {
    error = "the name is too long";
    return false;
  }
  uint64_t size = 0;
  if (!parseSize(fields[2], size)) {
    error = "the size must be a number from 0 to 18446744073709551615";
    return false;
  }
  out = makeRecord(hash, fields[1], size, fields.size() > 3 ? fields[3] : "",
                   fields.size() > 4 ? fields[4] : "");
  return true;
}

bool readPublishFile(std::istream& in, Records& out, std::string& error) {
  // Records gather here and move to out only after the last line has parsed, so a bad line leaves
  // out as it was.
  Records read;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    std::unique_ptr<Meta> record;
    std::string reason;
    if (!parsePublishLine(line, record, reason)) {
      error = "line " + std::to_string(number) + ": " + reason;
      return false;
    }
    if (record) read.push_back(std::move(record));
  }
  for (auto& record : read) out.push_back(std::move(record));
  return true;
}

bool loadPublishFile(const std::string& path, Records& out, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot open " + path;
    return false;
  }
  if (!readPublishFile(in, out, error)) {
    error = path + ": " + error;
    return false;
  }
  return true;
}

Records generateRecords(uint32_t count, const std::string& prefix) {
  uint64_t seed = 1469598103934665603ull;
  for (char c : prefix) seed = (seed ^ static_cast<uint8_t>(c)) * 1099511628211ull;
  Records out;
  for (uint32_t i = 1; i <= count; ++i) {
    // a fills the first eight hash bytes and b, mixed from a, the last eight. The shifts store the
    // low byte first on any machine, so the hashes do not depend on its byte order.
    uint64_t a = mix(seed + i), b = mix(a);
    uint8_t hash[16];
    for (int k = 0; k < 8; ++k) {
      hash[k] = static_cast<uint8_t>(a >> (8 * k));
      hash[8 + k] = static_cast<uint8_t>(b >> (8 * k));
    }
    // Sizes run from 100000 to 10099999.
    uint32_t size = 100000 + static_cast<uint32_t>(mix(b) % 10000000);
    out.push_back(makeRecord(hash, prefix + "-" + std::to_string(i) + ".mp3", size, "Audio", "mp3"));
  }
  return out;
}
