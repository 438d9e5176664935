// SettingsCheck: reads the [server] section of a settings file line by line, as the
// settings reader finds its entries, and says what is wrong with each: a key the server
// does not know, a value that is not a number (or not true or false, or not an address)
// where one is needed, or a number out of its range; lines starting with ';' or '#' are
// comments. The values are used all the same;
// this only reports. Main thread.
#pragma once
#include <string>
#include <vector>

// One line a problem: "<file> line <n>: <key>=<value>: <what is wrong>". Empty when the
// file is clean or cannot be read.
std::vector<std::string> checkSettingsFile(const char* path);
