/*
 * Reads, writes, copies and edits one record whose tags and part hashes sit in two pointer lists
 * it owns. Reading goes through readTags, which has makeTagFromBytes build each tag and then
 * appends it; writing puts out the fixed fields and leaves the tags to saveList. The stream calls
 * turn an i4_err into false, and a failed read leaves in the record whatever was stored by then.
 * Lookups walk the tag list from the front. Pointers given out, to tags or their values, last only
 * until that tag is changed, replaced or deleted.
 */
#include "server/records/meta.h"

#include <cstring>

#include "i4min/error/error.h"
#include "i4min/file/file.h"
#include "i4min/memory/malloc4.h"
#include "server/core/address_text.h"
#include "server/core/output_channel.h"
#include "server/records/file_list.h"

Meta::~Meta() {
  clearTags();
  clearPartHashes();
}

void Meta::clearPartHashes() {
  // A walk stops at the node whose item is null, so no null may sit among the items. The list
  // holds untyped pointers; delete[] matches the new uint8_t[16] each block came from.
  for (PtrList::Node* n = partHashes_.head(); n->item; n = n->next) delete[] static_cast<uint8_t*>(n->item);
  partHashes_.clear();
}

void Meta::clearTags() {
  for (PtrList::Node* n = tags_.head(); n->item; n = n->next) delete static_cast<MetaTag*>(n->item);
  tags_.clear();
}

void Meta::setHash(const uint8_t* hash) {
  if (hash)
    std::memcpy(hash_, hash, 16);
  else
    std::memset(hash_, 0, 16);
}

namespace {

// Bytes a tag's value counts for against a record's bounds.
uint64_t valueBytes(const MetaTag& tag) {
  // Names and kind bytes do not count: a hash, a 64-bit integer and the text "abc" come to 16 + 8
  // + 3 = 27. The default serves the 32-bit integer.
  switch (tag.type()) {
    case kTagKindString:
      return i4_strlen(static_cast<const char*>(tag.valuePtr()));
    case kTagKindHash:
      return 16;
    case kTagKindInt64:
      return 8;
    default:
      return 4;
  }
}

}  // namespace

bool Meta::readTags(i4_file& stream, Bounds* bounds) {
  // Each tag is read before it is stored, so a huge count costs nothing until the
  // bytes are really there.
  uint32_t count = read_32(stream);
  uint64_t bytes = 0;
  for (uint32_t i = 0; i < count; ++i) {
    MetaTag* tag = makeTagFromBytes(stream);
    // Without a known kind the length of the value is unknown too, so the next tag cannot be
    // found. Tags stored before this one stay in the record.
    if (!tag) return false;
    if (bounds != nullptr) {
      bytes += valueBytes(*tag);
      // i + 1 counts the tag in hand, and bytes includes its value. With maxTags 2, two tags pass;
      // a third is read (i = 2, 3 > 2), deleted here because the list does not own it yet, and
      // ends the read.
      if ((bounds->maxTags != 0 && i + 1 > bounds->maxTags) ||
          (bounds->maxTagBytes != 0 && bytes > bounds->maxTagBytes)) {
        delete tag;
        bounds->exceeded = true;
        return false;
      }
    }
    tags_.append(tag);
  }
  return true;
}

// Tags are added behind those already held, unlike in fromDisk, which clears first; a record used
// again needs clearTags() before this.
bool Meta::fromNetwork(i4_file& stream) {
  try {
    readAll(stream, hash_, 16);
    clientId_ = read_32(stream);
    port_ = read_16(stream);
    if (!readTags(stream)) {
      currentChannel()->printVerbose("ERROR: Meta::fromNetwork()\n");
      return false;
    }
    return true;
  } catch (const i4_err&) {
    return false;
  }
}

bool Meta::fromNetwork(i4_file& stream, Bounds& bounds) {
  try {
    readAll(stream, hash_, 16);
    clientId_ = read_32(stream);
    port_ = read_16(stream);
    if (!readTags(stream, &bounds)) {
      // readTags sets exceeded but does not reset it, so a Bounds used for several records must
      // have it cleared in between, or a later read error would pass for a record over its bounds.
      if (!bounds.exceeded) currentChannel()->printVerbose("ERROR: Meta::fromNetwork()\n");
      return false;
    }
    return true;
  } catch (const i4_err&) {
    return false;
  }
}

bool Meta::fromDisk(i4_file& stream) {
  try {
    diskWord_ = read_32(stream);
    readAll(stream, hash_, 16);
    clearPartHashes();
    uint16_t parts = read_16(stream);
    for (uint32_t i = 0; i < parts; ++i) {
      // Read to the stack first: if the stream raises, there is no heap copy yet that would leak.
      uint8_t block[16];
      readAll(stream, block, 16);
      auto* copy = new uint8_t[16];
      std::memcpy(copy, block, 16);
      partHashes_.append(copy);
    }
    clearTags();
    if (!readTags(stream)) {
      currentChannel()->printMessage("ERROR: Meta::fromDisk()\n");
      return false;
    }
    return true;
  } catch (const i4_err&) {
    return false;
  }
}

bool Meta::toNetwork(i4_file& stream) {
  try {
    stream.write(hash_, 16);
    write_32(stream, clientId_);
    write_16(stream, port_);
    return saveList(stream, tags_, ListForm::kNetwork);
  } catch (const i4_err&) {
    return false;
  }
}

