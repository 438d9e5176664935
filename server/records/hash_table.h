// Chained hash tables with 32-bit and 16-byte keys. An entry is a list of the values
// stored under its key; the table makes its entries through a prototype entry
// (makeEntry), so index subclasses give entries more fields. No locks: owners lock.
#pragma once
#include <cstdint>

#include "server/core/ptr_list.h"

class HashEntry32 : public PtrList {
 public:
  virtual HashEntry32* makeEntry() { return new HashEntry32; }
  uint32_t key = 0;
};

class HashEntry128 : public PtrList {
 public:
  virtual HashEntry128* makeEntry() { return new HashEntry128; }
  uint8_t key[16] = {};
};

class HashTable32 {
 public:
  explicit HashTable32(HashEntry32* prototype = nullptr);  // owns the prototype
  ~HashTable32();
  void setSize(uint32_t buckets);
  HashEntry32* add(uint32_t key, void* value);
  HashEntry32* find(uint32_t key);
  void remove(uint32_t key, void* value);
  uint32_t bucketCount() const { return bucketCount_; }
  PtrList& bucket(uint32_t index) { return buckets_[index]; }

  HashTable32(const HashTable32&) = delete;
  HashTable32& operator=(const HashTable32&) = delete;

 private:
  uint32_t bucketCount_ = 0;
  PtrList* buckets_ = nullptr;
  HashEntry32* prototype_;
};

class HashTable128 {
 public:
  explicit HashTable128(HashEntry128* prototype = nullptr);  // owns the prototype
  ~HashTable128();
  void setSize(uint32_t buckets);
  HashEntry128* add(const uint8_t* key, void* value);
  HashEntry128* find(const uint8_t* key);
  uint32_t bucketIndex(const uint8_t* key) const;
  uint32_t bucketCount() const { return bucketCount_; }
  // Users unlink entries themselves with the bucket's removeAfter.
  PtrList& bucket(uint32_t index) { return buckets_[index]; }
  // Replaces the prototype (the keyword index does this before sizing).
  void setPrototype(HashEntry128* prototype);

  HashTable128(const HashTable128&) = delete;
  HashTable128& operator=(const HashTable128&) = delete;

 private:
  HashEntry128* prototype_;
  uint32_t bucketCount_ = 0;
  PtrList* buckets_ = nullptr;
};
