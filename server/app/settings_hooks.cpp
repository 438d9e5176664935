// What loading the settings builds in the client service: the file index of the kind
// keywordSearch asks for, its size, the filters and the rooms.
#include "server/app/settings_hooks.h"

#include "server/admin/server_console.h"
#include "server/search/file_index.h"
#include "server/search/filter.h"
#include "server/search/keyword_index.h"
#include "server/service/room_list.h"

namespace {
// The bucket count used when tableSize is not a usable positive number.
constexpr int kDefaultTableSize = 2333;
}  // namespace

void buildFileIndex(bool keyword) { setFileIndex(keyword ? new KeywordIndex : new FileIndex); }

void sizeFileIndex(int tableSize) {
  if (FileIndex* index = fileIndex())
    index->initialise(static_cast<uint32_t>(tableSize > 0 ? tableSize : kDefaultTableSize));
}

void addRoomFromSettings(const char* value) { roomList()->addRoom(value ? value : ""); }

bool addFilterFromSettings(const char* value) {
  Search* search = parseFilter(value ? value : "");
  if (!search) return false;
  if (FileIndex* index = fileIndex())
    index->addFilter(new Filter(search));
  else
    delete search;
  return true;
}

void setAdminFromSettings(const char* name, const char* password) {
  serverConsole()->setAdmin(name, password);
}

bool sameAdminAsSettings(const char* name, const char* password) {
  return serverConsole()->sameAdmin(name, password);
}
