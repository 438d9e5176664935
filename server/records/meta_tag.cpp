/*
 * Builds, reads, writes and copies typed tags, and holds the table that gives a well-known id its
 * kind, display name and stored name. makeTag picks the class for a kind; makeTagById feeds it
 * from the table, while makeTagFromBytes takes the kind from the stream and lets fromBytes read
 * the rest. The base class handles the kind byte and name, and each subclass its value through
 * writeValue and readValue, whose layouts must mirror each other. The table and the large-file
 * switch are shared by the whole process and read without a lock, so both should be settled before
 * other threads start.
 */
#include "server/records/meta_tag.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "i4min/error/error.h"
#include "i4min/file/file.h"
#include "server/core/output_channel.h"

namespace {

struct TagRow {
  uint32_t kind;
  const char* displayName;
};

// Indexed by tag id; entry 0 is empty.
constexpr TagRow kTagRows[kTagTableSize] = {
    {0, nullptr},
    {kTagKindString, "Name"},
    {kTagKindInt, "Size"},
    {kTagKindString, "Type"},
    {kTagKindString, "Format"},
    {kTagKindString, "Collection Type"},
    {kTagKindString, "Part path"},
    {kTagKindHash, "Part Hash"},
    {kTagKindInt, "part trans"},
    {kTagKindInt, "gap start"},
    {kTagKindInt, "gap end"},
    {kTagKindString, "Description"},
    {kTagKindInt, "ping"},
    {kTagKindInt, "history"},
    {kTagKindInt, "pref"},
    {kTagKindInt, "Port"},
    {kTagKindInt, "IP"},
    {kTagKindInt, "Version"},
    {kTagKindString, "tempFileName"},
    {kTagKindInt, "Priority"},
    {kTagKindInt, "state"},
    {kTagKindInt, "Availability"},
    {kTagKindInt, "QTime"},
    {kTagKindInt, "parts"},
};

// Built at static initialisation, so the table is complete before any code runs and
// never written afterwards; fillTagTable only has to exist for the start-up order.
struct TagTable {
  TagTableEntry entries[kTagTableSize];
  TagTable() {
    for (int id = 0; id < kTagTableSize; ++id) {
      entries[id].kind = kTagRows[id].kind;
      entries[id].displayName = kTagRows[id].displayName;
      // The id itself becomes the character, not its digits: id 2 gives the bytes 02 00, not "2".
      // fromBytes relies on this to get the id back from a one-character name.
      entries[id].idText[0] = static_cast<char>(id);
      entries[id].idText[1] = 0;
    }
  }
};

const TagTable& tagTable() {
  // The first call builds the table; the language lets one thread do so while others wait.
  // References into it stay valid while the program runs.
  static const TagTable table;
  return table;
}

// Stands in for a missing name in the byte form. fromBytes turns it back into no name, so a tag
// cannot keep "n" as its real name across a write and a read.
const char kNamelessText[] = "n";

// Written once at start-up, before the threads that read it exist.
bool largeFileTagsOn = false;

}  // namespace

void setLargeFileTags(bool on) { largeFileTagsOn = on; }
bool largeFileTags() { return largeFileTagsOn; }

void fillTagTable() { (void)tagTable(); }

const TagTableEntry& tagTableEntry(int32_t id) {
  // Outside ids share the empty entry 0, so callers get a valid reference and see kind 0.
  if (id < 0 || id >= kTagTableSize) id = 0;
  return tagTable().entries[id];
}

const char* tagIdText(int32_t id) { return tagTableEntry(id).idText; }

bool MetaTag::hasName(const char* name) const {
  if (name_.is_null() || name == nullptr) return false;
  return std::strcmp(name_.c_str(), name) == 0;
}

// The 3 is the kind byte plus the two bytes of the name's length; a nameless tag adds 1 for its
// "n". An integer tag with a one-character name takes 3 + 1 + 4 = 8.
uint32_t MetaTag::headerSize() const { return 3 + (name_.is_null() ? 1 : name_.length()); }

