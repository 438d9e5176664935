#include "server/records/packed_record.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "i4min/file/file.h"
#include "i4min/memory/malloc4.h"
#include "i4min/string/string.h"
#include "server/records/meta.h"
#include "server/records/meta_tag.h"

// A tag in the block: a kind byte (the kind and the flags below), the name (one byte
// for a one-byte name, else its length and bytes; nothing when nameless), then the
// value: 4 bytes, 16 bytes, or a string's length and bytes. A length is one byte, or
// the escape byte and four more.
namespace {

constexpr uint8_t kKindMask = 0x03;
constexpr uint8_t kNameless = 0x80;
constexpr uint8_t kAbsent = 0x40;   // a string tag without a value
constexpr uint8_t kOneByte = 0x20;  // the name is one byte (a well-known id)
constexpr uint8_t kLengthEscape = 0xFF;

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

void putLength(std::vector<uint8_t>& out, uint32_t n) {
  if (n < kLengthEscape) {
    out.push_back(static_cast<uint8_t>(n));
    return;
  }
  out.push_back(kLengthEscape);
  put32(out, n);
}

const uint8_t* getLength(const uint8_t* p, uint32_t& n) {
  if (*p != kLengthEscape) {
    n = *p;
    return p + 1;
  }
  n = get32(p + 1);
  return p + 5;
}

}  // namespace

PackedRecord::~PackedRecord() { free4(block_); }

PackedRecord& PackedRecord::operator=(PackedRecord&& other) noexcept {
  if (this != &other) {
    free4(block_);
    block_ = other.block_;
    other.block_ = nullptr;
  }
  return *this;
}

void PackedRecord::clear() {
  free4(block_);
  block_ = nullptr;
}

void PackedRecord::pack(Meta& record, uint32_t reserve, const char* availabilityName) {
  if (reserve > kMaxReserve) reserve = kMaxReserve;
  // Packing is frequent: the bytes are gathered in one buffer per thread that keeps its
  // room from record to record.
  thread_local std::vector<uint8_t> tags;
  tags.clear();
  uint32_t count = 0;
  uint32_t availability = kNoAvailability;
  for (PtrList::Node* n = record.tags().head(); n->item; n = n->next) {
    MetaTag* tag = static_cast<MetaTag*>(n->item);
    const uint32_t kind = tag->type();
    if (kind != kTagKindHash && kind != kTagKindString && kind != kTagKindInt) continue;
    // Tags of the availability name that stand before the first integer one are not
    // kept: the count must be an integer.
    if (availability == kNoAvailability && availabilityName && tag->hasName(availabilityName) && kind != kTagKindInt)
      continue;
    const char* name = tag->name().c_str();
    const uint32_t nameLength = i4_strlen(name);
    const void* value = tag->valuePtr();
    uint8_t code = static_cast<uint8_t>(kind);
    if (!name) code |= kNameless;
    if (name && nameLength == 1) code |= kOneByte;
    if (kind == kTagKindString && !value) code |= kAbsent;
    tags.push_back(code);
    if (name && nameLength == 1) {
      tags.push_back(static_cast<uint8_t>(name[0]));
    } else if (name) {
      putLength(tags, nameLength);
      putBytes(tags, name, nameLength);
    }
    switch (kind) {
      case kTagKindInt:
        if (availability == kNoAvailability && tag->hasName(availabilityName))
          availability = static_cast<uint32_t>(tags.size());
        putBytes(tags, value, 4);
        break;
      case kTagKindHash:
        putBytes(tags, value, 16);
        break;
      default: {
        const char* text = static_cast<const char*>(value);
        const uint32_t length = i4_strlen(text);
        putLength(tags, length);
        if (text) putBytes(tags, text, length);
        break;
      }
    }
    ++count;
  }
  if (availabilityName && availability == kNoAvailability) {
    // None was sent: the count is a new integer tag at the end.
    const uint32_t nameLength = i4_strlen(availabilityName);
    tags.push_back(static_cast<uint8_t>(kTagKindInt | (nameLength == 1 ? kOneByte : 0)));
    if (nameLength == 1) {
      tags.push_back(static_cast<uint8_t>(availabilityName[0]));
    } else {
      putLength(tags, nameLength);
      putBytes(tags, availabilityName, nameLength);
    }
    availability = static_cast<uint32_t>(tags.size());
    put32(tags, 0);
    ++count;
  }
  clear();
  block_ = static_cast<uint8_t*>(malloc4(kHeaderSize + reserve + tags.size()));
  std::memcpy(block_, &count, 4);
  std::memcpy(block_ + 4, &availability, 4);
  block_[8] = static_cast<uint8_t>(reserve);
  std::memset(block_ + kHeaderSize, 0, reserve);
  if (!tags.empty()) std::memcpy(block_ + kHeaderSize + reserve, tags.data(), tags.size());
}

uint32_t PackedRecord::tagCount() const { return block_ ? get32(block_) : 0; }

const uint8_t* PackedRecord::tags() const { return block_ + kHeaderSize + block_[8]; }

