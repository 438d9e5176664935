#include "server/records/packed_record.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "i4min/error/error.h"
#include "i4min/file/file.h"
#include "i4min/memory/malloc4.h"
#include "i4min/string/string.h"
#include "i4min/thread/thread_warmup.h"
#include "server/core/output_channel.h"
#include "server/records/meta.h"
#include "server/records/meta_tag.h"
#include "server/records/network_reader.h"

// A tag in the block: a kind byte (the kind and the flags below), the name (nothing
// when it is folded into the kind byte or the tag is nameless, one byte for another
// one-byte name, else its length and bytes), then the value: 4 bytes, 16 bytes, 8
// bytes, or a string's length and bytes; the availability tag (an integer marked
// kAbsent) has none, its owner keeps it. A length is one byte, or the escape byte and
// four more. The kind bits 0 stand for a 64-bit integer.
namespace {

constexpr uint8_t kKindMask = 0x03;
constexpr uint8_t kPackedInt64 = 0x00;
constexpr uint8_t kNameless = 0x80;
constexpr uint8_t kAbsent = 0x40;   // a string tag without a value; the availability tag
constexpr uint8_t kOneByte = 0x20;  // the name is one byte (a well-known id)
constexpr uint8_t kFoldShift = 2;   // the kind byte's bits 0x1C: a folded name, 0 for none
constexpr uint8_t kFoldMask = 0x07;
constexpr uint8_t kLengthEscape = 0xFF;

// The one-byte names the kind byte carries, by their code (1 to 7): those nearly every
// file record has, the availability tag, and a size's high half.
constexpr uint8_t kFoldedNames[kFoldMask + 1] = {0,
                                                 kTagName,
                                                 kTagSize,
                                                 kTagType,
                                                 kTagFormat,
                                                 kTagAvailability,
                                                 static_cast<uint8_t>(kSizeHighTagName[0]),
                                                 kTagDescription};

// The code of each one-byte name (0: not folded).
struct FoldCodes {
  uint8_t code[256] = {};
  constexpr FoldCodes() {
    for (uint8_t i = 1; i <= kFoldMask; ++i) code[kFoldedNames[i]] = i;
  }
};
constexpr FoldCodes kFoldCodes;

// Values in the block follow names of any length and so may be unaligned; memcpy reads them
// without needing alignment.
uint32_t get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
  const auto* b = reinterpret_cast<const uint8_t*>(&v);
  out.insert(out.end(), b, b + 4);
}

void putBytes(std::vector<uint8_t>& out, const void* data, uint32_t n) {
  const auto* b = static_cast<const uint8_t*>(data);
  out.insert(out.end(), b, b + n);
}

// Lengths up to 254 take one byte. 255 equals the escape byte and so already needs the long form:
// 300 is stored as FF 2C 01 00 00 on a little-endian machine.
void putLength(std::vector<uint8_t>& out, uint32_t n) {
  if (n < kLengthEscape) {
    out.push_back(static_cast<uint8_t>(n));
    return;
  }
  out.push_back(kLengthEscape);
  put32(out, n);
}

// Reads what putLength wrote and returns the position after it. No end is passed in, so p must
// stand at a complete length.
const uint8_t* getLength(const uint8_t* p, uint32_t& n) {
  if (*p != kLengthEscape) {
    n = *p;
    return p + 1;
  }
  n = get32(p + 1);
  return p + 5;
}

// The tag's name from its kind byte and the bytes after it; gives where the value
// starts. name null: nameless.
inline const uint8_t* readName(uint8_t code, const uint8_t* p, const uint8_t*& name, uint32_t& nameLength) {
  if (const uint8_t fold = (code >> kFoldShift) & kFoldMask) {
    name = &kFoldedNames[fold];
    nameLength = 1;
  } else if (code & kOneByte) {
    name = p++;
    nameLength = 1;
  } else if (!(code & kNameless)) {
    p = getLength(p, nameLength);
    name = p;
    p += nameLength;
  } else {
    name = nullptr;
    nameLength = 0;
  }
  return p;
}

