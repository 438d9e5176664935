// The little-endian readers, the memory-buffer stream, the serialised string form and
// disk files with their opening rules.
#include "i4min/file/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "i4min/error/error.h"
#include "i4min/file/buffer_file.h"
#include "i4min/file/posix_file.h"
#include "i4min/memory/malloc4.h"
#include "i4min/string/string.h"

namespace {

// Hands out its bytes at most `chunk` at a time and counts the calls.
class TrickleFile : public i4_file {
 public:
  // A small chunk forces callers to cope with short reads before the end of data; a large one
  // leaves the data itself as the only limit.
  TrickleFile(std::vector<uint8_t> bytes, uint32_t chunk) : bytes_(std::move(bytes)), chunk_(chunk) {}
  uint32_t read(void* destination, uint32_t count) override {
    // Calls that deliver nothing count as well, which is how the tests see that a reader asked
    // once more at the end.
    ++reads;
    uint32_t n = std::min<uint32_t>({count, chunk_, static_cast<uint32_t>(bytes_.size() - position_)});
    // The data pointer of an empty vector may be null, so nothing is copied for a count of 0.
    if (n > 0) std::memcpy(destination, bytes_.data() + position_, n);
    position_ += n;
    return n;
  }
  uint32_t write(const void* source, uint32_t count) override {
    // Every call becomes one entry and is accepted whole, whatever the chunk size, so the entries
    // show how a writer splits its output.
    writes.emplace_back(static_cast<const char*>(source), count);
    return count;
  }
  uint32_t seek(uint32_t) override { return 0; }
  uint32_t size() override { return 0; }
  uint32_t tell() override { return 0; }

  int reads = 0;
  std::vector<std::string> writes;
  // Public so that tests can check how many bytes were consumed before a raise.
  uint32_t position_ = 0;

 private:
  std::vector<uint8_t> bytes_;
  uint32_t chunk_;
};

// Owns the block an i4_buffer_file grew.
struct GrowingBuffer {
  explicit GrowingBuffer(uint32_t step) : stream(nullptr, 0, step) {}
  // Growth may replace the block, so it is freed through the stream's current pointer and not
  // through one saved earlier.
  ~GrowingBuffer() { free4(stream.buffer()); }
  // Uses the size and not the position, so the text is complete even after seeking back.
  std::string bytes() { return std::string(reinterpret_cast<char*>(stream.buffer()), stream.size()); }
  i4_buffer_file stream;
};

// Runs the body and returns the message as a copy, since the caught error is gone once the handler
// ends. A body that raises nothing gives "(no error)", which no expected message matches.
std::string raisedMessage(void (*body)(i4_file&), i4_file& stream) {
  try {
    body(stream);
  } catch (i4_err& error) {
    return error.message;
  }
  return "(no error)";
}

}  // namespace

// ---- readers and writers

TEST(Readers, IntegersAreLittleEndianOneByteAReadCall) {
  TrickleFile stream({0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0xAB}, 100);
  EXPECT_EQ(read_16(stream), 0x1234);
  EXPECT_EQ(read_32(stream), 0x12345678u);
  EXPECT_EQ(read_8(stream), 0xAB);
  // One call for each byte: 2 for the 16-bit value, 4 for the 32-bit one and 1 for the last.
  EXPECT_EQ(stream.reads, 7);
}

TEST(Readers, ShortInputConsumesWhatThereIsThenRaises) {
  TrickleFile three({1, 2, 3}, 100);
  EXPECT_EQ(raisedMessage([](i4_file& s) { read_32(s); }, three), "read_32 error");
  // The three bytes stay consumed; a failed read does not put them back. The fourth call is the
  // one that finds the end.
  EXPECT_EQ(three.position_, 3u);
  EXPECT_EQ(three.reads, 4);

  TrickleFile empty({}, 100);
  EXPECT_EQ(raisedMessage([](i4_file& s) { read_16(s); }, empty), "read_16 error");
  EXPECT_EQ(empty.reads, 1);  // the second byte is not asked for
  EXPECT_EQ(raisedMessage([](i4_file& s) { read_8(s); }, empty), "read_8 error");
}

