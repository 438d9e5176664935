// ChunkedArray: an array that grows in fixed chunks of 2^kBits elements (or of
// kElements, for elements whose size does not divide a huge page) and never
// moves what it holds, so element addresses stay valid and growing never copies (a
// vector of ten million elements would stall its owner while it reallocates).
// Elements are value-initialised when their chunk is made. Chunks of a megabyte or
// more come from HugeChunks (in huge pages at once unless the owner asks for them to be
// folded in later); choose kBits so that they are whole huge pages. An owner that
// grows under a lock says ahead which elements it will use next (prepareAhead), so that
// their pages are cleared outside it. No lock: owners lock.
#pragma once
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "server/records/huge_chunks.h"

template <class T, unsigned kBits = 12, uint32_t kElements = (1u << kBits)>
class ChunkedArray {
 public:
  static constexpr uint32_t kChunk = kElements;

  // (Divisions by a constant: shifts for a power of two, else a multiply.)
  T& operator[](uint32_t i) { return chunks_[i / kChunk][i % kChunk]; }
  const T& operator[](uint32_t i) const { return chunks_[i / kChunk][i % kChunk]; }
  // Elements that exist (a multiple of the chunk size).
  uint32_t capacity() const { return static_cast<uint32_t>(chunks_.size()) * kChunk; }
  // Makes sure element i exists.
  void reserveFor(uint32_t i) {
    while (capacity() <= i) chunks_.emplace_back(makeChunk());
  }
  // Chunks made from here on come in ordinary pages, folded into huge pages later.
  void foldIntoHugePagesLater() { hugeAtOnce_ = false; }
  void clear() {
    chunks_.clear();
    readyUpTo_ = 0;
  }
  // Asks HugeChunks to have elements from .. from + count - 1 in memory by the owner's
  // next prepare (from being the first not used yet): the chunk that will hold them,
  // when it is not made yet (at each call until it is), or the huge pages of a chunk
  // made already (once for each page). Nothing for chunks not from HugeChunks.
  void prepareAhead(uint32_t from, uint32_t count) {
    if constexpr (kMapped) {
      const uint64_t upto = static_cast<uint64_t>(from) + count;
      if (readyUpTo_ < from) readyUpTo_ = from;
      while (readyUpTo_ < upto) {
        const uint64_t chunk = readyUpTo_ / kChunk;
        const uint64_t chunkStart = chunk * kChunk;
        // The huge page that holds the last byte of element readyUpTo_ (its first
        // bytes may lie in the page before, asked for already).
        const size_t lastByte = (readyUpTo_ - chunkStart + 1) * sizeof(T) - 1;
        const size_t pageStart = lastByte / HugeChunks::kHugePage * HugeChunks::kHugePage;
        const size_t pageEnd = std::min(kChunkBytes, pageStart + HugeChunks::kHugePage);
        if (chunk >= chunks_.size()) {
          // Asked for again at each call until it is made; its later pages once it is.
          if (pageStart == 0)
            HugeChunks::wantChunk(kChunkBytes, hugeAtOnce_, this);  // a spare comes with its first 2 MiB in
          return;
        }
        HugeChunks::wantResident(chunks_[chunk].get(), pageStart, pageEnd - pageStart);
        readyUpTo_ = chunkStart + pageEnd / sizeof(T);
      }
    }
  }
  // Gives the whole pages of elements first .. first + count - 1 (within one chunk)
  // back to the system while the chunk stays: for an owner whose elements there are all
  // unused. Those pages read as zero bytes afterwards, so only for elements that zero
  // bytes make valid (plain data).
  void discardPages(uint32_t first, uint32_t count) {
    if ((first / kChunk) >= chunks_.size() || count == 0 ||
        ((first + count - 1) / kChunk) != (first / kChunk))
      return;
    static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t begin = reinterpret_cast<uintptr_t>(&(*this)[first]);
    const uintptr_t from = (begin + page - 1) & ~(page - 1);
    const uintptr_t to = (begin + sizeof(T) * count) & ~(page - 1);
    if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  }
  // Frees the chunks past those that hold the first `elements` elements.
  void shrinkTo(uint32_t elements) {
    const size_t keep = (static_cast<size_t>(elements) + kChunk - 1) / kChunk;
    if (keep < chunks_.size()) chunks_.resize(keep);
    readyUpTo_ = std::min<uint64_t>(readyUpTo_, capacity());
  }

 private:
  static constexpr size_t kChunkBytes = sizeof(T) * kChunk;
  static constexpr bool kMapped = kChunkBytes >= (size_t{1} << 20);
  struct Free {
    void operator()(T* chunk) const {
      if constexpr (kMapped) {
        std::destroy_n(chunk, kChunk);
        HugeChunks::unmap(chunk, kChunkBytes);
      } else {
        delete[] chunk;
      }
    }
  };
  T* makeChunk() const {
    if constexpr (kMapped) {
      T* chunk = static_cast<T*>(HugeChunks::map(kChunkBytes, hugeAtOnce_));
      // Fresh pages are zero bytes already, which is what value-initialised plain data
      // is; leaving them untouched keeps them out of the resident set until used.
      if constexpr (!std::is_trivially_default_constructible_v<T>)
        std::uninitialized_value_construct_n(chunk, kChunk);
      return chunk;
    } else {
      return new T[kChunk]();
    }
  }

  std::vector<std::unique_ptr<T[], Free>> chunks_;
  uint64_t readyUpTo_ = 0;  // elements below this were asked for (prepareAhead)
  bool hugeAtOnce_ = true;
};
