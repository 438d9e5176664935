// A heap array that grows by a fixed step when full; owns its block, not what the
// elements point at. One thread at a time.
#pragma once
#include <cstdint>

#include "i4min/error/error.h"
#include "i4min/memory/malloc4.h"

template <class T>
class i4_grow_array {
 public:
  i4_grow_array(uint32_t capacity, uint32_t step)
      : entries_(static_cast<T*>(malloc4(sizeof(T) * capacity))),
        count_(0),
        capacity_(capacity),
        step_(step) {}
  ~i4_grow_array() { free4(entries_); }
  i4_grow_array(const i4_grow_array&) = delete;
  i4_grow_array& operator=(const i4_grow_array&) = delete;

  T& add(const T& element) {
    if (static_cast<uint32_t>(count_) >= capacity_) {
      if (step_ > 0) {
        // The new capacity counts only once the block holds it: a failed growth
        // leaves the array as it was. A capacity past 32 bits cannot be allocated.
        const uint64_t capacity = static_cast<uint64_t>(capacity_) + step_;
        if (capacity > UINT32_MAX) I4_RAISE("i4min\\memory\\malloc4", 28, "out of memory");
        entries_ = static_cast<T*>(realloc4(entries_, sizeof(T) * capacity));
        capacity_ = static_cast<uint32_t>(capacity);
      } else {
        I4_RAISE("i4min\\memory/growarry", 43, "i4_grow_array out of entries");
      }
    }
    entries_[count_] = element;
    return entries_[count_++];
  }
  T& operator[](int index) { return entries_[index]; }
  const T& operator[](int index) const { return entries_[index]; }
  int size() const { return count_; }
  uint32_t capacity() const { return capacity_; }

 private:
  T* entries_;
  int32_t count_;
  uint32_t capacity_;
  uint32_t step_;
};
