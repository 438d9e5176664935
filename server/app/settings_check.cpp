/*
 * Checks a settings file against a table of known keys and reports what is wrong as lines of text;
 * it changes no value. settingsFileUnreadable() comes first and tells a missing file from an
 * unreadable one. checkSettingsFile() then scans line by line, collecting the doors' ports on the
 * way, and compares those ports at the end. readServerEntries() scans by the same rules for
 * sections, comments and repeated keys, so a change to those rules belongs in both.
 */
#include "server/app/settings_check.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <system_error>

#include "server/core/server_settings.h"

namespace {

// Chooses the test a value gets in checkSettingsFile(); kText accepts any value.
enum class Kind { kInt, kBool, kText, kAddress };

struct Rule {
  Kind kind;
  // Both bounds are inclusive and count for kInt only.
  long long least = 0;
  long long most = INT_MAX;
};

// A key without an entry here is reported as "not a setting", so a new setting needs one, unless
// it is an indexed key. The top of the port range follows from the UDP service: 65531 + 4 = 65535,
// the highest port there is.
const std::map<std::string, Rule>& rules() {
  static const std::map<std::string, Rule> r = {
      {"maxClients", {Kind::kInt, 1, 1000000}},
      {"name", {Kind::kText}},
      {"desc", {Kind::kText}},
      {"public", {Kind::kBool}},
      {"logFile", {Kind::kBool}},
      {"logTime", {Kind::kBool}},
      {"console", {Kind::kBool}},
      {"verbose", {Kind::kBool}},
      {"port", {Kind::kInt, 1, 65531}},  // the UDP service is on port + 4
      {"keywordSearch", {Kind::kBool}},
      {"compression", {Kind::kBool}},
      {"largeFiles", {Kind::kBool}},
      {"thisIP", {Kind::kAddress}},
      {"threads", {Kind::kInt, 1, 1024}},
      {"udpReaders", {Kind::kInt, 1, 1024}},
      {"seedPort", {Kind::kInt, 1, 65535}},
      {"seedIP", {Kind::kText}},
      {"minVersion", {Kind::kInt, 0, INT_MAX}},
      {"maxVersion", {Kind::kInt, 0, INT_MAX}},
      {"tableSize", {Kind::kInt, 1, 1000000000}},
      {"adminPort", {Kind::kInt, 1, 65535}},
      {"metricsPort", {Kind::kInt, 0, 65535}},  // 0: no metrics endpoint
      {"listenIP", {Kind::kAddress}},
      {"adminListenIP", {Kind::kAddress}},
      {"metricsListenIP", {Kind::kAddress}},
      {"listenRetry", {Kind::kInt, 0, 3600}},  // 0: a door that cannot listen stays shut
      {"upgradeSite", {Kind::kText}},
      {"adminName", {Kind::kText}},
      {"adminPass", {Kind::kText}},
      {"maxSendQueue", {Kind::kInt, 0, INT_MAX}},
      {"udpReplyBudget", {Kind::kInt, 0, INT_MAX}},
      {"udpLargeAnswerBudget", {Kind::kInt, 0, INT_MAX}},
      {"udpTotalBudget", {Kind::kInt, 0, INT_MAX}},
      {"maxConnectionsPerIP", {Kind::kInt, 0, INT_MAX}},
      {"loginTimeout", {Kind::kInt, 0, INT_MAX}},
      {"adminLoginTimeout", {Kind::kInt, 1, 3600}},
      {"adminIdleTimeout", {Kind::kInt, 0, INT_MAX}},
      {"frameTimeout", {Kind::kInt, 0, INT_MAX}},
      {"minFrameRate", {Kind::kInt, 0, INT_MAX}},
      {"frameRateGrace", {Kind::kInt, 1, INT_MAX}},
      {"maxKnownServers", {Kind::kInt, 0, INT_MAX}},
      {"maxServersPerIP", {Kind::kInt, 0, INT_MAX}},
      {"discoveryPeriod", {Kind::kInt, 5, INT_MAX}},
      {"discoveryQuickPass", {Kind::kInt, 0, INT_MAX}},
      {"maxTagsPerRecord", {Kind::kInt, 0, INT_MAX}},
      {"maxTagBytes", {Kind::kInt, 0, INT_MAX}},
      {"maxFilesPerClient", {Kind::kInt, 0, INT_MAX}},
  };
  return r;
}

// welcome[0], room[12], filter[3]: the indexed keys.
bool isIndexedKey(const std::string& key) {
  for (const char* base : {"welcome", "room", "filter"}) {
    const std::string prefix = std::string(base) + "[";
    // The key must be longer than the prefix and the closing bracket together, so at least one
    // character stands between them: "room[]" has 6 characters, not more than 5 + 1, and fails,
    // while "room[12]" has 8 and passes.
    if (key.size() <= prefix.size() + 1 || key.compare(0, prefix.size(), prefix) != 0 || key.back() != ']')
      continue;
    bool digits = true;
    // Looks at what is between the brackets: for "room[12]" the indexes 5 and 6.
    for (size_t i = prefix.size(); i + 1 < key.size(); ++i)
      digits = digits && std::isdigit(static_cast<unsigned char>(key[i]));
    if (digits) return true;
  }
  return false;
}

// A whole number as the reader takes one (blanks, a sign, digits) and nothing after it.
bool wholeNumber(const std::string& text, long long& value) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  size_t start = i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const size_t digitsAt = i;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  // Refuses a text without digits, anything after them, and more than 12 digits. The limit keeps
  // strtoll within a long long; a longer number is therefore "not a number" rather than "out of
  // range". On false the caller's value is untouched.
  if (i == digitsAt || i != text.size() || i - digitsAt > 12) return false;
  // The conversion starts at the sign, so "-5" comes out as -5 and the range test can refuse it.
  value = std::strtoll(text.c_str() + start, nullptr, 10);
  return true;
}