TEST(Readers, ReadAllGathersPiecesAndRaisesOnEndOfData) {
  TrickleFile stream({'a', 'b', 'c', 'd', 'e'}, 2);
  char out[5];
  readAll(stream, out, 5);
  EXPECT_EQ(std::string(out, 5), "abcde");
  // Five bytes at two a call arrive as 2, 2 and 1.
  EXPECT_EQ(stream.reads, 3);

  TrickleFile none({}, 2);
  readAll(none, out, 0);
  // A count of 0 returns without touching the stream, so an empty stream is no error here.
  EXPECT_EQ(none.reads, 0);
  // The first call delivers one byte; the next delivers none, and that empty read is what raises.
  TrickleFile shortStream({'x'}, 2);
  EXPECT_EQ(raisedMessage(
                [](i4_file& s) {
                  char d[2];
                  readAll(s, d, 2);
                },
                shortStream),
            "readAll error");
}

TEST(Writers, OneWriteOfTheLittleEndianBytes) {
  TrickleFile stream({}, 1);
  write_8(stream, 0x9A);
  write_16(stream, 0x1234);
  write_32(stream, 0x12345678);
  // Three entries for three values: each writer passes all its bytes in a single call.
  ASSERT_EQ(stream.writes.size(), 3u);
  EXPECT_EQ(stream.writes[0], "\x9a");
  EXPECT_EQ(stream.writes[1], "\x34\x12");
  EXPECT_EQ(stream.writes[2], "\x78\x56\x34\x12");
}

// ---- i4_buffer_file

TEST(BufferFile, WritesGrowInWholeStepsOrAreCut) {
  struct Case {
    uint32_t capacity, step, count, written, capacityAfter;
  };
  // Growth rounds up to whole steps: 3000 bytes need three steps of 1024, which makes 3072. With a
  // step of 0 the write is cut to the room left, so 10 bytes into 4 store 4.
  const Case cases[] = {
      {4, 0, 10, 4, 4},         // fixed buffer: cut to what fits
      {0, 1024, 10, 10, 1024},  // empty growing stream: one step
      {1024, 1024, 3000, 3000, 3072},
      {1024, 1024, 1024, 1024, 1024},  // an exact fit does not grow
      {0, 0, 5, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << " step " << c.step << " count "
                                    << c.count);
    // The stream may grow this block, so it comes from malloc4, the allocator whose free4 releases
    // it below.
    void* block = c.capacity > 0 ? malloc4(c.capacity) : nullptr;
    i4_buffer_file stream(block, c.capacity, c.step);
    std::vector<uint8_t> data(c.count);
    for (uint32_t i = 0; i < c.count; ++i) data[i] = static_cast<uint8_t>(i * 7);
    EXPECT_EQ(stream.write(data.data(), c.count), c.written);
    EXPECT_EQ(stream.capacity(), c.capacityAfter);
    EXPECT_EQ(stream.tell(), c.written);
    if (c.written > 0) {
      EXPECT_EQ(std::memcmp(stream.buffer(), data.data(), c.written), 0);
    }
    // Not the pointer from above: after growth the stream may hold another block.
    free4(stream.buffer());
  }
}

// Going back and overwriting two bytes leaves the size at 6; only passing the old end raises it.
TEST(BufferFile, SizeIsTheHighWaterMarkOfWritesAndSeeks) {
  GrowingBuffer out(16);
  EXPECT_EQ(out.stream.size(), 0u);
  out.stream.write("abcdef", 6);
  out.stream.seek(2);
  out.stream.write("XY", 2);
  EXPECT_EQ(out.stream.size(), 6u);
  EXPECT_EQ(out.bytes(), "abXYef");
}

TEST(BufferFile, ReadsStopAtTheEndOfData) {
  char bytes[20];
  for (int i = 0; i < 20; ++i) bytes[i] = static_cast<char>('a' + i);
  // A block handed in counts as data in full, so all 20 bytes can be read without a write first.
  i4_buffer_file stream(bytes, 20, 0);
  EXPECT_EQ(stream.size(), 20u);
  char out[30];
  // Asking for more than is left is no error: the count returned is what was there, and 0 at the
  // end.
  EXPECT_EQ(stream.read(out, 30), 20u);
  EXPECT_EQ(std::memcmp(out, bytes, 20), 0);
  EXPECT_EQ(stream.read(out, 30), 0u);
  stream.seek(18);
  EXPECT_EQ(stream.read(out, 30), 2u);
  stream.init(bytes, 5, 0);  // re-initialised: from the start, size 5
  EXPECT_EQ(stream.read(out, 30), 5u);
}