// By the packed kind bits: the wire's kind byte, and (a byte each, from the lowest) the
// bytes of a value in the block (a string's vary).
constexpr uint8_t kWireKind[4] = {kTagKindInt64, kTagKindHash, kTagKindString, kTagKindInt};
constexpr uint32_t kValueBytesByKind = 8 | 16 << 8 | 0 << 16 | 4u << 24;

// How the tags of one kind byte are written, looked up once a tag.
struct WireCode {
  uint32_t head = 0;     // a one-byte name's first four wire bytes (kind, length 1, the
                         // name; the name 0 where it follows the kind byte in the block)
  uint8_t nameByte = 0;  // 1: the name byte follows the kind byte
  uint8_t longName = 0;  // the name is its length and bytes
  uint8_t kind = 0;      // the packed kind bits
  uint8_t stored = 0;    // an integer's value is in the block (not the availability tag's)
};
struct WireCodes {
  WireCode at[256];
  constexpr WireCodes() {
    for (uint32_t code = 0; code < 256; ++code) {
      WireCode& c = at[code];
      c.kind = code & kKindMask;
      const uint8_t fold = (code >> kFoldShift) & kFoldMask;
      const uint32_t name = fold ? kFoldedNames[fold] : (code & kOneByte) ? 0 : 'n';
      c.nameByte = !fold && (code & kOneByte);
      c.longName = !fold && !(code & kOneByte) && !(code & kNameless);
      c.head = kWireKind[c.kind] | 1u << 8 | name << 24;
      c.stored = !(code & kAbsent);
    }
  }
};
constexpr WireCodes kWireCodes;

}  // namespace

PackedRecord::~PackedRecord() { free4(block_); }

PackedRecord& PackedRecord::operator=(PackedRecord&& other) noexcept {
  // Without this test a self-move would free the block and lose it.
  if (this != &other) {
    free4(block_);
    block_ = other.block_;
    other.block_ = nullptr;
  }
  return *this;
}

namespace {

// This thread's scratch for packing and writing records, made ahead by the warm-up.
PackedTagsBuilder& packBuilder() {
  thread_local PackedTagsBuilder builder;
  return builder;
}
std::vector<uint8_t>& nameScratch() {
  thread_local std::vector<uint8_t> scratch;
  return scratch;
}
std::vector<uint8_t>& textScratch() {
  thread_local std::vector<uint8_t> scratch;
  return scratch;
}
NetworkBytes& networkScratch() {
  thread_local NetworkBytes out;
  return out;
}
[[maybe_unused]] const bool kScratchWarmed = i4_add_thread_warmup([] {
  packBuilder();
  nameScratch();
  textScratch();
  networkScratch();
});

}  // namespace

void PackedRecord::clear() {
  free4(block_);
  block_ = nullptr;
}

void PackedRecord::pack(Meta& record, uint32_t reserve, const char* availabilityName) {
  PackedTagsBuilder& builder = packBuilder();
  builder.reset(availabilityName);
  builder.addTagsOf(record);
  *this = builder.finish(reserve);
}

uint32_t PackedRecord::tagCount() const {
  if (!block_) return 0;
  // Byte 1 holds the count itself in the short form. The value kLongForm there says instead that
  // bytes 2-5 hold the count and bytes 6-9 the availability offset.
  return block_[1] == kLongForm ? get32(block_ + 2) : block_[1];
}

const uint8_t* PackedRecord::tagsStart() const { return block_ + headerBytes() + reserveBytes(); }

uint32_t PackedRecord::blockBytes() const {
  if (!block_) return 0;
  const PackedTags all = tags(0);
  const uint8_t* p = all.at;
  // Stepped over by the kind bits alone, no table: the owner asks for every record it
  // files or drops, most of them out of the cache.
  for (uint32_t i = 0; i < all.count; ++i) {
    const uint8_t code = *p++;
    const uint32_t kind = code & kKindMask;
    uint32_t length = 0;
    if (!((code >> kFoldShift) & kFoldMask)) {
      if (code & kOneByte) {
        ++p;
      } else if (!(code & kNameless)) {
        p = getLength(p, length);
        p += length;
      }
    }
    if (kind == kTagKindString) {
      p = getLength(p, length);
      p += length;
    } else if (kind != kTagKindInt || !(code & kAbsent)) {
      p += kValueBytesByKind >> (8 * kind) & 0xFF;
    }
  }
  return static_cast<uint32_t>(p - block_);
}