bool dottedAddress(const std::string& text) {
  int parts = 0;
  size_t i = 0;
  // The <= lets a text ending in a dot yield one more, empty part: "1.2.3." reaches i = 6, its
  // size, and is refused. After the last real part i is one past the size and the loop ends.
  while (i <= text.size()) {
    size_t end = text.find('.', i);
    if (end == std::string::npos) end = text.size();
    const std::string part = text.substr(i, end - i);
    long long n = 0;
    if (part.empty() || part.size() > 3 || !wholeNumber(part, n) || part[0] == '+' || part[0] == '-' ||
        n > 255)
      return false;
    ++parts;
    i = end + 1;
  }
  return parts == 4;
}

std::string problem(const char* path, int line, const std::string& key, const std::string& value,
                    const std::string& what) {
  return std::string(path) + " line " + std::to_string(line) + ": " + key + "=" + value + ": " + what;
}

}  // namespace

namespace {

// The first byte of a line that no settings file holds: a control character other than
// a tab or a carriage return, or 0xFF, where the reader stops as at the end of the file.
int firstNonText(const std::string& line) {
  // The bytes are taken as unsigned: as signed ones, those from 0x80 up could be negative and fall
  // under 0x20, and UTF-8 text would be refused.
  for (unsigned char c : line)
    if ((c < 0x20 && c != '\t' && c != '\r') || c == 0x7F || c == 0xFF) return c;
  return -1;
}

// A door's port as the file gives it (or its default): its key, the line (0: the
// default) and the address it binds.
struct DoorPort {
  const char* key;
  const char* addressKey;
  long long port;
  // Zero also tells the port comparison that the file has no line to point at.
  int line;
  std::string address;
};

// Two ports meet when they are equal and their addresses may be the same one.
bool meet(const DoorPort& a, const DoorPort& b) {
  return a.port != 0 && a.port == b.port &&
         (a.address == b.address || a.address == "0.0.0.0" || b.address == "0.0.0.0");
}

}  // namespace

// An empty result means the file could be opened. missing turns true only when there is no such
// file, which lets main go on with the defaults if the operator named none.
std::string settingsFileUnreadable(const char* path, bool& missing) {
  missing = false;
  std::error_code error;
  // Asked first because on Linux fopen opens a directory for reading without complaint and only
  // the reads fail.
  if (std::filesystem::is_directory(path, error)) return std::strerror(EISDIR);
  errno = 0;
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) {
    // errno is cleared before the call and EACCES stands in if fopen leaves it at 0, so an old
    // error is not reported, nor "Success".
    const int reason = errno != 0 ? errno : EACCES;
    missing = reason == ENOENT;
    return std::strerror(reason);
  }
  std::fclose(file);
  return "";
}

// A file that cannot be opened gives an empty map, the same as one without a [server] section.
std::map<std::string, std::string> readServerEntries(const char* path) {
  std::map<std::string, std::string> entries;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  bool inServer = false;
  bool seenServer = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      // The heading must match exactly. A second [server] turns inServer off again, so its keys
      // are passed over.
      inServer = line == "[server]" && !seenServer;
      seenServer = seenServer || inServer;
      continue;
    }
    if (!inServer) continue;
    const size_t equals = line.find('=');
    const std::string key = equals == std::string::npos ? line : line.substr(0, equals);
    // emplace keeps an existing entry, so of port=1 and port=2 the first stays. A line without an
    // equals sign is both key and value.
    entries.emplace(key, equals == std::string::npos ? line : line.substr(equals + 1));
  }
  return entries;
}