void MetaTag::copyHeaderTo(MetaTag& other) const {
  // The kind is not copied: clone() makes an object of the same class, whose constructor has set
  // it.
  other.id_ = id_;
  other.name_ = name_;
}

bool MetaTag::toBytes(i4_file& stream) {
  try {
    write_8(stream, static_cast<uint8_t>(type_));
    if (name_.is_null())
      i4_write_string(stream, kNamelessText);
    else
      name_.write(stream);
  } catch (const i4_err&) {
    currentChannel()->printVerbose("**I4 error in MetaTag::toBytes()\n");
  }
  return writeValue(stream);
}

bool MetaTag::fromBytes(i4_file& stream) {
  i4_string name(stream);
  id_ = 0;
  if (!name.is_null() && std::strcmp(name.c_str(), kNamelessText) == 0) {
    name_.clear();
  } else {
    // The id must be taken before the move below empties name. The cast to uint8_t keeps bytes
    // from 0x80 up positive: a name of the single byte 0xC8 gives id 200, which the table does not
    // know. Longer names leave id 0.
    if (name.length() < 2) id_ = name.length() == 0 ? 0 : static_cast<uint8_t>(name.c_str()[0]);
    name_ = std::move(name);
  }
  readValue(stream);
  return true;
}

// --- hash ---

uint32_t MetaTagHash::byteSize() { return headerSize() + 16; }

MetaTag* MetaTagHash::clone() const {
  auto* copy = new MetaTagHash;
  copyHeaderTo(*copy);
  std::memcpy(copy->value_, value_, 16);
  return copy;
}

void MetaTagHash::setValue(const void* p) {
  if (p)
    std::memcpy(value_, p, 16);
  else
    std::memset(value_, 0, 16);
}

char* MetaTagHash::valueText(char* buffer, uint32_t) const {
  static const char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    // High half first: the byte 0xA7 becomes "a7".
    buffer[2 * i] = kDigits[value_[i] >> 4];
    buffer[2 * i + 1] = kDigits[value_[i] & 15];
  }
  buffer[32] = 0;
  return buffer;
}

bool MetaTagHash::writeValue(i4_file& stream) {
  stream.write(value_, 16);
  return true;
}

void MetaTagHash::readValue(i4_file& stream) { readAll(stream, value_, 16); }

// --- string ---

uint32_t MetaTagString::byteSize() { return headerSize() + 2 + value_.length(); }

MetaTag* MetaTagString::clone() const {
  auto* copy = new MetaTagString;
  copyHeaderTo(*copy);
  copy->value_ = value_;
  return copy;
}

void MetaTagString::setValue(const void* p) { value_ = static_cast<const char*>(p); }

char* MetaTagString::valueText(char* buffer, uint32_t size) const {
  if (value_.is_null()) return nullptr;
  if (size == 0) return buffer;
  uint32_t length = value_.length();
  // Leaves room for the ending zero: "holiday" with size 4 is cut from 7 to 3 characters and gives
  // "hol".
  if (length >= size) length = size - 1;
  std::memcpy(buffer, value_.c_str(), length);
  buffer[length] = 0;
  return buffer;
}

bool MetaTagString::writeValue(i4_file& stream) {
  try {
    // Caught here so that toBytes answers false; the other kinds let the error rise to the caller.
    i4_write_string(stream, value_.c_str());
  } catch (const i4_err&) {
    currentChannel()->printVerbose("**I4 error in MetaTagString::toBytes()\n");
    return false;
  }
  return true;
}

void MetaTagString::readValue(i4_file& stream) { value_.read(stream); }

// --- integer ---

uint32_t MetaTagInt::byteSize() { return headerSize() + 4; }

MetaTag* MetaTagInt::clone() const {
  auto* copy = new MetaTagInt;
  copyHeaderTo(*copy);
  copy->value_ = value_;
  return copy;
}

void MetaTagInt::setValue(const void* p) {
  if (p)
    std::memcpy(&value_, p, 4);
  else
    value_ = 0;
}

