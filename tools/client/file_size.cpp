#include "tools/client/file_size.h"

#include <cstring>

#include "server/records/meta.h"
#include "server/records/meta_tag.h"

namespace {

MetaTag* makeSizeTag(uint64_t size) {
  if (size <= UINT32_MAX) {
    int32_t value = static_cast<int32_t>(static_cast<uint32_t>(size));  // 2^31 and up keep their bits
    return makeTagById(kTagSize, &value);
  }
  auto* tag = new MetaTagInt64;
  tag->setName(tagIdText(kTagSize));
  tag->setId(kTagSize);
  tag->setValue(&size);
  return tag;
}

}  // namespace

void setFileSize(Meta& record, uint64_t size) {
  fillTagTable();
  record.removeTag(kSizeHighTagName);
  MetaTag* fresh = makeSizeTag(size);
  for (PtrList::Node* n = record.tags().head(); n->item; n = n->next) {
    auto* old = static_cast<MetaTag*>(n->item);
    if (!old->hasName(tagIdText(kTagSize))) continue;
    n->item = fresh;
    delete old;
    return;
  }
  record.addTag(fresh);
}

bool hasWideSize(Meta& record) {
  fillTagTable();
  MetaTag* tag = record.findTag(tagIdText(kTagSize));
  return tag && tag->type() == kTagKindInt64;
}

MetaTag* sizeHighTag(Meta& record) {
  fillTagTable();
  MetaTag* low = record.findTag(tagIdText(kTagSize));
  MetaTag* high = record.findTag(kSizeHighTagName);
  return low && low->type() == kTagKindInt && high && high->type() == kTagKindInt ? high : nullptr;
}

bool fileSize(Meta& record, uint64_t& size) {
  fillTagTable();
  MetaTag* tag = record.findTag(tagIdText(kTagSize));
  if (!tag) return false;
  if (tag->type() == kTagKindInt64) {
    std::memcpy(&size, tag->valuePtr(), 8);
    return true;
  }
  if (tag->type() != kTagKindInt) return false;
  uint32_t low = 0;
  std::memcpy(&low, tag->valuePtr(), 4);
  size = low;
  if (MetaTag* high = sizeHighTag(record)) {
    uint32_t bits = 0;
    std::memcpy(&bits, high->valuePtr(), 4);
    size |= static_cast<uint64_t>(bits) << 32;
  }
  return true;
}
