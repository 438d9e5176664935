// Checked allocation, the growable array and the signed byte-block comparisons.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "i4min/error/error.h"
#include "i4min/memory/growarry.h"
#include "i4min/memory/malloc4.h"

namespace {

// Runs body and returns the message of the error it raises. The location is stored through the
// optional pointers only if an error was caught. As body is a plain function pointer, the lambdas
// passed in cannot capture anything.
std::string raisedMessage(void (*body)(), const char** source = nullptr, uint32_t* line = nullptr) {
  try {
    body();
  } catch (i4_err& error) {
    const char* s;
    uint32_t l;
    i4_get_error_location(s, l);
    if (source) *source = s;
    if (line) *line = l;
    return error.message;
  }
  // Not an error text, so a body that raises nothing fails the caller's comparison.
  return "(no error)";
}

}  // namespace

TEST(Memory, ByteComparisonsAreSigned) {
  struct Case {
    const char* a;
    const char* b;
    uint32_t n;
    int plain;
    int nocase;
  };
  // Results must be exactly -1, 0 or 1, not just of the right sign. In the row with a\x80 and
  // A\x01, plain compares 97 with 65 and gives 1; without case the letters are equal and -128
  // against 1 gives -1.
  const Case cases[] = {
      {"\x80", "\x7f", 1, -1, -1},                                 // 0x80 is -128
      {"\x7f", "\x80", 1, 1, 1},    {"SOCKS", "socks", 5, -1, 0},  // capitals are below small letters
      {"abc", "abd", 2, 0, 0},                                     // only n bytes count
      {"abc", "abd", 3, -1, -1},    {"xyz", "abc", 0, 0, 0},
      {"a\x80", "A\x01", 2, 1, -1},  // the first difference decides
      {"[", "{", 1, -1, -1},         // only letters fold
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(i4_memcmp(c.a, c.b, c.n), c.plain);
    EXPECT_EQ(i4_memicmp(c.a, c.b, c.n), c.nocase);
  }
}

TEST(Memory, ReallocFromNullAllocatesAndToZeroReleases) {
  char* block = static_cast<char*>(realloc4(nullptr, 16));
  ASSERT_NE(block, nullptr);
  std::memcpy(block, "0123456789abcdef", 16);
  // The block may move when it grows, so the pointer is replaced, and the first 16 bytes must come
  // along.
  block = static_cast<char*>(realloc4(block, 4096));
  EXPECT_EQ(std::memcmp(block, "0123456789abcdef", 16), 0);
  // Size 0 frees the block and gives null, so block must not be used after this.
  EXPECT_EQ(realloc4(block, 0), nullptr);
  free4(nullptr);
}

TEST(Memory, ImpossibleAllocationRaisesOutOfMemory) {
#ifdef OMBRIX_SANITIZED
  GTEST_SKIP() << "the sanitizer allocator stops the process on an impossible size";
#else
  const char* source = nullptr;
  uint32_t line = 0;
  EXPECT_EQ(raisedMessage([] { malloc4(SIZE_MAX - 64); }, &source, &line), "out of memory");
  EXPECT_STREQ(source, "i4min\\memory\\malloc4");
  // The expected line is a fixed number that belongs to the raise in malloc4; realloc4 reports its
  // own, 28, below.
  EXPECT_EQ(line, 16u);
  EXPECT_EQ(raisedMessage(
                [] {
                  void* block = malloc4(8);
                  try {
                    realloc4(block, SIZE_MAX - 64);
                  } catch (...) {
                    free4(block);  // a failed realloc keeps the old block
                    // Passes the same error on so that raisedMessage can still read it.
                    throw;
                  }
                },
                &source, &line),
            "out of memory");
  EXPECT_EQ(line, 28u);
#endif
}

TEST(Memory, GrowArrayGrowsByOneStepAndKeepsEntries) {
  // Starts with room for 8 and grows by 8: the ninth add makes the capacity 16 and the seventeenth
  // makes it 24.
  i4_grow_array<int*> array(8, 8);
  int values[17];
  for (int i = 0; i < 9; ++i) array.add(&values[i]);
  EXPECT_EQ(array.capacity(), 16u);
  EXPECT_EQ(array.size(), 9);
  for (int i = 9; i < 17; ++i) array.add(&values[i]);
  EXPECT_EQ(array.capacity(), 24u);
  for (int i = 0; i < 17; ++i) EXPECT_EQ(array[i], &values[i]);
}

// A growth that cannot be allocated raises and leaves the array as it was, so a later
// add never writes past the block it really has.
template <class T>
void expectGrowthRefused(i4_grow_array<T>& array, const T& element) {
  // The second round matters: had the first failure already raised the capacity, this add would
  // find room that does not exist and write there.
  for (int round = 0; round < 2; ++round) {
    try {
      array.add(element);
      ADD_FAILURE() << "grew beyond what can be allocated";
    } catch (i4_err& error) {
      EXPECT_STREQ(error.message, "out of memory");
    }
    EXPECT_EQ(array.capacity(), 1u);
    EXPECT_EQ(array.size(), 1);
  }
}

TEST(Memory, GrowArrayThatCannotGrowKeepsItsCapacity) {
  i4_grow_array<int*> pointers(1, 0xFFFFFFFFu);  // the capacity would pass 32 bits
  // Fills the only slot, so the next add has to grow. 1 + 0xFFFFFFFF is 2^32, which would wrap to
  // 0 in 32 bits.
  pointers.add(nullptr);
  expectGrowthRefused<int*>(pointers, nullptr);
#ifdef OMBRIX_SANITIZED
  GTEST_SKIP() << "the sanitizer allocator stops the process on an impossible size";
#else
  struct Big {
    char bytes[1 << 20];
  };
  i4_grow_array<Big> blocks(1, 1u << 30);  // 2^50 bytes cannot be allocated
  blocks.add(Big{});
  expectGrowthRefused(blocks, Big{});
#endif
}

TEST(Memory, GrowArrayWithoutStepRaisesWhenFull) {
  const char* source = nullptr;
  uint32_t line = 0;
  EXPECT_EQ(raisedMessage(
                [] {
                  // With a step of 0 the eight slots are all there is; the ninth add raises
                  // instead of growing.
                  i4_grow_array<int> array(8, 0);
                  for (int i = 0; i < 9; ++i) array.add(i);
                },
                &source, &line),
            "i4_grow_array out of entries");
  EXPECT_STREQ(source, "i4min\\memory/growarry");
  EXPECT_EQ(line, 43u);
}