PackedTags PackedRecord::tags(int32_t availability) const {
  if (!block_) return PackedTags{};
  return PackedTags{tagsStart(), tagCount(), availability};
}

const uint8_t* PackedTags::readTag(const uint8_t* p, PackedTag& tag) const {
  const uint8_t code = *p++;
  tag.kind = code & kKindMask;
  if (tag.kind == kPackedInt64) tag.kind = kTagKindInt64;
  const uint8_t* name = nullptr;
  p = readName(code, p, name, tag.nameLength);
  tag.name = reinterpret_cast<const char*>(name);
  switch (tag.kind) {
    case kTagKindInt:
      if (code & kAbsent) {
        tag.number = availability;
        return p;
      }
      std::memcpy(&tag.number, p, 4);
      return p + 4;
    case kTagKindHash:
      tag.hash = p;
      return p + 16;
    case kTagKindInt64:
      std::memcpy(&tag.wide, p, 8);
      return p + 8;
    default:
      p = getLength(p, tag.textLength);
      if (!(code & kAbsent)) tag.text = reinterpret_cast<const char*>(p);
      return p + tag.textLength;
  }
}

// ---- building ----

void PackedTagsBuilder::reset(const char* availabilityName) {
  bytes_.clear();
  count_ = 0;
  valueBytes_ = 0;
  sent_ = 0;
  marked_ = false;
  others_ = false;
  wide_ = false;
  availabilityName_ = availabilityName;
}

bool PackedTagsBuilder::isAvailability(const char* name, uint32_t nameLength) const {
  return availabilityName_ && name && std::strlen(availabilityName_) == nameLength &&
         std::memcmp(name, availabilityName_, nameLength) == 0;
}

bool PackedTagsBuilder::noteTag(const char* name, uint32_t nameLength, uint32_t kind) {
  if (marked_ || !isAvailability(name, nameLength)) return false;
  if (kind != kTagKindInt) {
    others_ = true;
    return false;
  }
  marked_ = true;
  return true;
}

void PackedTagsBuilder::putName(std::vector<uint8_t>& out, uint8_t kind, const char* name,
                                uint32_t nameLength) {
  uint8_t code = kind;
  const uint8_t fold = name && nameLength == 1 ? kFoldCodes.code[static_cast<uint8_t>(name[0])] : 0;
  if (!name) code |= kNameless;
  if (fold)
    code |= static_cast<uint8_t>(fold << kFoldShift);
  else if (name && nameLength == 1)
    code |= kOneByte;
  out.push_back(code);
  if (fold) {
    // The kind byte holds the name.
  } else if (name && nameLength == 1) {
    out.push_back(static_cast<uint8_t>(name[0]));
  } else if (name) {
    putLength(out, nameLength);
    putBytes(out, name, nameLength);
  }
}

void PackedTagsBuilder::addInt(const char* name, uint32_t nameLength, int32_t value) {
  // A size's high half: a file of 4 GiB or more, which a client that does not take large
  // files cannot hold.
  if (value != 0 && nameLength == 1 && name[0] == kSizeHighTagName[0]) wide_ = true;
  if (noteTag(name, nameLength, kTagKindInt)) {
    // The availability tag: its place alone, the value as sent kept for view().
    sent_ = value;
    putName(bytes_, kTagKindInt | kAbsent, name, nameLength);
  } else {
    putName(bytes_, kTagKindInt, name, nameLength);
    putBytes(bytes_, &value, 4);
  }
  ++count_;
  valueBytes_ += 4;
}

void PackedTagsBuilder::addInt64(const char* name, uint32_t nameLength, uint64_t value) {
  noteTag(name, nameLength, kTagKindInt64);
  putName(bytes_, kPackedInt64, name, nameLength);
  putBytes(bytes_, &value, 8);
  ++count_;
  valueBytes_ += 8;
  wide_ = true;
}