// An empty result means no problems. The problems come in line order, followed by the port
// clashes, which can be judged only once the whole file has been read.
std::vector<std::string> checkSettingsFile(const char* path) {
  std::vector<std::string> problems;
  bool missing = false;
  const std::string unreadable = settingsFileUnreadable(path, missing);
  if (!unreadable.empty()) {
    problems.push_back(std::string(path) + ": cannot be read: " + unreadable);
    return problems;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return problems;
  const ServerSettings defaults;
  // Each door starts with its default port and address, so that a port set in the file is also
  // compared with a default the file does not mention.
  DoorPort doors[] = {
      {"port", "listenIP", defaults.port_, 0, "0.0.0.0"},
      {"adminPort", "adminListenIP", defaults.adminPort_, 0, "0.0.0.0"},
      {"metricsPort", "metricsListenIP", defaults.metricsPort_, 0, "127.0.0.1"},
  };
  std::string line;
  int number = 0;
  bool inServer = false;
  bool seenServer = false;
  bool beforeSections = true;
  std::set<std::string> seen;
  while (std::getline(in, line)) {
    // Counted before any line is skipped, so the numbers match those in an editor.
    ++number;
    // Without this a file with CRLF line ends would fail throughout: "[server]" would not match,
    // nor would "true".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Comes before the comment test, so a control byte in a comment ends the check as well.
    if (const int byte = firstNonText(line); byte >= 0) {
      char text[64];
      std::snprintf(text, sizeof text, ": not a text file (a byte 0x%02X)", static_cast<unsigned>(byte));
      problems.push_back(std::string(path) + " line " + std::to_string(number) + text);
      return problems;  // the rest is junk too: one line says it
    }
    // Lines starting with ';' or '#' are comments: the reader never asks for them.
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      beforeSections = false;
      // The reader takes the first [server] section only.
      const bool server = line == "[server]";
      inServer = server && !seenServer;
      if (!server)
        problems.push_back(std::string(path) + " line " + std::to_string(number) + ": " + line +
                           ": not a section of the server (only [server] is read); what follows is ignored");
      else if (seenServer)
        problems.push_back(std::string(path) + " line " + std::to_string(number) + ": " + line +
                           ": given again; only the first [server] section is read");
      seenServer = seenServer || inServer;
      continue;
    }
    const size_t equals = line.find('=');
    const std::string key = equals == std::string::npos ? line : line.substr(0, equals);
    const std::string value = equals == std::string::npos ? line : line.substr(equals + 1);
    if (!inServer) {
      // Under another section that section's line said so already.
      if (beforeSections) problems.push_back(problem(path, number, key, value, "outside [server]; ignored"));
      continue;
    }
    // Leaving here also keeps a repeated port out of the doors table, which must hold the value
    // that counts.
    if (!seen.insert(key).second) {
      problems.push_back(problem(path, number, key, value, "given again; the first one counts"));
      continue;
    }
    // These have no entry in the rules. The test stands after the one for repeats, so a second
    // welcome[0] is still reported.
    if (isIndexedKey(key)) continue;
    auto rule = rules().find(key);
    if (rule == rules().end()) {
      problems.push_back(problem(path, number, key, value, "not a setting"));
      continue;
    }
    for (DoorPort& door : doors) {
      long long n = 0;
      if (key == door.key && wholeNumber(value, n)) {
        door.port = n;
        door.line = number;
      }
      if (key == door.addressKey) door.address = value;
    }
    switch (rule->second.kind) {
      case Kind::kInt: {
        long long n = 0;
        if (!wholeNumber(value, n))
          problems.push_back(problem(path, number, key, value, "not a number"));
        else if (n < rule->second.least || n > rule->second.most)
          problems.push_back(problem(path, number, key, value,
                                     "out of range (" + std::to_string(rule->second.least) + " to " +
                                         std::to_string(rule->second.most) + ")"));
        break;
      }
      case Kind::kBool: {
        std::string lower = value;
        // Case does not matter: "True" passes. The cast is needed because tolower is undefined for
        // negative values other than EOF.
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower != "true" && lower != "false")
          problems.push_back(problem(path, number, key, value, "not true or false"));
        break;
      }
      case Kind::kAddress:
        if (!dottedAddress(value))
          problems.push_back(problem(path, number, key, value, "not an IPv4 address"));
        break;
      case Kind::kText:
        break;
    }
  }
  // Two TCP doors on one port: the second cannot listen. Said at the later of the two.
  for (size_t i = 0; i < std::size(doors); ++i)
    for (size_t j = i + 1; j < std::size(doors); ++j) {
      // Two defaults are not reported against each other: no line of the file set either port.
      if (!meet(doors[i], doors[j]) || (doors[i].line == 0 && doors[j].line == 0)) continue;
      const DoorPort& at = doors[i].line >= doors[j].line ? doors[i] : doors[j];
      // Both names refer to elements of doors, so comparing addresses tells which of the two was
      // picked.
      const DoorPort& other = &at == &doors[i] ? doors[j] : doors[i];
      problems.push_back(
          problem(path, at.line, at.key, std::to_string(at.port),
                  std::string("the same port as ") + other.key +
                      (other.line != 0 ? " (line " + std::to_string(other.line) + ")" : " (its default)")));
    }
  return problems;
}
