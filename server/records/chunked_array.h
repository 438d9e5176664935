// ChunkedArray: an array that grows in fixed chunks of 2^kBits elements and never
// moves what it holds, so element addresses stay valid and growing never copies (a
// vector of ten million elements would stall its owner while it reallocates).
// Elements are value-initialised when their chunk is made. No lock: owners lock.
#pragma once
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <vector>

template <class T, unsigned kBits = 12>
class ChunkedArray {
 public:
  static constexpr uint32_t kChunk = 1u << kBits;

  T& operator[](uint32_t i) { return chunks_[i >> kBits][i & (kChunk - 1)]; }
  const T& operator[](uint32_t i) const { return chunks_[i >> kBits][i & (kChunk - 1)]; }
  // Elements that exist (a multiple of the chunk size).
  uint32_t capacity() const { return static_cast<uint32_t>(chunks_.size()) << kBits; }
  // Makes sure element i exists.
  void reserveFor(uint32_t i) {
    while (capacity() <= i) chunks_.emplace_back(new T[kChunk]());
  }
  void clear() { chunks_.clear(); }
  // Gives the whole pages of chunk k back to the system while the chunk stays: for an
  // owner whose elements there are all unused. Those pages read as zero bytes
  // afterwards, so only for elements that zero bytes make valid (plain data).
  void discardPages(uint32_t k) {
    if (k >= chunks_.size()) return;
    static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t begin = reinterpret_cast<uintptr_t>(chunks_[k].get());
    const uintptr_t first = (begin + page - 1) & ~(page - 1);
    const uintptr_t last = (begin + sizeof(T) * kChunk) & ~(page - 1);
    if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
  }
  // Frees the chunks past those that hold the first `elements` elements.
  void shrinkTo(uint32_t elements) {
    const size_t keep = (static_cast<size_t>(elements) + kChunk - 1) >> kBits;
    if (keep < chunks_.size()) chunks_.resize(keep);
  }

 private:
  std::vector<std::unique_ptr<T[]>> chunks_;
};