void PackedTagsBuilder::addHash(const char* name, uint32_t nameLength, const uint8_t* value) {
  noteTag(name, nameLength, kTagKindHash);
  putName(bytes_, kTagKindHash, name, nameLength);
  putBytes(bytes_, value, 16);
  ++count_;
  valueBytes_ += 16;
}

void PackedTagsBuilder::addString(const char* name, uint32_t nameLength, const char* text,
                                  uint32_t textLength) {
  noteTag(name, nameLength, kTagKindString);
  putName(bytes_, static_cast<uint8_t>(kTagKindString | (text ? 0 : kAbsent)), name, nameLength);
  putLength(bytes_, text ? textLength : 0);
  if (text) putBytes(bytes_, text, textLength);
  ++count_;
  if (text) valueBytes_ += textLength;
}

void PackedTagsBuilder::normalise() {
  if (!others_) return;
  // Rare: a client sent availability tags of another kind. The tags are copied again
  // without those that stand before the first integer one.
  spare_.clear();
  uint32_t kept = 0;
  bool seenInt = false;
  const PackedTags gathered = view();
  const uint8_t* p = gathered.at;
  for (uint32_t i = 0; i < count_; ++i) {
    const uint8_t* start = p;
    PackedTag tag;
    p = gathered.readTag(p, tag);
    if (!seenInt && isAvailability(tag.name, tag.nameLength)) {
      if (tag.kind != kTagKindInt) continue;
      seenInt = true;
    }
    spare_.insert(spare_.end(), start, p);
    ++kept;
  }
  bytes_.swap(spare_);
  count_ = kept;
  others_ = false;
}

void PackedTagsBuilder::addTagsOf(Meta& record) {
  for (PtrList::Node* n = record.tags().head(); n->item; n = n->next) {
    MetaTag* tag = static_cast<MetaTag*>(n->item);
    const char* name = tag->name().c_str();
    const uint32_t nameLength = i4_strlen(name);
    const void* value = tag->valuePtr();
    switch (tag->type()) {
      case kTagKindInt:
        addInt(name, nameLength, *static_cast<const int32_t*>(value));
        break;
      case kTagKindInt64:
        addInt64(name, nameLength, *static_cast<const uint64_t*>(value));
        break;
      case kTagKindHash:
        addHash(name, nameLength, static_cast<const uint8_t*>(value));
        break;
      case kTagKindString: {
        const char* text = static_cast<const char*>(value);
        addString(name, nameLength, text, i4_strlen(text));
        break;
      }
      default:
        break;
    }
  }
}

uint32_t PackedTagsBuilder::seal(uint32_t& reserve) {
  if (reserve > PackedRecord::kMaxReserve) reserve = PackedRecord::kMaxReserve;
  normalise();
  if (availabilityName_ && !marked_) {
    // None was sent: the owner's count is a new integer tag at the end.
    putName(bytes_, kTagKindInt | kAbsent, availabilityName_, i4_strlen(availabilityName_));
    marked_ = true;
    ++count_;
  }
  const bool shortForm = count_ < PackedRecord::kLongForm;
  const size_t header = shortForm ? PackedRecord::kShortHeader : PackedRecord::kLongHeader;
  return static_cast<uint32_t>(header + reserve + bytes_.size());
}

void PackedTagsBuilder::writeBlock(uint8_t* block, uint32_t reserve) const {
  const bool shortForm = count_ < PackedRecord::kLongForm;
  const size_t header = shortForm ? PackedRecord::kShortHeader : PackedRecord::kLongHeader;
  block[0] = static_cast<uint8_t>(reserve | (wide_ ? PackedRecord::kWideFlag : 0));
  if (shortForm) {
    block[1] = static_cast<uint8_t>(count_);
  } else {
    block[1] = PackedRecord::kLongForm;
    std::memcpy(block + 2, &count_, 4);
  }
  std::memset(block + header, 0, reserve);
  if (!bytes_.empty()) std::memcpy(block + header + reserve, bytes_.data(), bytes_.size());
}

