/*
 * Answers each lookup by scanning the open file again from its start: findSection rewinds and
 * reads up to the header, nextEntry splits the lines after it, and getString stops at the first
 * matching key. The other getters build on getString, and getInt and getBool convert its text.
 * They share the file position, line_ and endReached_, so nextEntry must follow a findSection that
 * succeeded.
 */
#include "server/core/settings_file.h"

#include <cstring>
#include <filesystem>
#include <system_error>

#include "i4min/string/print.h"

SettingsFile::~SettingsFile() { close(); }

bool SettingsFile::open(const char* name) {
  if (open_ || name == nullptr) return false;
  // A folder is no settings file, although the C library here opens one for reading.
  std::error_code error;
  // The overload with an error code does not throw; a name that does not exist gives false here
  // and fails in fopen.
  if (std::filesystem::is_directory(name, error)) return false;
  file_ = std::fopen(name, "r");
  if (file_ == nullptr) return false;
  name_ = name;
  open_ = true;
  atEndOfCharacters_ = false;
  endReached_ = false;
  line_.clear();
  return true;
}

void SettingsFile::close() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  open_ = false;
}

// A byte of value 255 ends the file, as end of file does.
int SettingsFile::readCharacter() {
  int c = file_ != nullptr ? std::fgetc(file_) : EOF;
  if (c == EOF || c == 255) {
    atEndOfCharacters_ = true;
    return EOF;
  }
  atEndOfCharacters_ = false;
  return c;
}

void SettingsFile::rewind() {
  if (file_ != nullptr) std::rewind(file_);
  atEndOfCharacters_ = false;
}

// Reads up to a line feed (dropping a carriage return right before it). At the end of
// the file the file is rewound and endReached_ set; the partial line is kept.
void SettingsFile::readLine() {
  line_.clear();
  for (;;) {
    int c = readCharacter();
    if (c == EOF) {
      rewind();
      endReached_ = true;
      return;
    }
    if (c == '\n') {
      if (!line_.empty() && line_.back() == '\r') line_.pop_back();
      return;
    }
    line_.push_back(static_cast<char>(c));
  }
}

bool SettingsFile::findSection(const char* section) {
  if (!open_) return false;
  rewind();
  endReached_ = false;
  std::string header = std::string("[") + section + "]";
  for (;;) {
    readLine();
    // The header is compared before the end is checked, so one on a last line without a line feed
    // is still found; nextEntry then gives no entries.
    if (!line_.empty() && line_[0] == '[' && line_ == header) return true;
    if (endReached_) return false;
  }
}

bool SettingsFile::nextEntry(i4_string& key, i4_string& value) {
  // readLine has rewound the file by now, so reading on would deliver lines from its start as
  // entries of this section.
  if (endReached_) return false;
  for (;;) {
    readLine();
    // Tested before endReached_, so a last entry without a line feed is still returned.
    if (!line_.empty()) break;
    if (endReached_) return false;
  }
  if (line_[0] == '[') return false;
  size_t equals = line_.find('=');
  if (equals == std::string::npos) {
    key = line_.c_str();
    value = line_.c_str();
  } else {
    // Nothing is trimmed: "port = 5" gives the key "port " with its blank, which a lookup of
    // "port" does not match; "a=b=c" gives "a" and "b=c".
    key = line_.substr(0, equals).c_str();
    value = line_.substr(equals + 1).c_str();
  }
  return true;
}

bool SettingsFile::getString(const char* section, const char* key, i4_string& out) {
  if (section == nullptr || section[0] == '\0' || key == nullptr) return false;
  if (!findSection(section)) return false;
  i4_string entryKey;
  i4_string entryValue;
  while (nextEntry(entryKey, entryValue)) {
    if (std::strcmp(entryKey.c_str() ? entryKey.c_str() : "", key) == 0) {
      out = entryValue;
      return true;
    }
  }
  return false;
}

bool SettingsFile::getIndexedString(const char* section, const char* key, int index, i4_string& out) {
  char indexed[300];
  i4_snprintf(indexed, sizeof(indexed), "%s[%d]", key != nullptr ? key : "", index);
  return getString(section, indexed, out);
}

bool SettingsFile::getInt(const char* section, const char* key, int32_t& out) {
  i4_string value;
  if (!getString(section, key, value)) return false;
  out = i4_atoi(value.c_str() ? value.c_str() : "");
  return true;
}

bool SettingsFile::getBool(const char* section, const char* key, bool& out) {
  i4_string value;
  if (!getString(section, key, value)) return false;
  value.to_lower();
  const char* text = value.c_str() ? value.c_str() : "";
  if (std::strcmp(text, "true") == 0) {
    out = true;
    return true;
  }
  if (std::strcmp(text, "false") == 0) {
    out = false;
    return true;
  }
  return false;
}
