#include "server/records/record_arena.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <vector>

#include "server/records/huge_chunks.h"
#include "server/records/packed_record.h"

namespace {

struct Block {
  uint8_t* at;
  uint32_t bytes;
};

// Fills each block with a byte of its own, so an overlap or a block handed out twice
// shows as a wrong byte.
void fill(const std::vector<Block>& blocks) {
  for (size_t i = 0; i < blocks.size(); ++i) std::memset(blocks[i].at, static_cast<int>(i % 251), blocks[i].bytes);
}

bool intact(const std::vector<Block>& blocks) {
  for (size_t i = 0; i < blocks.size(); ++i)
    for (uint32_t b = 0; b < blocks[i].bytes; ++b)
      if (blocks[i].at[b] != static_cast<uint8_t>(i % 251)) return false;
  return true;
}

// Every size from 1 to the largest, over several chunks: aligned blocks that keep
// their bytes, counted; all given back, the arena keeps one chunk, and destroyed, none.
TEST(RecordArenaTest, BlocksOfEverySizeKeepTheirBytesAndChunksGoBack) {
  const uint64_t before = HugeChunks::mappedBytes();
  {
    RecordArena arena;
    std::vector<Block> blocks;
    for (int round = 0; round < 8; ++round)
      for (uint32_t bytes = 1; bytes <= RecordArena::kMaxBlock; ++bytes)
        blocks.push_back(Block{static_cast<uint8_t*>(arena.allocate(bytes)), bytes});
    for (const Block& b : blocks) ASSERT_EQ(reinterpret_cast<uintptr_t>(b.at) % 16, 0u);
    fill(blocks);
    EXPECT_TRUE(intact(blocks));
    EXPECT_EQ(arena.liveBlocks(), blocks.size());
    EXPECT_GE(arena.mappedBytes(), 2 * RecordArena::kChunkBytes);
    EXPECT_EQ(HugeChunks::mappedBytes() - before, arena.mappedBytes());
    // Every other block given back, then taken again: the rest stay as they were.
    for (size_t i = 0; i < blocks.size(); i += 2) RecordArena::release(blocks[i].at);
    for (size_t i = 0; i < blocks.size(); i += 2) blocks[i].at = static_cast<uint8_t*>(arena.allocate(blocks[i].bytes));
    fill(blocks);
    EXPECT_TRUE(intact(blocks));
    for (const Block& b : blocks) RecordArena::release(b.at);
    EXPECT_EQ(arena.liveBlocks(), 0u);
    EXPECT_EQ(arena.mappedBytes(), RecordArena::kChunkBytes);
  }
  EXPECT_EQ(HugeChunks::mappedBytes(), before);
}

// A part no block uses gives its pages back: a block of another size taken from it
// reads as zero bytes, where the part's old blocks were written over.
TEST(RecordArenaTest, AnEmptiedPartIsGivenBackAndServesAnotherSize) {
  RecordArena arena;
  std::vector<uint8_t*> small;
  for (int i = 0; i < 100; ++i) {
    small.push_back(static_cast<uint8_t*>(arena.allocate(32)));
    std::memset(small.back(), 0xAB, 32);
  }
  for (uint8_t* b : small) RecordArena::release(b);
  uint8_t* large = static_cast<uint8_t*>(arena.allocate(1000));
  EXPECT_EQ(large, small.front()) << "the emptied part serves the next size asked for";
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(large[i], 0) << i;
  RecordArena::release(large);
}

TEST(RecordArenaTest, SizesOutsideItsClassesAreRefused) {
  RecordArena arena;
  EXPECT_THROW(arena.allocate(0), std::bad_alloc);
  EXPECT_THROW(arena.allocate(RecordArena::kMaxBlock + 1), std::bad_alloc);
  EXPECT_EQ(arena.liveBlocks(), 0u);
}

// Records copied into an arena take their blocks there while they fit and from malloc
// past that; both read back the same and are given back where they came from.
TEST(RecordArenaTest, PackedRecordsTakeArenaBlocksWhileTheyFit) {
  RecordArena arena;
  for (const uint32_t length : {10u, 900u, 2000u}) {
    const std::string text(length, 'x');
    PackedTagsBuilder builder;
    builder.reset(nullptr);
    builder.addString("name", 4, text.data(), length);
    builder.addInt("size", 4, 77);
    std::vector<uint8_t> packed(5, 0);  // a block after others in its buffer
    const uint32_t bytes = builder.finishInto(3, packed);
    ASSERT_EQ(packed.size(), 5u + bytes);
    PackedRecord record = PackedRecord::copyOf(packed.data() + 5, bytes, &arena);
    EXPECT_EQ(arena.liveBlocks(), length < 1000 ? 1u : 0u) << length;
    EXPECT_EQ(record.tagCount(), 2u);
    std::string read;
    int32_t number = 0;
    record.anyTag([&](const PackedTag& tag) {
      if (tag.hasName("name")) read.assign(tag.text, tag.textLength);
      if (tag.hasName("size")) number = tag.number;
      return false;
    });
    EXPECT_EQ(read, text);
    EXPECT_EQ(number, 77);
    record.clear();
    EXPECT_EQ(arena.liveBlocks(), 0u);
  }
}

}  // namespace
