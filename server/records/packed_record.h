// PackedRecord: the tags of a file record held in one compact heap block, as the file
// index keeps the records it owns: no object, name or value allocation per tag, the
// names of well-known tags one byte long, the integer "Availability" tag patched in
// place. A block may begin with bytes reserved for its owner (the keyword index keeps
// its word lists' positions there). The record owns its block; it has no lock of its
// own (the index's lock guards it). Reading a PackedRecord from several threads at
// once is safe; changing it is not.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

class i4_file;
class Meta;

// One tag as a packed record holds it, valid while the record is unchanged.
struct PackedTag {
  uint32_t kind = 0;             // kTagKindHash, kTagKindString or kTagKindInt
  const char* name = nullptr;    // not terminated; null for a nameless tag
  uint32_t nameLength = 0;
  const char* text = nullptr;    // string tags: the value (not terminated), null when absent
  uint32_t textLength = 0;
  int32_t number = 0;            // integer tags
  const uint8_t* hash = nullptr;  // hash tags: 16 bytes

  // True when the tag's stored name equals name exactly; a nameless tag matches nothing.
  bool hasName(const char* other) const {
    if (!name || !other) return false;
    return std::strlen(other) == nameLength && std::memcmp(name, other, nameLength) == 0;
  }
};

class PackedRecord {
 public:
  PackedRecord() = default;
  ~PackedRecord();
  PackedRecord(PackedRecord&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
  PackedRecord& operator=(PackedRecord&& other) noexcept;

  // Packs the tags of record, with `reserve` bytes (at most kMaxReserve, zeroed) kept
  // before them for the owner. Given an availabilityName, the first integer tag of that
  // name becomes the patchable one: tags of that name and another kind before it are
  // left out, and without one an integer tag of that name (0) is added at the end.
  static constexpr uint32_t kMaxReserve = 255;
  void pack(Meta& record, uint32_t reserve, const char* availabilityName);
  void clear();
  bool empty() const { return block_ == nullptr; }
  // The block, for a prefetch.
  const void* block() const { return block_; }

  uint32_t tagCount() const;
  // The owner's reserved bytes (as many as pack was given; not aligned).
  uint8_t* reserved() { return block_ + kHeaderSize; }
  const uint8_t* reserved() const { return block_ + kHeaderSize; }
  // Sets the value of the patchable integer tag (nothing when there is none).
  void setAvailability(int32_t value);

  // Calls visit(const PackedTag&) for every tag in order; visit gives true to stop.
  // Gives true when a visit stopped the walk.
  template <class Visit>
  bool anyTag(Visit visit) const {
    const uint8_t* p = tags();
    for (uint32_t i = 0, n = tagCount(); i < n; ++i) {
      PackedTag tag;
      p = readTag(p, tag);
      if (visit(tag)) return true;
    }
    return false;
  }

  // Writes the tag count (u32) and every tag in its byte form (kind, name, value), as
  // the record's tag list writes them.
  void writeTags(i4_file& stream) const;
  // The whole record in its network form: hash, client ID, port, then writeTags' bytes,
  // in one stream write.
  void writeNetwork(i4_file& stream, const uint8_t* hash, uint32_t clientId, uint16_t port) const;
  // Bytes writeTags writes.
  uint32_t tagBytes() const;
  // Appends copies of the tags to record (ids set as reading them would).
  void unpackTags(Meta& record) const;

  PackedRecord(const PackedRecord&) = delete;
  PackedRecord& operator=(const PackedRecord&) = delete;

 private:
  // Header: tag count (u32), offset of the patchable value from the tags (u32, or
  // kNoAvailability), bytes reserved for the owner (u8).
  static constexpr uint32_t kHeaderSize = 9;
  static constexpr uint32_t kNoAvailability = 0xFFFFFFFF;

  const uint8_t* tags() const;
  static const uint8_t* readTag(const uint8_t* p, PackedTag& tag);

  uint8_t* block_ = nullptr;  // owned (malloc)
};
