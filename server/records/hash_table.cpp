/*
 * Maps a key to an entry that is itself the list of values stored under it, once for 32-bit keys
 * and once for 16-byte ones. A lookup takes the key, or its first four bytes, modulo the bucket
 * count and walks that bucket's list up to the node whose item is null. setSize has to come before
 * the first add: without buckets, add stores nothing and returns null. The destructors delete the
 * entries and the prototype.
 */
#include "server/records/hash_table.h"

#include <cstring>

namespace {

// Destroys every entry held in the buckets, then the bucket lists themselves.
template <typename Entry>
void destroyBuckets(PtrList* buckets, uint32_t count) {
  if (!buckets) return;
  for (uint32_t i = 0; i < count; ++i)
    for (PtrList::Node* n = buckets[i].head(); n->item; n = n->next) delete static_cast<Entry*>(n->item);
  delete[] buckets;
}

}  // namespace

HashTable32::HashTable32(HashEntry32* prototype) : prototype_(prototype ? prototype : new HashEntry32) {}

HashTable32::~HashTable32() {
  delete prototype_;
  destroyBuckets<HashEntry32>(buckets_, bucketCount_);
}

void HashTable32::setSize(uint32_t buckets) {
  delete[] buckets_;  // the bucket lists only; their entries are not destroyed
  buckets_ = buckets ? new PtrList[buckets] : nullptr;
  bucketCount_ = buckets;
}

// Finds the key's entry or makes one, so further values for a key join the same entry. With 10
// buckets, keys 7 and 17 both land in bucket 7 and are told apart by the stored key.
HashEntry32* HashTable32::add(uint32_t key, void* value) {
  if (bucketCount_ == 0) return nullptr;  // an unsized table holds nothing
  PtrList& list = buckets_[key % bucketCount_];
  for (PtrList::Node* n = list.head(); n->item; n = n->next) {
    HashEntry32* entry = static_cast<HashEntry32*>(n->item);
    if (entry->key == key) {
      entry->append(value);
      return entry;
    }
  }
  HashEntry32* entry = prototype_->makeEntry();
  entry->key = key;
  entry->append(value);
  list.append(entry);
  return entry;
}

HashEntry32* HashTable32::find(uint32_t key) {
  if (bucketCount_ == 0) return nullptr;
  PtrList& list = buckets_[key % bucketCount_];
  for (PtrList::Node* n = list.head(); n->item; n = n->next) {
    HashEntry32* entry = static_cast<HashEntry32*>(n->item);
    if (entry->key == key) return entry;
  }
  return nullptr;
}

// An unknown key is ignored. Once the entry's list is empty the entry goes too, so a pointer to it
// kept from add or find then dangles.
void HashTable32::remove(uint32_t key, void* value) {
  HashEntry32* entry = find(key);
  if (!entry) return;
  entry->remove(value);
  if (entry->empty()) {
    // find gave an entry, so bucketCount_ is not 0 here. Unlinking comes before the delete, or the
    // bucket would keep a pointer to freed memory.
    buckets_[key % bucketCount_].remove(entry);
    delete entry;
  }
}

HashTable128::HashTable128(HashEntry128* prototype) : prototype_(prototype ? prototype : new HashEntry128) {}

HashTable128::~HashTable128() {
  delete prototype_;
  destroyBuckets<HashEntry128>(buckets_, bucketCount_);
}

void HashTable128::setSize(uint32_t buckets) {
  delete[] buckets_;
  buckets_ = buckets ? new PtrList[buckets] : nullptr;
  bucketCount_ = buckets;
}

void HashTable128::setPrototype(HashEntry128* prototype) {
  // Passing the current prototype again must change nothing, as the delete below would free the
  // object being kept.
  if (prototype == prototype_) return;
  delete prototype_;
  prototype_ = prototype ? prototype : new HashEntry128;
}

// Reads the first four key bytes as a little-endian number: a key starting 01 02 00 00 gives 1 + 2
// * 256 = 513, which is bucket 13 of 100. Keys that agree in those bytes share a bucket, so add
// and find compare all 16. The 0 for an unsized table names no real bucket; both check
// bucketCount_ first.
uint32_t HashTable128::bucketIndex(const uint8_t* key) const {
  const uint32_t word = static_cast<uint32_t>(key[0]) | static_cast<uint32_t>(key[1]) << 8 |
                        static_cast<uint32_t>(key[2]) << 16 | static_cast<uint32_t>(key[3]) << 24;
  return bucketCount_ ? word % bucketCount_ : 0;
}

HashEntry128* HashTable128::add(const uint8_t* key, void* value) {
  if (bucketCount_ == 0) return nullptr;
  PtrList& list = buckets_[bucketIndex(key)];
  for (PtrList::Node* n = list.head(); n->item; n = n->next) {
    HashEntry128* entry = static_cast<HashEntry128*>(n->item);
    if (std::memcmp(entry->key, key, sizeof entry->key) == 0) {
      entry->append(value);
      return entry;
    }
  }
  HashEntry128* entry = prototype_->makeEntry();
  std::memcpy(entry->key, key, sizeof entry->key);
  entry->append(value);
  list.append(entry);
  return entry;
}

HashEntry128* HashTable128::find(const uint8_t* key) {
  if (bucketCount_ == 0) return nullptr;
  PtrList& list = buckets_[bucketIndex(key)];
  for (PtrList::Node* n = list.head(); n->item; n = n->next) {
    HashEntry128* entry = static_cast<HashEntry128*>(n->item);
    if (std::memcmp(entry->key, key, sizeof entry->key) == 0) return entry;
  }
  return nullptr;
}