bool Meta::toDisk(i4_file& stream) {
  try {
    write_32(stream, diskWord_);
    stream.write(hash_, 16);
    write_16(stream, static_cast<uint16_t>(partHashes_.count()));
    for (PtrList::Node* n = partHashes_.head(); n->item; n = n->next) stream.write(n->item, 16);
    return saveList(stream, tags_, ListForm::kDisk);
  } catch (const i4_err&) {
    return false;
  }
}

uint32_t Meta::byteSize() {
  // Part hashes are not counted. One integer tag with a one-character name gives 32 + (3 + 1 + 4)
  // = 40.
  uint32_t size = 32;
  for (PtrList::Node* n = tags_.head(); n->item; n = n->next)
    size += static_cast<MetaTag*>(n->item)->byteSize();
  return size;
}

void Meta::copyFrom(Meta* other) {
  // A copy onto itself must stop here, as clearTags would delete the very tags to be cloned.
  if (!other || other == this) return;
  clearTags();
  for (PtrList::Node* n = other->tags_.head(); n->item; n = n->next)
    tags_.append(static_cast<MetaTag*>(n->item)->clone());
  clientId_ = other->clientId_;
  port_ = other->port_;
  std::memcpy(hash_, other->hash_, 16);
  // Part hashes already held stay in front of the copies, and diskWord_ keeps its own value.
  for (PtrList::Node* n = other->partHashes_.head(); n->item; n = n->next) {
    auto* copy = new uint8_t[16];
    std::memcpy(copy, n->item, 16);
    partHashes_.append(copy);
  }
}

MetaTag* Meta::findTag(const char* name) {
  for (PtrList::Node* n = tags_.head(); n->item; n = n->next) {
    auto* tag = static_cast<MetaTag*>(n->item);
    if (tag->hasName(name)) return tag;
  }
  return nullptr;
}

void Meta::addTag(MetaTag* tag) { tags_.append(tag); }

bool Meta::addTag(const char* name, uint32_t kind) {
  if (findTag(name)) return false;
  MetaTag* tag = makeTag(kind, name, nullptr);
  if (!tag) return false;
  tags_.append(tag);
  return true;
}

bool Meta::setTagValue(const char* name, const void* value) {
  MetaTag* tag = findTag(name);
  if (!tag) return false;
  // The kind is not checked: value must have the shape of the tag found, since a hash tag copies
  // 16 bytes from it and an integer tag 4.
  tag->setValue(value);
  return true;
}

// The value given to setTag has the shape of `kind`; a tag of that name but another
// kind (a hostile record can carry one) is replaced in place rather than fed a value
// of the wrong shape, which would read past the caller's value.
void Meta::setTag(const char* name, const void* value, uint32_t kind) {
  for (PtrList::Node* n = tags_.head(); n->item; n = n->next) {
    auto* tag = static_cast<MetaTag*>(n->item);
    if (!tag->hasName(name)) continue;
    if (tag->type() == kind) {
      tag->setValue(value);
    } else if (MetaTag* fresh = makeTag(kind, name, value)) {
      // The new tag takes over the id and the place in the list. The old one goes last, once
      // makeTag has taken its copies of name and value. If makeTag gives null, the old tag stays
      // unchanged.
      fresh->setId(tag->id());
      n->item = fresh;
      delete tag;
    }
    return;
  }
  tags_.append(makeTag(kind, name, value));
}

void Meta::setTagById(int32_t id, const void* value) {
  const char* name = tagIdText(id);
  // An id outside 1-23 gets kind 0, which makeTag refuses, so the record keeps its tags as they
  // are.
  uint32_t kind = tagTableEntry(id).kind;
  for (PtrList::Node* n = tags_.head(); n->item; n = n->next) {
    auto* tag = static_cast<MetaTag*>(n->item);
    if (!tag->hasName(name)) continue;
    if (tag->type() == kind) {
      tag->setValue(value);
    } else if (MetaTag* fresh = makeTagById(id, value)) {
      n->item = fresh;
      delete tag;
    }
    return;
  }
  tags_.append(makeTagById(id, value));
}

void Meta::setName(const char* text) { setTagById(kTagName, text); }

const void* Meta::getTagValue(const char* name) {
  MetaTag* tag = findTag(name);
  return tag ? tag->valuePtr() : nullptr;
}

int32_t Meta::getIntTag(const char* name) {
  // A string value may be shorter than 32 bits (or absent): it reads as 0.
  MetaTag* tag = findTag(name);
  if (!tag || tag->type() == kTagKindString) return 0;
  int32_t value;
  // Takes the first 4 bytes of whatever the tag holds. A 64-bit value therefore gives its low half
  // on a little-endian machine: 0x100000005 reads as 5.
  std::memcpy(&value, tag->valuePtr(), 4);
  return value;
}

void Meta::removeTag(const char* name) {
  MetaTag* tag = findTag(name);
  if (!tag) return;
  tags_.remove(tag);
  delete tag;
}

void Meta::print() {
  OutputChannel* channel = currentChannel();
  channel->printLine("ID: %u Port: %d", clientId_, port_);
  char buffer[256];
  for (PtrList::Node* n = tags_.head(); n->item; n = n->next) {
    auto* tag = static_cast<MetaTag*>(n->item);
    const char* name = getName(*tag);
    // Size 255 cuts a text to 254 characters. The other kinds ignore the size but need at most 33
    // bytes, so the buffer holds them.
    const char* value = tag->valueText(buffer, 255);
    channel->printLine("%s: %s", name ? name : "", value ? value : "");
  }
  char* hex = hashToHex(hash_);
  channel->printLine("Hash: %s", hex);
  free4(hex);
}
