// RecordArena: the blocks of the packed records an index owns, in size classes of 16
// bytes up to kMaxBlock, cut from 64 KiB parts of 2 MiB chunks (HugeChunks). Records
// touched at random so share huge-page TLB entries, and a block costs no allocator
// header. A part that no block uses gives its pages back and may serve any class; a
// chunk with no part in use is unmapped. The first chunks stay in small pages, so a
// small server holds only the pages it touched. The arena owns its chunks; its owner
// releases every block before destroying it. No lock: the owner's lock guards it (a
// locked instruction a block held up the cache misses of a whole publishing step).
#pragma once
#include <cstddef>
#include <cstdint>

class RecordArena {
 public:
  static constexpr uint32_t kMaxBlock = 1024;
  static constexpr uint32_t kGranule = 16;
  static constexpr size_t kChunkBytes = size_t{2} << 20;
  static constexpr size_t kPartBytes = size_t{64} << 10;
  // Chunks mapped in small pages before any is marked for huge pages.
  static constexpr uint32_t kSmallChunks = 4;

  RecordArena() = default;
  ~RecordArena();
  RecordArena(const RecordArena&) = delete;
  RecordArena& operator=(const RecordArena&) = delete;

  // A block of bytes (1 to kMaxBlock), aligned to 16; throws std::bad_alloc.
  void* allocate(uint32_t bytes);
  // Gives back a block that allocate gave, whichever arena it came from.
  static void release(void* block);

  // Bytes of the chunks mapped, and blocks handed out and not given back.
  uint64_t mappedBytes() const;
  uint64_t liveBlocks() const;

 private:
  static constexpr uint32_t kParts = static_cast<uint32_t>(kChunkBytes / kPartBytes);
  static constexpr uint32_t kClasses = kMaxBlock / kGranule;
  // The chunk's header takes the first page of its first part.
  static constexpr uint32_t kHeaderBytes = 4096;

  struct Part {
    uint8_t* freeHead = nullptr;  // a given-back block; each holds the next in its first bytes
    uint32_t bump = 0;            // offset in the part of the first block never handed out
    uint16_t live = 0;            // blocks handed out
    uint8_t sizeClass = 0;        // block size / 16 while in use; 0 for a free part
    bool listed = false;          // in its class's list of parts with room, or the free list
    Part* prev = nullptr;
    Part* next = nullptr;
  };
  struct Chunk {
    RecordArena* arena = nullptr;
    Chunk* prev = nullptr;
    Chunk* next = nullptr;
    uint32_t freeParts = 0;
    bool huge = false;        // marked for huge pages
    bool smallPages = false;  // huge, but taken out while a part of it is given back
    Part parts[kParts];
  };
  static_assert(sizeof(Chunk) <= kHeaderBytes);

  static Chunk* chunkOf(const void* block);
  static uint8_t* partStart(Chunk* chunk, uint32_t part);
  static uint32_t firstOffset(uint32_t part) { return part == 0 ? kHeaderBytes : 0; }

  void releaseBlock(Chunk* chunk, uint8_t* block);
  // A part with room for blocks of sizeClass, taken from the free parts (a new chunk's
  // when none is left).
  Part* freshPart(uint32_t sizeClass);
  void mapChunk();
  void unmapChunk(Chunk* chunk);
  // Back to a free part, its pages given back.
  void emptyPart(Chunk* chunk, uint32_t part);

  static void push(Part*& head, Part* part);
  static void unlink(Part*& head, Part* part);

  Part* withRoom_[kClasses + 1] = {};
  Part* freeParts_ = nullptr;
  Chunk* chunks_ = nullptr;
  uint32_t chunkCount_ = 0;
  uint64_t liveBlocks_ = 0;
};
