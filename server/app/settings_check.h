// SettingsCheck: reads a settings file line by line, as the settings reader finds its
// entries, and says what is wrong: a file that cannot be read (a directory, no access)
// or is not text, a key outside [server], another section (or [server] again), and in
// the [server] section a key the server does not know, a value that is not a number
// (or not true or false, or not an address) where one is needed, a number out of its
// range, and two TCP doors given the same port; lines starting with ';' or '#' are
// comments. The values are used all the same; this only reports. Main thread.
#pragma once
#include <map>
#include <string>
#include <vector>

// One line a problem: "<file> line <n>: <key>=<value>: <what is wrong>" (or
// "<file> line <n>: [section]: ...", "<file>: cannot be read: <reason>"). Empty when
// the file is clean.
std::vector<std::string> checkSettingsFile(const char* path);

// Why path cannot be read as a settings file (the system's reason; a directory is
// one); empty when it can. missing: it does not exist at all.
std::string settingsFileUnreadable(const char* path, bool& missing);

// The [server] section's entries as the reader finds them (the first of each key),
// empty when the file cannot be read. For telling what a reload changed.
std::map<std::string, std::string> readServerEntries(const char* path);
