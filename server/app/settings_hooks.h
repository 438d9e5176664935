// What loading the settings calls into the file index, the rooms, the filters and the
// console (defined in settings_hooks.cpp over those services). Called on the main
// thread during start-up only.
#pragma once

// Makes the process-wide file index: the keyword index when keyword is true.
void buildFileIndex(bool keyword);
// Sizes the file index's tables (setting tableSize).
void sizeFileIndex(int tableSize);
// Adds one chat room named by a "room" setting.
void addRoomFromSettings(const char* value);
// Parses one "filter" setting and puts it in force; false when it does not parse.
bool addFilterFromSettings(const char* value);
// Allows remote control with exactly these credentials (both non-empty).
void setAdminFromSettings(const char* name, const char* password);
// True when these are the credentials in force (or, both empty, when there are none).
bool sameAdminAsSettings(const char* name, const char* password);
