// Tags: typed, named attributes (hash, string or integer) of file and server records,
// with one byte form for disk and wire. Well-known tags are named by a one-byte id
// whose text is the tag's stored name. A tag owns its name and value; the record or
// list holding a tag owns the tag and guards it with its own lock. The tag table is
// filled once at start-up (fillTagTable) and is read-only afterwards.
#pragma once
#include <cstdint>

#include "i4min/string/string.h"
#include "server/records/serializable.h"

class i4_file;

// Kind codes, one byte in the byte form. kTagKindInt64 (8 bytes, least significant
// first) is known only while large files are on (setLargeFileTags).
enum : uint32_t { kTagKindHash = 1, kTagKindString = 2, kTagKindInt = 3, kTagKindInt64 = 0x0B };
// The stored name of the tag that carries the high 32 bits of a file's size when a
// record gives it as two 32-bit tags (the low bits in the Size tag).
constexpr char kSizeHighTagName[] = "\x3A";

// Well-known tag ids (the index into the tag table).
enum : int32_t {
  kTagName = 1,
  kTagSize = 2,
  kTagType = 3,
  kTagFormat = 4,
  kTagCollectionType = 5,
  kTagPartPath = 6,
  kTagPartHash = 7,
  kTagPartTrans = 8,
  kTagGapStart = 9,
  kTagGapEnd = 10,
  kTagDescription = 11,
  kTagPing = 12,
  kTagHistory = 13,
  kTagPref = 14,
  kTagPort = 15,
  kTagIp = 16,
  kTagVersion = 17,
  kTagTempFileName = 18,
  kTagPriority = 19,
  kTagState = 20,
  kTagAvailability = 21,
  kTagQTime = 22,
  kTagParts = 23,
};
constexpr int kTagTableSize = 24;

class MetaTag : public Serializable {
 public:
  explicit MetaTag(uint32_t type) : type_(type) {}

  // The disk and network forms are both the byte form: toDisk and fromDisk are the
  // slots of toBytes and fromBytes.
  bool toNetwork(i4_file& stream) override { return toBytes(stream); }
  bool fromNetwork(i4_file& stream) override { return fromBytes(stream); }
  bool toDisk(i4_file& stream) override { return toBytes(stream); }
  bool fromDisk(i4_file& stream) override { return fromBytes(stream); }
  uint32_t byteSize() override = 0;
  virtual ~MetaTag() = default;

  virtual MetaTag* clone() const = 0;
  // String tag: the text (null when absent); integer: the int32_t; hash: the 16 bytes.
  virtual const void* valuePtr() const = 0;
  // Replaces the value from p, in the shape valuePtr gives (null gives the default).
  virtual void setValue(const void* p) = 0;
  // The value as text in buffer (see each kind); gives buffer, or null for an absent
  // string value.
  virtual char* valueText(char* buffer, uint32_t size) const = 0;

  // Writes the kind byte, the name ("n" when nameless) and the value; false only when
  // a string value could not be written.
  bool toBytes(i4_file& stream);
  // Reads the name and the value (the kind byte was read by the factory). Raises
  // i4_err on a short or bad stream; makeTagFromBytes catches it.
  bool fromBytes(i4_file& stream);

  int32_t id() const { return id_; }
  void setId(int32_t id) { id_ = id; }
  const i4_string& name() const { return name_; }
  void setName(const char* name) { name_ = name; }
  uint32_t type() const { return type_; }
  // True when the stored name equals name exactly; a nameless tag matches nothing.
  bool hasName(const char* name) const;

 protected:
  // Bytes of the kind byte and the name as written.
  uint32_t headerSize() const;
  virtual bool writeValue(i4_file& stream) = 0;
  virtual void readValue(i4_file& stream) = 0;
  void copyHeaderTo(MetaTag& other) const;

  int32_t id_ = 0;
  i4_string name_;
  uint32_t type_;
};

class MetaTagHash : public MetaTag {
 public:
  MetaTagHash() : MetaTag(kTagKindHash) {}
  uint32_t byteSize() override;
  MetaTag* clone() const override;
  const void* valuePtr() const override { return value_; }
  void setValue(const void* p) override;
  // 32 lower-case hex digits: buffer must hold 33 characters; size is not consulted.
  char* valueText(char* buffer, uint32_t size) const override;

 protected:
  bool writeValue(i4_file& stream) override;
  void readValue(i4_file& stream) override;

 private:
  uint8_t value_[16] = {};
};

class MetaTagString : public MetaTag {
 public:
  MetaTagString() : MetaTag(kTagKindString) {}
  uint32_t byteSize() override;
  MetaTag* clone() const override;
  const void* valuePtr() const override { return value_.c_str(); }
  void setValue(const void* p) override;
  // Copies the text cut to size-1 characters; null when the value is absent.
  char* valueText(char* buffer, uint32_t size) const override;
  const i4_string& value() const { return value_; }

 protected:
  bool writeValue(i4_file& stream) override;
  void readValue(i4_file& stream) override;

 private:
  i4_string value_;
};

class MetaTagInt : public MetaTag {
 public:
  MetaTagInt() : MetaTag(kTagKindInt) {}
  uint32_t byteSize() override;
  MetaTag* clone() const override;
  const void* valuePtr() const override { return &value_; }
  void setValue(const void* p) override;
  // The value as "%d"; size is not consulted.
  char* valueText(char* buffer, uint32_t size) const override;
  int32_t value() const { return value_; }

 protected:
  bool writeValue(i4_file& stream) override;
  void readValue(i4_file& stream) override;

 private:
  int32_t value_ = 0;
};

class MetaTagInt64 : public MetaTag {
 public:
  MetaTagInt64() : MetaTag(kTagKindInt64) {}
  uint32_t byteSize() override;
  MetaTag* clone() const override;
  const void* valuePtr() const override { return &value_; }  // a uint64_t
  void setValue(const void* p) override;
  // The value as an unsigned decimal; size is not consulted (the buffer holds 21).
  char* valueText(char* buffer, uint32_t size) const override;
  uint64_t value() const { return value_; }

 protected:
  bool writeValue(i4_file& stream) override;
  void readValue(i4_file& stream) override;

 private:
  uint64_t value_ = 0;
};

// Whether the 64-bit integer kind is known to the tag factories and record readers:
// off (as at start) it is an unknown kind like any other. Set once at start-up from the
// setting largeFiles, before other threads run (the client tool sets it on).
void setLargeFileTags(bool on);
bool largeFileTags();

// One row of the tag table.
struct TagTableEntry {
  uint32_t kind = 0;                  // 0 for the empty entry 0
  const char* displayName = nullptr;  // "Name", "Size", ...
  char idText[2] = {};                // the id as a one-character text
};

// Fills the process-wide tag table; called once at start-up (idempotent).
void fillTagTable();
// Row `id` (0-23) of the table; entry 0 for ids outside it.
const TagTableEntry& tagTableEntry(int32_t id);
// The stored name of a well-known tag: its one-character id text.
const char* tagIdText(int32_t id);

// A new tag of kind type (1-3, or 0x0B with large files on) with a copy of name (may be null) and the value
// read from value as setValue would (may be null); id 0. Other kinds: null and a message.
MetaTag* makeTag(uint32_t type, const char* name, const void* value);
// A well-known tag: kind from the table, the id text as name, id set.
MetaTag* makeTagById(int32_t id, const void* value);
// Reads one whole tag (kind byte, name, value); null on any failure.
MetaTag* makeTagFromBytes(i4_file& stream);
// The name to show: the table's display name for ids 1-23, otherwise the stored name.
const char* getName(const MetaTag& tag);