char* MetaTagInt::valueText(char* buffer, uint32_t) const {
  // 12 is the longest case, "-2147483648" with 11 characters, plus the ending zero.
  std::snprintf(buffer, 12, "%d", value_);
  return buffer;
}

bool MetaTagInt::writeValue(i4_file& stream) {
  write_32(stream, static_cast<uint32_t>(value_));
  return true;
}

void MetaTagInt::readValue(i4_file& stream) { value_ = static_cast<int32_t>(read_32(stream)); }

// --- 64-bit integer ---

uint32_t MetaTagInt64::byteSize() { return headerSize() + 8; }

MetaTag* MetaTagInt64::clone() const {
  auto* copy = new MetaTagInt64;
  copyHeaderTo(*copy);
  copy->value_ = value_;
  return copy;
}

void MetaTagInt64::setValue(const void* p) {
  if (p)
    std::memcpy(&value_, p, 8);
  else
    value_ = 0;
}

char* MetaTagInt64::valueText(char* buffer, uint32_t) const {
  // 21 is the 20 digits of 18446744073709551615 plus the ending zero.
  std::snprintf(buffer, 21, "%llu", static_cast<unsigned long long>(value_));
  return buffer;
}

bool MetaTagInt64::writeValue(i4_file& stream) {
  // Low half first, as readValue expects: 0x100000002 goes out as 2, then 1.
  write_32(stream, static_cast<uint32_t>(value_));
  write_32(stream, static_cast<uint32_t>(value_ >> 32));
  return true;
}

void MetaTagInt64::readValue(i4_file& stream) {
  // Two statements fix the order of the reads; within one expression the compiler could make
  // either call first. high is 64 bits wide because a 32-bit value cannot be shifted by 32.
  const uint64_t low = read_32(stream);
  const uint64_t high = read_32(stream);
  value_ = low | high << 32;
}

// --- factories ---

MetaTag* makeTag(uint32_t type, const char* name, const void* value) {
  MetaTag* tag;
  switch (type) {
    case kTagKindHash:
      tag = new MetaTagHash;
      break;
    case kTagKindString:
      tag = new MetaTagString;
      break;
    case kTagKindInt:
      tag = new MetaTagInt;
      break;
    case kTagKindInt64:
      // With large files off this falls into the default, so the kind is refused just like an
      // unknown one.
      if (largeFileTagsOn) {
        tag = new MetaTagInt64;
        break;
      }
      [[fallthrough]];
    default:
      currentChannel()->printMessage("ERROR: unknown type MetaTag::makeTag() %d\n", static_cast<int>(type));
      return nullptr;
  }
  if (name) tag->setName(name);
  if (value) tag->setValue(value);
  return tag;
}

MetaTag* makeTagById(int32_t id, const void* value) {
  const TagTableEntry& entry = tagTableEntry(id);
  MetaTag* tag = makeTag(entry.kind, entry.idText, value);
  // Only ids 1-23 get this far, since entry 0 has a kind that makeTag refuses.
  if (tag) tag->setId(id);
  return tag;
}

MetaTag* makeTagFromBytes(i4_file& stream) {
  MetaTag* tag = nullptr;
  try {
    uint8_t code = read_8(stream);
    // The tag starts without name or value, and fromBytes fills in both. An unknown kind gives
    // null and ends at the message below, with the stream just past the kind byte.
    tag = makeTag(code, nullptr, nullptr);
    if (tag && tag->fromBytes(stream)) return tag;
  } catch (const i4_err&) {
    // Frees a tag whose name or value was cut short; when the kind byte itself could not be read,
    // tag is still null and delete does nothing.
    delete tag;
    return nullptr;
  }
  currentChannel()->printMessage("error in tag from bytes\n");
  delete tag;
  return nullptr;
}

const char* getName(const MetaTag& tag) {
  int32_t id = tag.id();
  if (id >= 1 && id < kTagTableSize) return tagTableEntry(id).displayName;
  // Can be null for a nameless tag, so callers must check, as Meta::print does. The text belongs
  // to the tag and lasts no longer than its name.
  return tag.name().c_str();
}