PackedRecord PackedTagsBuilder::finish(uint32_t reserve) {
  const uint32_t bytes = seal(reserve);
  PackedRecord record;
  record.block_ = static_cast<uint8_t*>(malloc4(bytes));
  writeBlock(record.block_, reserve);
  return record;
}

uint32_t PackedTagsBuilder::finishInto(uint32_t reserve, std::vector<uint8_t>& out) {
  const uint32_t bytes = seal(reserve);
  const size_t at = out.size();
  out.resize(at + bytes);
  writeBlock(out.data() + at, reserve);
  return bytes;
}

// ---- reading the network form ----

namespace {

// A text field as the library's string reader takes it (the same failure for the
// length 0xFFFF): its bytes up to the first zero byte, as the text is used there.
const char* readText(NetworkReader& in, std::vector<uint8_t>& scratch, uint32_t& length) {
  // The whole declared field is consumed even when the text ends early: five bytes "ab", zero,
  // "cd" give length 2, and the next read starts after all five.
  const uint16_t declared = in.u16();
  if (declared == 0xFFFF) I4_RAISE("i4min\\string\\string", 47, "read string error");
  if (scratch.size() < declared) scratch.resize(declared);
  const char* text = reinterpret_cast<const char*>(in.bytes(declared, scratch.data()));
  const void* zero = std::memchr(text, 0, declared);
  length = zero ? static_cast<uint32_t>(static_cast<const char*>(zero) - text) : declared;
  return text;
}

// One tag, as the tag factory reads it, with its message for an unknown kind.
TagsRead readNetworkTag(NetworkReader& in, PackedTagsBuilder& out) {
  std::vector<uint8_t>& nameScratch = ::nameScratch();
  std::vector<uint8_t>& textScratch = ::textScratch();
  try {
    const uint8_t code = in.u8();
    if (code == kTagKindHash || code == kTagKindString || code == kTagKindInt || code == kTagKindInt64) {
      uint32_t nameLength = 0;
      const char* name = readText(in, nameScratch, nameLength);
      // The name "n" stands for a nameless tag.
      if (nameLength == 1 && name[0] == 'n') {
        name = nullptr;
        nameLength = 0;
      }
      switch (code) {
        case kTagKindInt:
          out.addInt(name, nameLength, static_cast<int32_t>(in.u32()));
          break;
        case kTagKindInt64: {
          const uint64_t low = in.u32();
          const uint64_t high = in.u32();
          // Its extent is known even where the kind is not taken.
          if (!largeFileTags()) return TagsRead::kRefused;
          out.addInt64(name, nameLength, low | high << 32);
          break;
        }
        case kTagKindHash: {
          uint8_t scratch[16];
          out.addHash(name, nameLength, in.bytes(16, scratch));
          break;
        }
        default: {
          uint32_t textLength = 0;
          const char* text = readText(in, textScratch, textLength);
          out.addString(name, nameLength, text, textLength);
          break;
        }
      }
      return TagsRead::kRead;
    }
    currentChannel()->printMessage("ERROR: unknown type MetaTag::makeTag() %d\n", static_cast<int>(code));
  } catch (const i4_err&) {
    return TagsRead::kBroken;
  }
  currentChannel()->printMessage("error in tag from bytes\n");
  return TagsRead::kBroken;
}

}  // namespace

TagsRead readNetworkTags(NetworkReader& in, PackedTagsBuilder& out) {
  const uint32_t count = in.u32();
  TagsRead result = TagsRead::kRead;
  for (uint32_t i = 0; i < count; ++i) {
    const TagsRead tag = readNetworkTag(in, out);
    if (tag == TagsRead::kBroken) return tag;
    if (tag == TagsRead::kRefused) result = tag;  // the rest is still read, to find the end
  }
  return result;
}

NetworkBytes::~NetworkBytes() { free4(data_); }

