// Packed records: the tags of a file record held in one compact heap block, as the file
// index keeps the records it owns: no object, name or value allocation per tag, the
// commonest well-known names folded into the tag's kind byte, other well-known names
// one byte, and the integer "Availability" tag held without its value (a kind byte
// alone for the well-known name), which the owner keeps (the file entry's source count)
// and gives to every read. PackedTags reads tags in that form; PackedTagsBuilder
// gathers them (from a record, or straight from a record's network form) and makes the
// PackedRecord, which owns its block and may begin it with bytes reserved for its owner
// (the keyword index keeps the lists a file is in there). No locks: the index's lock
// guards its records; reading one from several threads at once is safe, changing it is
// not.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

class i4_file;
class Meta;
class NetworkReader;

// One tag as the packed form holds it, valid while the bytes are unchanged.
struct PackedTag {
  uint32_t kind = 0;           // kTagKindHash, kTagKindString, kTagKindInt or kTagKindInt64
  const char* name = nullptr;  // not terminated; null for a nameless tag
  uint32_t nameLength = 0;
  const char* text = nullptr;  // string tags: the value (not terminated), null when absent
  uint32_t textLength = 0;
  int32_t number = 0;             // integer tags
  uint64_t wide = 0;              // 64-bit integer tags
  const uint8_t* hash = nullptr;  // hash tags: 16 bytes

  // True when the tag's stored name equals name exactly; a nameless tag matches nothing.
  bool hasName(const char* other) const {
    if (!name || !other) return false;
    return std::strlen(other) == nameLength && std::memcmp(name, other, nameLength) == 0;
  }
};

// A run of packed tags (not owned), with the value of its availability tag.
struct PackedTags {
  const uint8_t* at = nullptr;
  uint32_t count = 0;
  int32_t availability = 0;  // the number of the availability tag (when there is one)

  // Calls visit(const PackedTag&) for every tag in order; visit gives true to stop.
  // Gives true when a visit stopped the walk.
  template <class Visit>
  bool anyTag(Visit visit) const {
    const uint8_t* p = at;
    for (uint32_t i = 0; i < count; ++i) {
      PackedTag tag;
      p = readTag(p, tag);
      if (visit(tag)) return true;
    }
    return false;
  }
  // Reads the tag at p into tag (the availability tag given availability as its
  // number); gives where the next one starts.
  const uint8_t* readTag(const uint8_t* p, PackedTag& tag) const;
};

// Bytes gathered on their way to a stream, written without clearing: the buffer keeps
// its room from use to use. One thread.
class NetworkBytes {
 public:
  NetworkBytes() = default;
  ~NetworkBytes();
  NetworkBytes(const NetworkBytes&) = delete;
  NetworkBytes& operator=(const NetworkBytes&) = delete;
  // Room for n more bytes at the end; gives where they start.
  uint8_t* grow(size_t n);
  void clear() { size_ = 0; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  size_t room() const { return room_; }
  // Makes room for n bytes in all without writing them.
  void reserve(size_t n);
  // Hands the buffer (a malloc4 block of room() bytes, size() of them written) to the
  // caller, who frees it; this is empty afterwards.
  uint8_t* release();

 private:
  uint8_t* data_ = nullptr;  // owned (malloc)
  size_t size_ = 0;
  size_t room_ = 0;
};

class PackedRecord {
 public:
  static constexpr uint32_t kMaxReserve = 127;

