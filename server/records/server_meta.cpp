/*
 * Keeps a server's address, port and history fields in agreement with its tags as the record is
 * read, copied or written. fromNetwork, fromDisk and copyFrom end in refresh once the tags are in
 * place, while toDisk carries history the other way, from field to tag.
 */
#include "server/records/server_meta.h"

#include "i4min/error/error.h"
#include "i4min/file/file.h"
#include "server/core/address_text.h"
#include "server/core/output_channel.h"
#include "server/records/file_list.h"

namespace {
const char kUsersTag[] = "users";
const char kFilesTag[] = "files";
}  // namespace

bool ServerMeta::setAddress(const char* text, uint16_t port) {
  port_ = port;
  clientId_ = textToIp(text);
  int32_t portValue = port;
  int32_t ipValue = static_cast<int32_t>(clientId_);
  // Fields and tags change even when the text gives address 0, so a false result does not mean an
  // untouched record.
  setTagById(kTagPort, &portValue);
  setTagById(kTagIp, &ipValue);
  return clientId_ != 0;
}

void ServerMeta::refresh() {
  pref_ = getIntTag(tagIdText(kTagPref));
  history_ = getIntTag(tagIdText(kTagHistory));
  // A nonzero address field wins over the tags; with address 0, both address and port come from
  // the tags.
  if (clientId_ != 0) {
    int32_t portValue = port_;
    int32_t ipValue = static_cast<int32_t>(clientId_);
    setTagById(kTagPort, &portValue);
    setTagById(kTagIp, &ipValue);
  } else {
    clientId_ = static_cast<uint32_t>(getIntTag(tagIdText(kTagIp)));
    // Only the low 16 bits are kept: a tag value of 70000 gives port 4464.
    port_ = static_cast<uint16_t>(getIntTag(tagIdText(kTagPort)) & 0xFFFF);
  }
  int32_t zero = 0;
  setTagById(kTagPing, &zero);
  setTag(kUsersTag, &zero, kTagKindInt);
  setTag(kFilesTag, &zero, kTagKindInt);
}

bool ServerMeta::fromNetwork(i4_file& stream) {
  if (!Meta::fromNetwork(stream)) return false;
  refresh();
  return true;
}

bool ServerMeta::toDisk(i4_file& stream) {
  // setHistory changes only the field, so the tag is brought up to date before the tags are saved.
  setTagById(kTagHistory, &history_);
  try {
    write_32(stream, clientId_);
    write_16(stream, port_);
    return saveList(stream, tags_, ListForm::kDisk);
  } catch (const i4_err&) {
    return false;
  }
}

bool ServerMeta::fromDisk(i4_file& stream) {
  try {
    clientId_ = read_32(stream);
    port_ = read_16(stream);
    clearTags();
    if (!readTags(stream)) {
      currentChannel()->printMessage("ERROR: ServerMeta::fromDisk()\n");
      return false;
    }
  } catch (const i4_err&) {
    return false;
  }
  refresh();
  return true;
}

void ServerMeta::copyFrom(Meta* other) {
  Meta::copyFrom(other);
  refresh();
}
