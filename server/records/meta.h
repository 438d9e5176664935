// Meta: the record of one shared file (its 16-byte hash, the client ID and port of the
// client offering it, an ordered list of tags), also the base of server records and
// the server's own identity record. A record owns its tags and part hashes. It has no
// lock: the list or index holding it guards it.
#pragma once
#include <cstdint>

#include "server/core/ptr_list.h"
#include "server/records/meta_tag.h"
#include "server/records/serializable.h"

class i4_file;

class Meta : public Serializable {
 public:
  Meta() = default;
  // Network form: hash, client ID, port, tag count, tags.
  bool toNetwork(i4_file& stream) override;
  bool fromNetwork(i4_file& stream) override;
  // Bounds of one record read from a peer: tags, and bytes of tag values (texts, 16 a
  // hash, 4 or 8 an integer); 0 bounds nothing. exceeded says a read stopped at them.
  struct Bounds {
    uint32_t maxTags = 0;
    uint64_t maxTagBytes = 0;
    bool exceeded = false;
  };
  // The network form, read no further than the bounds: a record past them gives false
  // (without the read error's message) as soon as its first tag past them is read, so
  // a bad record costs no more than the bounds allow.
  bool fromNetwork(i4_file& stream, Bounds& bounds);
  // Disk form: disk word, hash, part-hash count and part hashes, tag count, tags.
  bool toDisk(i4_file& stream) override;
  bool fromDisk(i4_file& stream) override;
  // 32 plus the byteSize of every tag.
  uint32_t byteSize() override;
  virtual ~Meta();
  // Replaces the tags by clones of other's, copies client ID, port and hash, appends
  // copies of other's part hashes. Null does nothing.
  virtual void copyFrom(Meta* other);

  // Tag operations; names are stored names compared exactly, the first match wins.
  MetaTag* findTag(const char* name);
  void addTag(MetaTag* tag);  // takes ownership; null is ignored
  bool addTag(const char* name, uint32_t kind);
  bool setTagValue(const char* name, const void* value);
  void setTag(const char* name, const void* value, uint32_t kind);
  void setTagById(int32_t id, const void* value);
  void setName(const char* text);
  const void* getTagValue(const char* name);
  int32_t getIntTag(const char* name);
  void removeTag(const char* name);
  void clearTags();

  // Prints the record line by line with printLine of the current channel.
  void print();

  const uint8_t* hash() const { return hash_; }
  uint8_t* hash() { return hash_; }
  void setHash(const uint8_t* hash);
  uint32_t clientId() const { return clientId_; }
  void setClientId(uint32_t id) { clientId_ = id; }
  uint16_t port() const { return port_; }
  void setPort(uint16_t port) { port_ = port; }
  uint32_t diskWord() const { return diskWord_; }
  // The tags in order; items are MetaTag*.
  PtrList& tags() { return tags_; }
  // The part hashes; items are 16-byte blocks (uint8_t*) owned by the record.
  PtrList& partHashes() { return partHashes_; }

  Meta(const Meta&) = delete;
  Meta& operator=(const Meta&) = delete;

 protected:
  // Reads tag count and tags, appending; false when a tag could not be read. Raises on
  // a stream error.
  bool readTags(i4_file& stream, Bounds* bounds = nullptr);
  void clearPartHashes();

  PtrList tags_;
  uint32_t diskWord_ = 0;
  uint32_t clientId_ = 0;
  uint16_t port_ = 0;
  uint8_t hash_[16] = {};
  PtrList partHashes_;
};