void PackedRecord::setAvailability(int32_t value) {
  if (!block_) return;
  const uint32_t at = get32(block_ + 4);
  if (at == kNoAvailability) return;
  std::memcpy(const_cast<uint8_t*>(tags()) + at, &value, 4);
}

const uint8_t* PackedRecord::readTag(const uint8_t* p, PackedTag& tag) {
  const uint8_t code = *p++;
  tag.kind = code & kKindMask;
  if (code & kOneByte) {
    tag.name = reinterpret_cast<const char*>(p);
    tag.nameLength = 1;
    ++p;
  } else if (!(code & kNameless)) {
    p = getLength(p, tag.nameLength);
    tag.name = reinterpret_cast<const char*>(p);
    p += tag.nameLength;
  }
  switch (tag.kind) {
    case kTagKindInt:
      std::memcpy(&tag.number, p, 4);
      return p + 4;
    case kTagKindHash:
      tag.hash = p;
      return p + 16;
    default:
      p = getLength(p, tag.textLength);
      if (!(code & kAbsent)) tag.text = reinterpret_cast<const char*>(p);
      return p + tag.textLength;
  }
}

namespace {

// The bytes of one record on their way to a stream: a buffer per thread that keeps its
// room, written without clearing, so a page of hundreds of results costs one stream
// write a record and no allocation.
struct RecordBytes {
  uint8_t* data = nullptr;
  size_t size = 0;
  size_t room = 0;
  ~RecordBytes() { free4(data); }
  uint8_t* grow(size_t n) {
    if (size + n > room) {
      room = (size + n) * 2;
      data = static_cast<uint8_t*>(realloc4(data, room));
    }
    uint8_t* at = data + size;
    size += n;
    return at;
  }
};

uint8_t* put16At(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v & 0xFF);
  p[1] = static_cast<uint8_t>((v >> 8) & 0xFF);
  return p + 2;
}

}  // namespace

void PackedRecord::writeTags(i4_file& stream) const { writeNetwork(stream, nullptr, 0, 0); }

void PackedRecord::writeNetwork(i4_file& stream, const uint8_t* hash, uint32_t clientId, uint16_t port) const {
  thread_local RecordBytes out;
  out.size = 0;
  if (hash) {
    uint8_t* p = out.grow(22);
    std::memcpy(p, hash, 16);
    std::memcpy(p + 16, &clientId, 4);
    put16At(p + 20, port);
  }
  const uint32_t count = tagCount();
  std::memcpy(out.grow(4), &count, 4);
  if (block_) {
    anyTag([](const PackedTag& tag) {
      const uint32_t nameLength = tag.name ? tag.nameLength : 1;  // a nameless tag is written "n"
      const uint32_t valueLength = tag.kind == kTagKindInt ? 4 : tag.kind == kTagKindHash ? 16 : 2 + tag.textLength;
      uint8_t* p = out.grow(3 + nameLength + valueLength);
      *p++ = static_cast<uint8_t>(tag.kind);
      p = put16At(p, nameLength);
      if (tag.name)
        std::memcpy(p, tag.name, nameLength);
      else
        *p = 'n';
      p += nameLength;
      switch (tag.kind) {
        case kTagKindInt:
          std::memcpy(p, &tag.number, 4);
          break;
        case kTagKindHash:
          std::memcpy(p, tag.hash, 16);
          break;
        default:
          p = put16At(p, tag.textLength);
          if (tag.textLength) std::memcpy(p, tag.text, tag.textLength);
          break;
      }
      return false;
    });
  }
  stream.write(out.data, static_cast<uint32_t>(out.size));
}

uint32_t PackedRecord::tagBytes() const {
  uint32_t size = 4;
  if (!block_) return size;
  anyTag([&size](const PackedTag& tag) {
    size += 3 + (tag.name ? tag.nameLength : 1);
    size += tag.kind == kTagKindInt ? 4 : tag.kind == kTagKindHash ? 16 : 2 + tag.textLength;
    return false;
  });
  return size;
}

void PackedRecord::unpackTags(Meta& record) const {
  if (!block_) return;
  anyTag([&record](const PackedTag& tag) {
    std::string name;
    if (tag.name) name.assign(tag.name, tag.nameLength);
    std::string text;
    if (tag.text) text.assign(tag.text, tag.textLength);
    const void* value = tag.kind == kTagKindInt    ? static_cast<const void*>(&tag.number)
                        : tag.kind == kTagKindHash ? static_cast<const void*>(tag.hash)
                        : tag.text                 ? static_cast<const void*>(text.c_str())
                                                   : nullptr;
    MetaTag* copy = makeTag(tag.kind, tag.name ? name.c_str() : nullptr, value);
    if (!copy) return false;
    // As reading the byte form would: a name of one byte is a well-known id.
    if (tag.name && tag.nameLength < 2) copy->setId(tag.nameLength == 0 ? 0 : static_cast<uint8_t>(tag.name[0]));
    record.addTag(copy);
    return false;
  });
}