  PackedRecord() = default;
  ~PackedRecord();
  PackedRecord(PackedRecord&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
  PackedRecord& operator=(PackedRecord&& other) noexcept;

  // Packs the tags of record as PackedTagsBuilder::addTagsOf and finish do.
  void pack(Meta& record, uint32_t reserve, const char* availabilityName);
  void clear();
  bool empty() const { return block_ == nullptr; }
  // For an owner that keeps blocks in storage of its own (the file index's arena):
  // holdBlock makes this a view of block, which it does not own, and releaseBlock
  // gives the block back without freeing it (this empty afterwards). A view must be
  // released before it is destroyed or given another block.
  void holdBlock(uint8_t* block) { block_ = block; }
  uint8_t* releaseBlock() {
    uint8_t* block = block_;
    block_ = nullptr;
    return block;
  }
  // The block, for a prefetch.
  const void* block() const { return block_; }

  // The tags, the availability tag's value availability (the owner keeps it: the
  // record holds only the tag's place).
  PackedTags tags(int32_t availability) const;
  uint32_t tagCount() const;
  // The owner's reserved bytes (as many as were asked for; zeroed at first; not aligned).
  uint8_t* reserved() { return block_ + headerBytes(); }
  uint32_t reservedBytes() const { return block_ ? reserveBytes() : 0; }
  const uint8_t* reserved() const { return block_ + headerBytes(); }
  // True when the record holds what only a client that takes large files can read: a
  // 64-bit integer tag, or a size whose high 32 bits (the tag kSizeHighTagName) are not 0.
  bool wide() const { return block_ != nullptr && wide(block_); }
  // The same for a block held elsewhere (as finishInto wrote it).
  static bool wide(const uint8_t* block) { return (block[0] & kWideFlag) != 0; }

  template <class Visit>
  bool anyTag(int32_t availability, Visit visit) const {
    return tags(availability).anyTag(visit);
  }

  // Each of these gives the availability tag (when there is one) the value
  // availability, an integer tag as the record's tag list holds it.
  // Writes the tag count (u32) and every tag in its byte form (kind, name, value), as
  // the record's tag list writes them.
  void writeTags(i4_file& stream, int32_t availability) const;
  // The whole record in its network form: hash, client ID, port, then writeTags' bytes,
  // in one stream write.
  void writeNetwork(i4_file& stream, const uint8_t* hash, uint32_t clientId, uint16_t port,
                    int32_t availability) const;
  // The same bytes appended to out (hash null: the tags alone).
  void appendNetwork(NetworkBytes& out, const uint8_t* hash, uint32_t clientId, uint16_t port,
                     int32_t availability) const;
  // Appends copies of the tags to record (ids set as reading them would).
  void unpackTags(Meta& record, int32_t availability) const;
  // Bytes writeTags writes, whatever the availability value (4 bytes of it).
  uint32_t tagBytes() const;
  // Bytes of the block (header, reserved bytes, tags); 0 when empty. O(tags).
  uint32_t blockBytes() const;

  PackedRecord(const PackedRecord&) = delete;
  PackedRecord& operator=(const PackedRecord&) = delete;

 private:
  friend class PackedTagsBuilder;
  // Header: the bytes reserved for the owner (u8, its top bit the wide flag), then, in
  // the short form, the tag count (u8, below kLongForm); in the long form kLongForm and
  // the count (u32). Nearly every record has the short form, 2 bytes where the long one
  // takes 6.
  static constexpr uint32_t kShortHeader = 2;
  static constexpr uint32_t kLongHeader = 6;
  static constexpr uint8_t kLongForm = 0xFF;
  static constexpr uint8_t kWideFlag = 0x80;
  uint32_t reserveBytes() const { return block_[0] & (kWideFlag - 1); }

  uint32_t headerBytes() const { return block_[1] == kLongForm ? kLongHeader : kShortHeader; }
  const uint8_t* tagsStart() const;

  uint8_t* block_ = nullptr;  // owned (malloc)
};

// Gathers the tags of one record in packed form. Given an availabilityName, the first
// integer tag of that name becomes the availability tag, packed without its value (its
// owner gives one to every read): normalise leaves out the tags of that name and
// another kind before it, and finish adds the tag at the end when there is none. Reused
// record after record; one thread.
class PackedTagsBuilder {
 public:
  // Starts a new record.
  void reset(const char* availabilityName);
  // Leaves out the availability tags of another kind before the first integer one.
  void normalise();
  // One tag; name null for a nameless tag; text null for a string tag without a value.
  void addInt(const char* name, uint32_t nameLength, int32_t value);
  void addInt64(const char* name, uint32_t nameLength, uint64_t value);
  void addHash(const char* name, uint32_t nameLength, const uint8_t* value);
  void addString(const char* name, uint32_t nameLength, const char* text, uint32_t textLength);
  // Every tag of record, in order.
  void addTagsOf(Meta& record);
  // Tags gathered, and the bytes of their values (texts, 16 a hash, 4 or 8 an integer).
  uint32_t count() const { return count_; }
  uint64_t valueBytes() const { return valueBytes_; }
  // The tags gathered so far, the availability tag with the value sent; a text's offset
  // from view().at is its offset from the finished record's tags().at too.
  PackedTags view() const { return PackedTags{bytes_.data(), count_, sent_}; }
  // Makes the record, with reserve bytes (at most kMaxReserve) before the tags.
  PackedRecord finish(uint32_t reserve);
  // The same block appended to out instead (no allocation of its own once out has
  // room); gives its bytes.
  uint32_t finishInto(uint32_t reserve, std::vector<uint8_t>& out);

 private:
  // Ends the record (the added availability tag) and gives its block's bytes, the
  // reserve cut to what a block can say; writeBlock then writes the block.
  uint32_t seal(uint32_t& reserve);
  void writeBlock(uint8_t* block, uint32_t reserve) const;
  bool isAvailability(const char* name, uint32_t nameLength) const;
  // Notes a tag about to be added: whether it is the availability tag, and whether
  // others of its name will have to go.
  bool noteTag(const char* name, uint32_t nameLength, uint32_t kind);
  void putName(std::vector<uint8_t>& out, uint8_t kind, const char* name, uint32_t nameLength);

  std::vector<uint8_t> bytes_;
  std::vector<uint8_t> spare_;  // normalise's second buffer
  uint32_t count_ = 0;
  uint64_t valueBytes_ = 0;
  int32_t sent_ = 0;     // the availability tag's value as sent
  bool marked_ = false;  // the availability tag is among the tags
  bool others_ = false;  // availability tags of another kind before the first integer one
  bool wide_ = false;    // see PackedRecord::wide
  const char* availabilityName_ = nullptr;
};

// What reading a record's tags came to.
enum class TagsRead {
  kRead,     // every tag read
  kRefused,  // read to its end, but holding a tag the server does not take (a 64-bit
             // integer while large files are off): the record is to be skipped
  kBroken,   // a tag could not be read (a kind not known, or a stream that ends inside
             // a tag): where the record ends is not known
};
// Reads a record's tags from their network form (a u32 count, then each tag's kind,
// name and value) into out, as the record's own reader does, with its messages for a
// kind it does not know. A stream that ends before the count raises, as there.
TagsRead readNetworkTags(NetworkReader& in, PackedTagsBuilder& out);