// A seek alone can grow the block and raise the size. Position 5000 needs five steps of 1024, so
// the capacity becomes 5120. A fixed block stops the seek at its end instead.
TEST(BufferFile, SeekPastCapacityGrowsOrIsClamped) {
  GrowingBuffer growing(1024);
  growing.stream.write("x", 1);
  EXPECT_EQ(growing.stream.seek(5000), 5000u);
  EXPECT_EQ(growing.stream.capacity(), 5120u);
  EXPECT_EQ(growing.stream.tell(), 5000u);
  EXPECT_EQ(growing.stream.size(), 5000u);
  EXPECT_EQ(growing.stream.write("yz", 2), 2u);  // the grown block is writable

  std::vector<uint8_t> block(1024);
  i4_buffer_file fixed(block.data(), 1024, 0);
  EXPECT_EQ(fixed.seek(5000), 1024u);
  EXPECT_EQ(fixed.tell(), 1024u);
  // The clamped position is the very end, so there is no room for even one byte.
  EXPECT_EQ(fixed.write("a", 1), 0u);
}

TEST(BufferFile, GrowthPastFourGigabytesRaisesInsteadOfWrapping) {
  // Two steps of 0x80000000 make 2^32, which is 0 in 32 bits. A wrapped capacity would look like
  // success with no memory behind position 0x90000000.
  i4_buffer_file stream(nullptr, 0, 0x80000000u);
  try {
    stream.seek(0x90000000u);  // would need two steps: 2^32 bytes
    ADD_FAILURE() << "did not raise";
  } catch (i4_err& error) {
    EXPECT_STREQ(error.message, "out of memory");
  }
  // The raise comes before anything is changed, so the stream is still empty and there is no block
  // to free.
  EXPECT_EQ(stream.capacity(), 0u);
  EXPECT_EQ(stream.tell(), 0u);
}

TEST(BufferFile, DuplicateSharesTheBufferAtTheSamePosition) {
  char bytes[8] = {'0', '1', '2', '3', '4', '5', '6', '7'};
  i4_buffer_file stream(bytes, 8, 0);
  // Limits this stream to 6 of its 8 bytes, to show below that the limit is not passed on.
  stream.set_size(6);
  stream.seek(3);
  // The caller owns the returned object, while both streams work on the same array.
  std::unique_ptr<i4_buffer_file> copy(stream.duplicate());
  EXPECT_EQ(copy->buffer(), stream.buffer());
  EXPECT_EQ(copy->tell(), 3u);
  EXPECT_EQ(copy->size(), 8u);  // the capacity, not the limited size
  EXPECT_EQ(read_8(*copy), '3');
  // Mapping a memory stream gives a pointer straight into its buffer, at the offset passed first.
  EXPECT_EQ(stream.map(5, 1, 1), bytes + 5);
  EXPECT_TRUE(stream.unmap(bytes + 5, 1));
}

// ---- the serialised string form

TEST(SerialisedString, RoundTripAndEmptyIsNotNull) {
  GrowingBuffer out(8);
  i4_write_string(out.stream, "hello");
  i4_write_string(out.stream, "");
  i4_write_string(out.stream, nullptr);
  i4_string("tail").write(out.stream);
  // The length is given because the text contains zero bytes: 7 for hello with its two-byte
  // prefix, 2 for each of the two empty strings and 6 for tail make 17.
  EXPECT_EQ(out.bytes(), std::string("\x05\x00hello\x00\x00\x00\x00\x04\x00tail", 17));

  out.stream.seek(0);
  // Declarators are initialised from left to right, so the strings are read in the order they were
  // written.
  i4_string hello(out.stream), empty(out.stream), fromNull(out.stream), tail(out.stream);
  EXPECT_STREQ(hello.c_str(), "hello");
  ASSERT_FALSE(empty.is_null());
  EXPECT_STREQ(empty.c_str(), "");
  // A null text is written as length 0, so it comes back as an empty string and the difference is
  // lost.
  EXPECT_FALSE(fromNull.is_null());
  EXPECT_STREQ(tail.c_str(), "tail");
}