// Returns room for n bytes, not yet filled. The pointer holds until the next call that may move
// the buffer.
uint8_t* NetworkBytes::grow(size_t n) {
  if (size_ + n > room_) {
    // Doubling keeps the number of moves low: 100 bytes used, room for 110 and 22 more asked gives
    // room for 244.
    room_ = (size_ + n) * 2;
    data_ = static_cast<uint8_t*>(realloc4(data_, room_));
  }
  uint8_t* at = data_ + size_;
  size_ += n;
  return at;
}

void NetworkBytes::reserve(size_t n) {
  if (n <= room_) return;
  room_ = n;
  data_ = static_cast<uint8_t*>(realloc4(data_, room_));
}

// The caller takes over the memory and frees it with free4; the object is left empty and can be
// filled again.
uint8_t* NetworkBytes::release() {
  uint8_t* data = data_;
  data_ = nullptr;
  size_ = 0;
  room_ = 0;
  return data;
}

namespace {

// Copies n bytes where most texts are a few dozen: fixed-size moves that overlap
// instead of a call, reading and writing only the n bytes.
inline void copyText(uint8_t* to, const uint8_t* from, uint32_t n) {
  // Two 16-byte moves cover the text from both ends: for n = 20 they take bytes 0-15 and 4-19.
  // Both are loaded before either is stored.
  if (n >= 16 && n <= 32) {
    uint8_t head[16], tail[16];
    std::memcpy(head, from, 16);
    std::memcpy(tail, from + n - 16, 16);
    std::memcpy(to, head, 16);
    std::memcpy(to + n - 16, tail, 16);
  } else if (n >= 4 && n < 16) {
    uint8_t head[8] = {}, tail[8] = {};
    // The same idea with smaller moves: n = 10 uses bytes 0-7 and 2-9, n = 5 uses bytes 0-3 and
    // 1-4.
    const uint32_t part = n >= 8 ? 8 : 4;
    std::memcpy(head, from, part);
    std::memcpy(tail, from + n - part, part);
    std::memcpy(to, head, part);
    std::memcpy(to + n - part, tail, part);
  } else if (n < 4) {
    for (uint32_t i = 0; i < n; ++i) to[i] = from[i];
  } else {
    std::memcpy(to, from, n);
  }
}

uint8_t* put16At(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v & 0xFF);
  p[1] = static_cast<uint8_t>((v >> 8) & 0xFF);
  return p + 2;
}

}  // namespace

void PackedRecord::writeTags(i4_file& stream, int32_t availability) const {
  writeNetwork(stream, nullptr, 0, 0, availability);
}

void PackedRecord::writeNetwork(i4_file& stream, const uint8_t* hash, uint32_t clientId, uint16_t port,
                                int32_t availability) const {
  NetworkBytes& out = networkScratch();
  out.clear();
  appendNetwork(out, hash, clientId, port, availability);
  stream.write(out.data(), static_cast<uint32_t>(out.size()));
}

namespace {

// One tag of any name in its byte form; gives where the next one starts.
[[gnu::noinline]] const uint8_t* appendAnyTag(NetworkBytes& out, const uint8_t* p, int32_t availability) {
  const uint8_t code = *p++;
  const uint8_t kind = code & kKindMask;
  uint32_t nameLength = 0;
  const uint8_t* name = nullptr;
  p = readName(code, p, name, nameLength);
  if (!name) nameLength = 1;  // written "n"
  uint32_t textLength = 0;
  if (kind == kTagKindString) p = getLength(p, textLength);
  // The value's bytes (a string's are its length field and text).
  static constexpr uint8_t kFixedBytes[4] = {8, 16, 2, 4};
  const uint32_t valueLength = kFixedBytes[kind] + (kind == kTagKindString ? textLength : 0);
  uint8_t* w = out.grow(3 + nameLength + valueLength);
  w[0] = kWireKind[kind];
  w = put16At(w + 1, nameLength);
  if (!name)
    *w++ = 'n';  // a nameless tag is written "n"
  else {
    copyText(w, name, nameLength);
    w += nameLength;
  }
  switch (kind) {
    case kTagKindInt:
      if (code & kAbsent) {
        std::memcpy(w, &availability, 4);
      } else {
        std::memcpy(w, p, 4);
        p += 4;
      }
      return p;
    case kTagKindHash:
      std::memcpy(w, p, 16);
      return p + 16;
    case kPackedInt64:
      std::memcpy(w, p, 8);
      return p + 8;
    default:
      w = put16At(w, textLength);
      copyText(w, p, textLength);
      return p + textLength;
  }
}

}  // namespace

