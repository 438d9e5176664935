// SettingsFile: reads a text file of [section] headers and key=value lines and answers
// typed lookups. Every lookup rescans the file from its start; nothing is cached and
// the file is never written. Used by one thread (the main thread at start-up).
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

#include "i4min/string/string.h"

class SettingsFile {
 public:
  SettingsFile() = default;
  ~SettingsFile();

  // Opens name for reading; false when a file is already open or it cannot be opened.
  bool open(const char* name);
  void close();
  bool isOpen() const { return open_; }

  // In every getter a key that is not found leaves out unchanged.
  bool getString(const char* section, const char* key, i4_string& out);
  // getString with the key "key[index]".
  bool getIndexedString(const char* section, const char* key, int index, i4_string& out);
  // The value read the way atoi reads it (no number gives 0, which is stored).
  bool getInt(const char* section, const char* key, int32_t& out);
  // "true"/"false" in any case; any other value answers false and leaves out alone.
  bool getBool(const char* section, const char* key, bool& out);

  SettingsFile(const SettingsFile&) = delete;
  SettingsFile& operator=(const SettingsFile&) = delete;

 private:
  int readCharacter();
  void readLine();
  void rewind();
  bool findSection(const char* section);
  // The next entry of the found section split at its first '='; false at its end.
  bool nextEntry(i4_string& key, i4_string& value);

  FILE* file_ = nullptr;
  i4_string name_;
  bool open_ = false;
  bool atEndOfCharacters_ = false;
  std::string line_;
  bool endReached_ = false;
};
