// ServerList: the FileList of ServerMeta records (the known servers), stored in the
// file "serverList.met" as its disk form. The list's lock guards every walk.
#pragma once
#include <cstdint>

#include "server/records/file_list.h"
#include "server/records/server_meta.h"

constexpr const char* kServerListFile = "serverList.met";

class ServerList : public FileList {
 public:
  bool fromNetwork(i4_file& stream) override;
  bool fromDisk(i4_file& stream) override;
  // Empties this list (records not destroyed) and appends copies of other's records.
  void copyFrom(FileList* other) override;
  // True (and nothing added) when a record with the same address and port is present.
  bool addIfNew(Meta* record) override;

  // Under the lock: the first record with this address and port, or null.
  ServerMeta* findByAddress(uint32_t address, uint16_t port);
};