void PackedRecord::appendNetwork(NetworkBytes& out, const uint8_t* hash, uint32_t clientId, uint16_t port,
                                 int32_t availability) const {
  if (hash) {
    uint8_t* p = out.grow(22);
    std::memcpy(p, hash, 16);
    std::memcpy(p + 16, &clientId, 4);
    put16At(p + 20, port);
  }
  const uint32_t count = tagCount();
  std::memcpy(out.grow(4), &count, 4);
  // The packed bytes are turned into the byte form straight, tag by tag: a page of
  // results is hundreds of records, and this is most of its cost. Nearly every tag has
  // a one-byte name (or none), whose first four wire bytes its kind byte gives.
  const uint8_t* p = block_ ? tagsStart() : nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    const WireCode& c = kWireCodes.at[*p];
    if (c.longName) {
      p = appendAnyTag(out, p, availability);
      continue;
    }
    ++p;
    uint32_t head = c.head;
    if (c.nameByte) head |= static_cast<uint32_t>(*p++) << 24;
    switch (c.kind) {
      case kTagKindString: {
        uint32_t textLength = 0;
        p = getLength(p, textLength);
        uint8_t* w = out.grow(6 + textLength);
        std::memcpy(w, &head, 4);
        put16At(w + 4, textLength);
        copyText(w + 6, p, textLength);
        p += textLength;
        break;
      }
      case kTagKindInt: {
        uint8_t* w = out.grow(8);
        std::memcpy(w, &head, 4);
        if (c.stored) {
          std::memcpy(w + 4, p, 4);
          p += 4;
        } else {
          std::memcpy(w + 4, &availability, 4);
        }
        break;
      }
      case kTagKindHash: {
        uint8_t* w = out.grow(20);
        std::memcpy(w, &head, 4);
        std::memcpy(w + 4, p, 16);
        p += 16;
        break;
      }
      default: {
        uint8_t* w = out.grow(12);
        std::memcpy(w, &head, 4);
        std::memcpy(w + 4, p, 8);
        p += 8;
        break;
      }
    }
  }
}

uint32_t PackedRecord::tagBytes() const {
  uint32_t size = 4;
  if (!block_) return size;
  anyTag(0, [&size](const PackedTag& tag) {
    size += 3 + (tag.name ? tag.nameLength : 1);
    size += tag.kind == kTagKindInt     ? 4
            : tag.kind == kTagKindHash  ? 16
            : tag.kind == kTagKindInt64 ? 8
                                        : 2 + tag.textLength;
    return false;
  });
  return size;
}

void PackedRecord::unpackTags(Meta& record, int32_t availability) const {
  if (!block_) return;
  anyTag(availability, [&record](const PackedTag& tag) {
    std::string name;
    if (tag.name) name.assign(tag.name, tag.nameLength);
    std::string text;
    if (tag.text) text.assign(tag.text, tag.textLength);
    const void* value = tag.kind == kTagKindInt     ? static_cast<const void*>(&tag.number)
                        : tag.kind == kTagKindInt64 ? static_cast<const void*>(&tag.wide)
                        : tag.kind == kTagKindHash  ? static_cast<const void*>(tag.hash)
                        : tag.text                  ? static_cast<const void*>(text.c_str())
                                                    : nullptr;
    MetaTag* copy = makeTag(tag.kind, tag.name ? name.c_str() : nullptr, value);
    if (!copy) return false;
    // As reading the byte form would: a name of one byte is a well-known id.
    if (tag.name && tag.nameLength < 2)
      copy->setId(tag.nameLength == 0 ? 0 : static_cast<uint8_t>(tag.name[0]));
    record.addTag(copy);
    return false;
  });
}
