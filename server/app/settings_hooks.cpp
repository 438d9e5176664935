// Stand-ins until the file index, rooms, filters and console replace them.
#include "server/app/settings_hooks.h"

void buildFileIndex(bool) {}
void sizeFileIndex(int) {}
void addRoomFromSettings(const char*) {}
bool addFilterFromSettings(const char*) { return true; }
void setAdminFromSettings(const char*, const char*) {}