TEST(SerialisedString, BadLengthsRaiseAndLeaveTheStringNull) {
  uint8_t invalid[] = {0xFF, 0xFF, 'a', 'b'};
  i4_buffer_file stream(invalid, sizeof invalid, 0);
  i4_string text("old");
  EXPECT_THROW(text.read(stream), i4_err);
  // The old text is gone even though the read failed, so a caller cannot go on using "old" after
  // the exception.
  EXPECT_TRUE(text.is_null());
  EXPECT_EQ(stream.tell(), 2u);  // nothing read past the length

  // The length promises 5 bytes and only 2 follow. It is a valid length, so the error comes from
  // readAll and not from the length check.
  uint8_t truncated[] = {0x05, 0x00, 'a', 'b'};
  i4_buffer_file cut(truncated, sizeof truncated, 0);
  try {
    i4_string t(cut);
    ADD_FAILURE() << "did not raise";
  } catch (i4_err& error) {
    EXPECT_STREQ(error.message, "readAll error");
  }
}

TEST(SerialisedString, WriterRefusesShortWritesAndOverlongTexts) {
  char room[4];
  // The prefix takes 2 of the 4 bytes, which leaves 2 for a text of 3.
  i4_buffer_file tooSmall(room, 4, 0);
  EXPECT_THROW(i4_write_string(tooSmall, "abc"), i4_err);  // prefix fits, the text does not

  GrowingBuffer out(1024);
  // The longest text allowed: 65534 is 0xFFFE, one below the length the reader refuses. With the
  // prefix the stream holds exactly 65536 bytes.
  std::string longest(65534, 'a');
  i4_write_string(out.stream, longest.c_str());
  EXPECT_EQ(out.stream.size(), 65536u);
  EXPECT_EQ(out.bytes().substr(0, 2), "\xfe\xff");

  GrowingBuffer refused(1024);
  std::string overlong(65535, 'a');
  try {
    i4_write_string(refused.stream, overlong.c_str());
    ADD_FAILURE() << "did not raise";
  } catch (i4_err& error) {
    EXPECT_STREQ(error.message, "write string error");
  }
  EXPECT_EQ(refused.stream.size(), 0u);  // nothing half-written
}

// ---- disk files

class DiskFile : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array, and dir_ may
    // take the name only after the call.
    char pattern[] = "/tmp/i4min_file_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // rmdir removes only an empty folder, so tests keep to these three names. Unlinking one that
    // does not exist merely fails and is ignored.
    for (const char* name : {"a", "b", "c"}) unlink(path(name).c_str());
    rmdir(dir_.c_str());
  }
  std::string path(const std::string& name) { return dir_ + "/" + name; }
  void put(const std::string& name, const std::string& content) {
    // I4_CREATE empties an existing file, so the file holds just this content afterwards. Deleting
    // the object at the end of the method comes before any later open.
    std::unique_ptr<i4_file> f(i4_open_file(path(name).c_str(), I4_WRITE | I4_CREATE));
    ASSERT_NE(f, nullptr);
    f->write(content.data(), static_cast<uint32_t>(content.size()));
  }
  std::string get(const std::string& name) {
    std::unique_ptr<i4_file> f(i4_open_file(path(name).c_str(), I4_READ));
    // A readable marker instead of a failure, so tests can also check that a file is absent.
    if (!f) return "(missing)";
    std::string out(f->size(), '\0');
    if (!out.empty()) readAll(*f, out.data(), f->size());
    return out;
  }

  std::string dir_;
};

