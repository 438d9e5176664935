#include "server/app/settings_file.h"

SettingsFile::~SettingsFile() { close(); }
bool SettingsFile::open(const char*) { return false; }
void SettingsFile::close() {}
bool SettingsFile::getString(const char*, const char*, i4_string&) { return false; }
bool SettingsFile::getIndexedString(const char*, const char*, int, i4_string&) { return false; }
bool SettingsFile::getInt(const char*, const char*, int32_t&) { return false; }
bool SettingsFile::getBool(const char*, const char*, bool&) { return false; }
int SettingsFile::readCharacter() { return EOF; }
void SettingsFile::readLine() {}
void SettingsFile::rewind() {}
bool SettingsFile::findSection(const char*) { return false; }
bool SettingsFile::nextEntry(i4_string&, i4_string&) { return false; }
