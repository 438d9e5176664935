/*
 * Keeps settings in a sectioned text file that is opened and parsed anew on each call, so nothing
 * is cached between calls. A lookup loads the file into a key_file under a shared lock, then
 * searches the lines in memory after the lock is gone. A write holds one exclusive lock from its
 * read to its rewrite, so a change another writer makes under the same lock is not overwritten
 * with older text. Comments and lines that fit no pattern stay in the list and are written back.
 */
#include "i4min/network/registry.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

std::string trimmed(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return std::string();
  size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

bool same_name(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// The file's lines, without their line ends.
struct key_file {
  std::vector<std::string> lines;

  // Text after the last line end still counts as a line, so "a\nb" gives two lines; text() then
  // ends both with a line end.
  void parse(const std::string& text) {
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      // Every carriage return before the line end goes: the file is written back with
      // bare line ends, and a line must mean the same when it is read again.
      while (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
      start = end + 1;
    }
  }

  std::string text() const {
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
  }

  // Blanks outside the brackets are dropped but those inside are kept: " [a] " gives "a", while "[
  // a ]" gives " a ", which does not match "a". On false, name is left alone.
  static bool section_name(const std::string& line, std::string& name) {
    std::string t = trimmed(line);
    if (t.size() < 2 || t.front() != '[' || t.back() != ']') return false;
    name = t.substr(1, t.size() - 2);
    return true;
  }

  // The line of the key's header, or -1.
  int section(const char* key) const {
    std::string name;
    for (size_t i = 0; i < lines.size(); ++i) {
      // The first matching header wins; a later section with the same name is not reached.
      if (section_name(lines[i], name) && same_name(name, key)) return static_cast<int>(i);
    }
    return -1;
  }

  // The line after the key's last line.
  size_t section_end(int header) const {
    // Runs to the next header of whatever name, or to lines.size() for the last section.
    std::string name;
    size_t end = header + 1;
    while (end < lines.size() && !section_name(lines[end], name)) ++end;
    return end;
  }

  // The line of the value in the key, or -1; value receives the text after '='.
  int find(const char* key, const char* value_name, std::string* value) const {
    int header = section(key);
    if (header < 0) return -1;
    size_t end = section_end(header);
    for (size_t i = header + 1; i < end; ++i) {
      const std::string& line = lines[i];
      // Only the first '=' splits the line, so "a=b=c" is the value "b=c" named "a".
      size_t equals = line.find('=');
      if (equals == std::string::npos) continue;
      std::string t = trimmed(line);
      if (t.empty() || t[0] == ';' || t[0] == '#') continue;
      if (!same_name(trimmed(line.substr(0, equals)), value_name)) continue;
      // The value keeps its blanks: "n= 5" gives " 5". The string reader passes them on, the
      // number reader trims them itself.
      if (value != nullptr) *value = line.substr(equals + 1);
      return static_cast<int>(i);
    }
    return -1;
  }

  // An existing value is replaced on its own line, which keeps the order of the file; the name
  // takes the caller's spelling.
  void set(const char* key, const char* value_name, const char* value) {
    std::string line = std::string(value_name) + "=" + value;
    int at = find(key, value_name, nullptr);
    if (at >= 0) {
      lines[at] = line;
      return;
    }
    int header = section(key);
    if (header < 0) {
      // Sets a new section off with one blank line, unless the file is empty or already ends in a
      // blank one.
      if (!lines.empty() && !trimmed(lines.back()).empty()) lines.push_back("");
      lines.push_back(std::string("[") + key + "]");
      lines.push_back(line);
      return;
    }
    // Steps back over the blank lines that part this section from the next. With the header at 0,
    // "a=1" at 1, a blank at 2 and the next header at 3, end goes from 3 to 2 and the new line
    // lands right after "a=1". The bound keeps it below its own header.
    size_t end = section_end(header);
    while (end > static_cast<size_t>(header) + 1 && trimmed(lines[end - 1]).empty()) --end;
    lines.insert(lines.begin() + end, line);
  }
};

bool read_all(int fd, std::string& out) {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buffer, static_cast<size_t>(n));
  }
}

bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // Writes at explicit offsets because read_all has left the file position at the old end; a
    // plain write after the truncation would start there and leave a gap of zero bytes.
    ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void lock(int fd, int how) {
  while (::flock(fd, how) != 0 && errno == EINTR) {
  }
}

// Loads the file under a shared lock; false when it cannot be opened.
bool load(key_file& file) {
  std::string path = i4_registry_path();
  if (path.empty()) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Held until the close below, so the text is not read halfway through another process's locked
  // rewrite.
  lock(fd, LOCK_SH);
  std::string text;
  bool ok = read_all(fd, text);
  ::close(fd);
  if (ok) file.parse(text);
  return ok;
}

// Makes every missing folder above the file, each with mode 0700.
bool make_folders(const std::string& path) {
  // Starting at 1 skips the leading '/', which would give an empty folder name. For "/a/b/f.ini"
  // it makes "/a" and "/a/b"; the last part is left for the caller to create.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    std::string folder = path.substr(0, slash);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

}  // namespace

std::string i4_registry_path() {
  const char* named = std::getenv("OMBRIX_REGISTRY");
  // A variable that is set but empty counts as not set, here and below.
  if (named != nullptr && named[0] != 0) return named;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] != 0) return std::string(config) + "/ombrix/registry.ini";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != 0) return std::string(home) + "/.config/ombrix/registry.ini";
  return std::string();
}

bool i4_registry_key_exists(const char* key) {
  key_file file;
  return load(file) && file.section(key) >= 0;
}

bool i4_registry_read_string(const char* key, const char* name, uint32_t max_bytes, i4_string& out) {
  key_file file;
  std::string value;
  if (!load(file) || file.find(key, name, &value) < 0) return false;
  // The added 1 is the terminator: with max_bytes 4, "abc" fits and "abcd" is refused. out is
  // untouched on failure.
  if (value.size() + 1 > max_bytes) return false;
  out = value.c_str();
  return true;
}

bool i4_registry_read_dword(const char* key, const char* name, uint32_t& out) {
  key_file file;
  std::string value;
  if (!load(file) || file.find(key, name, &value) < 0) return false;
  std::string text = trimmed(value);
  // Digits only, since strtoull would also take a sign and turn "-1" into a huge number.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  // strtoull reports overflow through errno and does not clear it on success, so an old error
  // would look like a new one.
  errno = 0;
  unsigned long long number = std::strtoull(text.c_str(), nullptr, 10);
  if (errno != 0 || number > 0xFFFFFFFFull) return false;
  out = static_cast<uint32_t>(number);
  return true;
}

bool i4_registry_write_string(const char* key, const char* name, const char* value) {
  if (value == nullptr) value = "";
  // A line end would split the entry into two lines, and an '=' in the name would move the point
  // where find() splits it.
  if (std::strpbrk(value, "\r\n") != nullptr || std::strpbrk(name, "\r\n=") != nullptr) return false;
  std::string path = i4_registry_path();
  if (path.empty() || !make_folders(path)) return false;
  // Opened without O_TRUNC: truncating here would empty the file before the lock is held, and
  // before its other values were read.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  lock(fd, LOCK_EX);
  std::string text;
  bool ok = read_all(fd, text);
  if (ok) {
    key_file file;
    file.parse(text);
    file.set(key, name, value);
    std::string updated = file.text();
    // Emptied first so that a shorter text leaves no tail of the old one behind.
    ok = ::ftruncate(fd, 0) == 0 && write_all(fd, updated);
  }
  ::close(fd);
  return ok;
}