TEST_F(DiskFile, OpeningRules) {
  EXPECT_EQ(i4_open_file(path("a").c_str(), I4_READ), nullptr);  // read: existing only
  // The failed open for reading must not have left an empty file behind.
  EXPECT_EQ(get("a"), "(missing)");
  EXPECT_EQ(i4_open_file(nullptr, I4_READ), nullptr);
  EXPECT_EQ(i4_open_file(dir_.c_str(), I4_READ), nullptr);  // a folder is not a file

  {
    std::unique_ptr<i4_file> created(i4_open_file(i4_string(path("a").c_str()), I4_WRITE | I4_CREATE));
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->size(), 0u);
  }
  struct stat info;
  ASSERT_EQ(stat(path("a").c_str(), &info), 0);
  // The mask can be read only by setting it, so it is set to 0 and put back at once.
  mode_t mask = umask(0);
  umask(mask);
  // The file asks for mode 0644 and the process mask takes bits away: a mask of 027 would leave
  // 0640.
  EXPECT_EQ(info.st_mode & 0777, 0644u & ~mask);

  put("b", "0123456789");
  {
    std::unique_ptr<i4_file> kept(i4_open_file(path("b").c_str(), I4_WRITE));  // open or create, keep
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->size(), 10u);
    EXPECT_EQ(kept->tell(), 0u);
    // Two bytes replace the first two and the other eight stay, so the size is still 10.
    kept->write("ab", 2);
    EXPECT_EQ(kept->size(), 10u);
  }
  EXPECT_EQ(get("b"), "ab23456789");
  put("b", "xyz");  // create truncates
  EXPECT_EQ(get("b"), "xyz");

  std::unique_ptr<i4_file> fresh(i4_open_file(path("c").c_str(), I4_WRITE));
  ASSERT_NE(fresh, nullptr);
  // I4_WRITE alone also creates a file that does not exist; unlike I4_CREATE it does not empty one
  // that does.
  EXPECT_EQ(fresh->size(), 0u);
}

TEST_F(DiskFile, ReadWriteSeekKeepPositionAndSize) {
  std::unique_ptr<i4_file> f(i4_open_file(path("a").c_str(), I4_READ | I4_WRITE | I4_CREATE));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->write("hello world", 11), 11u);
  EXPECT_EQ(f->tell(), 11u);
  EXPECT_EQ(f->size(), 11u);
  EXPECT_EQ(f->seek(6), 6u);
  // Filled with zeros, so the five bytes read below end in a terminator for the string comparison.
  char out[16] = {};
  EXPECT_EQ(f->read(out, 16), 5u);
  EXPECT_STREQ(out, "world");
  EXPECT_EQ(f->read(out, 16), 0u);
  EXPECT_EQ(f->tell(), 11u);
  // Seeking past the end and writing one byte at position 20 makes the file 21 bytes long.
  f->seek(20);
  f->write("!", 1);
  EXPECT_EQ(f->size(), 21u);
  f->flush();
}

TEST_F(DiskFile, MapReadOnlyAndReadWrite) {
  // Two blocks of 4096, so that the view below can start at 4096: a file mapping has to start on a
  // page boundary.
  put("a", std::string(8192, 'r'));
  {
    std::unique_ptr<i4_file> f(i4_open_file(path("a").c_str(), I4_READ));
    ASSERT_NE(f, nullptr);
    char* view = static_cast<char*>(f->map(4096, 4096, 1));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view[0], 'r');
    EXPECT_EQ(f->map(0, 16, 1), nullptr);  // one mapping at a time
    // A pointer other than the one map returned is refused, and the mapping stays in place for the
    // correct call after it.
    EXPECT_FALSE(f->unmap(view + 1, 4096));
    EXPECT_TRUE(f->unmap(view, 4096));
    EXPECT_EQ(f->map(0, 16384, 1), nullptr);  // a read-only view past the end
  }
  {
    std::unique_ptr<i4_file> f(i4_open_file(path("a").c_str(), I4_READ | I4_WRITE));
    ASSERT_NE(f, nullptr);
    // The view is 12288 bytes over a file of 8192, so 4096 bytes are added at the end.
    char* view = static_cast<char*>(f->map(0, 12288, 2));  // a writable view grows the file
    ASSERT_NE(view, nullptr);
    std::memcpy(view, "mapped", 6);
    // The last byte of the view lies in the added part, so this write shows that the growth is
    // real.
    view[12287] = 'z';
    EXPECT_TRUE(f->unmap(view, 12288));
    EXPECT_EQ(f->size(), 12288u);
  }
  std::string content = get("a");
  ASSERT_EQ(content.size(), 12288u);
  // The r after the six new bytes shows that the old contents stayed where they were not
  // overwritten.
  EXPECT_EQ(content.substr(0, 7), "mappedr");
  EXPECT_EQ(content.back(), 'z');
}
