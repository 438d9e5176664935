// Tags: the byte form (named, nameless, id-named), the factories and their failure
// messages, value texts, and hostile byte strings.
#include "server/records/meta_tag.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "i4min/file/buffer_file.h"
#include "i4min/memory/malloc4.h"
#include "support/byte_capture.h"
#include "support/recording_channel.h"

namespace {

// Runs toBytes into a capture and gives the bytes that came out. The result of toBytes is handed
// on only when the caller passes ok; without it a failed write shows up only as missing bytes.
Bytes written(MetaTag& tag, bool* ok = nullptr) {
  bool result = false;
  Bytes bytes = capture([&](i4_file& out) { result = tag.toBytes(out); });
  if (ok) *ok = result;
  return bytes;
}

// Takes the bytes by value because the stream wants a writable pointer, so the caller's array
// stays as it was. The copy is gone when this returns: the tag must hold its own name and value.
// consumed gets the stream position even when no tag came out.
std::unique_ptr<MetaTag> readTag(Bytes bytes, uint32_t* consumed = nullptr) {
  i4_buffer_file in(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
  std::unique_ptr<MetaTag> tag(makeTagFromBytes(in));
  if (consumed) *consumed = in.tell();
  return tag;
}

// Display names and kinds by id come from the tag table, so it is filled before each test. scope_
// is declared after channel_ so that it is destroyed first, while the channel it points to still
// exists.
class MetaTagTest : public ::testing::Test {
 protected:
  void SetUp() override { fillTagTable(); }
  RecordingChannel channel_;
  ScopedChannel scope_{&channel_};
};

const uint8_t kHash[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// The form is a kind byte, the name's length in two bytes with the low one first, the name, then
// the value.
TEST_F(MetaTagTest, ExactByteForms) {
  int32_t size = 0x12345678;
  std::unique_ptr<MetaTag> sizeTag(makeTagById(kTagSize, &size));
  // An id stands as a one-character name, here 0x02, and the integer follows least significant
  // byte first.
  EXPECT_EQ(written(*sizeTag), (Bytes{0x03, 0x01, 0x00, 0x02, 0x78, 0x56, 0x34, 0x12}));

  // A tag without a name is still written with one, the single letter n, which reading turns back
  // into no name. Texts carry a two-byte length of their own.
  std::unique_ptr<MetaTag> nameless(makeTag(kTagKindString, nullptr, "ab"));
  EXPECT_EQ(written(*nameless), (Bytes{0x02, 0x01, 0x00, 'n', 0x02, 0x00, 'a', 'b'}));

  // A hash has a fixed size, so its 16 bytes follow the name without a length.
  std::unique_ptr<MetaTag> hash(makeTag(kTagKindHash, "hh", kHash));
  Bytes expected{0x01, 0x02, 0x00, 'h', 'h'};
  expected.insert(expected.end(), kHash, kHash + 16);
  EXPECT_EQ(written(*hash), expected);

  // A null text is written as length 0, just like an empty one.
  std::unique_ptr<MetaTag> empty(makeTag(kTagKindString, "x", nullptr));
  EXPECT_EQ(written(*empty), (Bytes{0x02, 0x01, 0x00, 'x', 0x00, 0x00}));
}

// byteSize equals what toBytes writes, and the bytes read back to the same tag, for
// every kind with a long name, an id name, an empty name and no name.
TEST_F(MetaTagTest, ByteSizeAndRoundTripForEveryKindAndNameForm) {
  int32_t number = -7;
  // Indexed by kind: the kinds in the loop run from 1 to 3, and the null at 0 only fills the
  // unused place.
  const void* values[] = {nullptr, kHash, "some value", &number};
  const char* names[] = {"users", "\x02", "", nullptr};
  for (uint32_t kind = kTagKindHash; kind <= kTagKindInt; ++kind) {
    for (const char* name : names) {
      SCOPED_TRACE(testing::Message() << "kind " << kind << " name " << (name ? name : "(none)"));
      std::unique_ptr<MetaTag> tag(makeTag(kind, name, values[kind]));
      ASSERT_TRUE(tag);
      Bytes bytes = written(*tag);
      EXPECT_EQ(tag->byteSize(), bytes.size());
      uint32_t consumed = 0;
      std::unique_ptr<MetaTag> back = readTag(bytes, &consumed);
      ASSERT_TRUE(back);
      EXPECT_EQ(consumed, bytes.size());
      EXPECT_EQ(back->type(), kind);
      // An empty name and no name are different states, and the round trip must not merge them.
      EXPECT_EQ(back->name().is_null(), name == nullptr);
      if (name) {
        EXPECT_STREQ(back->name().c_str(), name);
      }
      EXPECT_EQ(written(*back), bytes);
    }
  }
}

TEST_F(MetaTagTest, ReadingSetsIdFromOneCharacterNames) {
  // Only a one-character name sets the id: 0x01 0x02 begins with a known id but is two characters
  // long, so its id stays 0 and the name is shown as it is.
  struct Case {
    Bytes bytes;
    bool named;
    const char* name;
    int32_t id;
    const char* shown;
  } cases[] = {
      {{0x03, 0x01, 0x00, 0x01, 5, 0, 0, 0}, true, "\x01", 1, "Name"},
      {{0x03, 0x01, 0x00, 'n', 5, 0, 0, 0}, false, nullptr, 0, nullptr},
      {{0x03, 0x02, 0x00, 0x01, 0x02, 5, 0, 0, 0}, true, "\x01\x02", 0, "\x01\x02"},
      {{0x03, 0x00, 0x00, 5, 0, 0, 0}, true, "", 0, ""},
      {{0x03, 0x01, 0x00, 0x10, 5, 0, 0, 0}, true, "\x10", 16, "IP"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<MetaTag> tag = readTag(c.bytes);
    ASSERT_TRUE(tag);
    EXPECT_EQ(tag->id(), c.id);
    ASSERT_EQ(tag->name().is_null(), !c.named);
    if (c.named) {
      EXPECT_STREQ(tag->name().c_str(), c.name);
    }
    if (c.shown) {
      EXPECT_STREQ(getName(*tag), c.shown);
    } else {
      EXPECT_EQ(getName(*tag), nullptr);
    }
    EXPECT_EQ(written(*tag), c.bytes);  // the one-byte name is kept as it came
  }
}

TEST_F(MetaTagTest, EmptyStringValueReadsAsEmptyText) {
  std::unique_ptr<MetaTag> tag = readTag({0x02, 0x01, 0x00, 0x01, 0x00, 0x00});
  ASSERT_TRUE(tag);
  ASSERT_NE(tag->valuePtr(), nullptr);
  EXPECT_STREQ(static_cast<const char*>(tag->valuePtr()), "");
}

// The factory reports the kind it does not know, then the reader reports the tag that failed.
// Clearing the channel each round keeps the count of two to the kind at hand.
TEST_F(MetaTagTest, UnknownKindGivesNoTagAndBothMessages) {
  for (uint8_t kind : {0x00, 0x04, 0xFF}) {
    channel_.clear();
    EXPECT_FALSE(readTag({kind, 0x01, 0x00, 'a', 0, 0, 0, 0}));
    std::vector<std::string> messages = channel_.texts(RecordingChannel::kMessage);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "ERROR: unknown type MetaTag::makeTag() " + std::to_string(kind) + "\n");
    EXPECT_EQ(messages[1], "error in tag from bytes\n");
  }
}

// The 64-bit integer kind: unknown while large files are off, and with them on read and
// written as 8 bytes least significant first, its value shown whole.
TEST_F(MetaTagTest, SixtyFourBitIntegersOnlyWithLargeFiles) {
  // The value needs more than 32 bits (0x140000000 is 5368709120), so losing the upper half would
  // show.
  const Bytes bytes{0x0B, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x01, 0x00, 0x00, 0x00};
  EXPECT_FALSE(readTag(bytes));
  EXPECT_EQ(channel_.texts(RecordingChannel::kMessage).front(),
            "ERROR: unknown type MetaTag::makeTag() 11\n");
  setLargeFileTags(true);
  uint32_t consumed = 0;
  std::unique_ptr<MetaTag> tag = readTag(bytes, &consumed);
  // Switched off before the first ASSERT, which could leave the test early and let the setting
  // leak into later tests. The size, writing and cloning checks below therefore run with it off.
  setLargeFileTags(false);
  ASSERT_TRUE(tag);
  EXPECT_EQ(consumed, bytes.size());
  EXPECT_EQ(tag->type(), kTagKindInt64);
  EXPECT_EQ(tag->id(), kTagSize);
  EXPECT_EQ(*static_cast<const uint64_t*>(tag->valuePtr()), 0x140000000ull);
  char text[32];
  EXPECT_STREQ(tag->valueText(text, sizeof text), "5368709120");
  EXPECT_EQ(tag->byteSize(), bytes.size());
  EXPECT_EQ(written(*tag), bytes);
  std::unique_ptr<MetaTag> copy(tag->clone());
  EXPECT_EQ(written(*copy), bytes);
}

TEST_F(MetaTagTest, ShortStreamsAndBadLengthsGiveNoTagSilently) {
  int32_t v = 1;
  std::unique_ptr<MetaTag> tags[] = {std::unique_ptr<MetaTag>(makeTag(kTagKindHash, "name", kHash)),
                                     std::unique_ptr<MetaTag>(makeTag(kTagKindString, "name", "value")),
                                     std::unique_ptr<MetaTag>(makeTag(kTagKindInt, "name", &v))};
  for (auto& tag : tags) {
    Bytes bytes = written(*tag);
    // Every shorter prefix is tried, from no bytes at all to all but the last.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
      EXPECT_FALSE(readTag(Bytes(bytes.begin(), bytes.begin() + cut))) << "cut at " << cut;
    }
  }
  // Lengths of 65535 with only a few bytes behind them, first for the name, then for the text.
  EXPECT_FALSE(readTag({0x03, 0xFF, 0xFF, 'a', 0, 0, 0, 0}));
  EXPECT_FALSE(readTag({0x02, 0x01, 0x00, 'a', 0xFF, 0xFF, 'x'}));
  // Running out of bytes posts nothing, unlike an unknown kind.
  EXPECT_TRUE(channel_.entries().empty());
}

// Any single corrupted byte either gives no tag or a tag whose byteSize is what it
// writes again (a text cut short by a zero byte is written cut short).
TEST_F(MetaTagTest, CorruptOneByteAtATime) {
  std::unique_ptr<MetaTag> tag(makeTag(kTagKindString, "Title", "hello world"));
  Bytes valid = written(*tag);
  for (size_t i = 0; i < valid.size(); ++i) {
    for (uint8_t value : {0x00, 0x01, 0x7F, 0xFF}) {
      Bytes bytes = valid;
      bytes[i] = value;
      uint32_t consumed = 0;
      std::unique_ptr<MetaTag> back = readTag(bytes, &consumed);
      // A bad length must not carry the reader past the input: with 0xFF in the third byte the
      // name length becomes 0xFF05, or 65285, in a stream of 21 bytes.
      EXPECT_LE(consumed, bytes.size());
      if (back) {
        EXPECT_EQ(back->byteSize(), written(*back).size()) << "byte " << i << " = " << int(value);
      }
    }
  }
}

TEST_F(MetaTagTest, ValueTexts) {
  char buffer[64];
  std::unique_ptr<MetaTag> text(makeTag(kTagKindString, "t", "abcdef"));
  // The size counts the closing zero: 4 leaves room for three letters, and all six need 7.
  EXPECT_STREQ(text->valueText(buffer, 4), "abc");
  EXPECT_STREQ(text->valueText(buffer, 7), "abcdef");
  EXPECT_STREQ(text->valueText(buffer, 6), "abcde");

  std::unique_ptr<MetaTag> absent(makeTag(kTagKindString, "t", nullptr));
  // A text that was never set gives null, not an empty string.
  EXPECT_EQ(absent->valueText(buffer, 64), nullptr);

  int32_t negative = -123;
  std::unique_ptr<MetaTag> number(makeTag(kTagKindInt, "i", &negative));
  // The size limits texts only: given 1, an integer or a hash still comes out whole.
  EXPECT_STREQ(number->valueText(buffer, 1), "-123");

  std::unique_ptr<MetaTag> hash(makeTag(kTagKindHash, "h", kHash));
  EXPECT_STREQ(hash->valueText(buffer, 1), "000102030405060708090a0b0c0d0e0f");
}

TEST_F(MetaTagTest, FactoriesAndClone) {
  // Only the id is given: the kind comes from the tag table, and the name is the one character
  // with the id's value, 0x0B.
  std::unique_ptr<MetaTag> byId(makeTagById(kTagDescription, "text"));
  ASSERT_TRUE(byId);
  EXPECT_EQ(byId->type(), kTagKindString);
  EXPECT_EQ(byId->id(), kTagDescription);
  EXPECT_STREQ(byId->name().c_str(), "\x0B");
  EXPECT_STREQ(getName(*byId), "Description");

  std::unique_ptr<MetaTag> copy(byId->clone());
  // Changing the original after cloning shows that the copy has its own text.
  byId->setValue("changed");
  EXPECT_EQ(copy->id(), kTagDescription);
  EXPECT_STREQ(copy->name().c_str(), "\x0B");
  EXPECT_STREQ(static_cast<const char*>(copy->valuePtr()), "text");

  std::unique_ptr<MetaTag> plain(makeTag(kTagKindInt, "files", nullptr));
  // A longer name has no id, and an integer made from a null value is 0.
  EXPECT_EQ(plain->id(), 0);
  EXPECT_EQ(*static_cast<const int32_t*>(plain->valuePtr()), 0);
  EXPECT_STREQ(getName(*plain), "files");

  EXPECT_EQ(makeTag(7, "x", nullptr), nullptr);
  EXPECT_EQ(channel_.count("ERROR: unknown type MetaTag::makeTag() 7\n"), 1);
  EXPECT_STREQ(tagTableEntry(kTagAvailability).displayName, "Availability");
  EXPECT_EQ(tagTableEntry(kTagPartHash).kind, kTagKindHash);
  // An id without an entry gives kind 0, which is not a kind a tag can have.
  EXPECT_EQ(tagTableEntry(99).kind, 0u);
}

// A stream that refuses bytes: the name failure is reported and the value still
// written; a string value that fails makes toBytes false.
TEST_F(MetaTagTest, WriteFailures) {
  // Two bytes take the kind and half of the name's length, so writing fails within the name.
  uint8_t room[2];
  int32_t v = 9;
  std::unique_ptr<MetaTag> number(makeTag(kTagKindInt, "name", &v));
  i4_buffer_file small(room, sizeof room, 0);
  EXPECT_TRUE(number->toBytes(small));
  EXPECT_EQ(channel_.count("**I4 error in MetaTag::toBytes()\n"), 1);

  std::unique_ptr<MetaTag> text(makeTag(kTagKindString, "name", "value"));
  // Starts the same two bytes afresh, so the text tag meets the same shortage as the number did.
  small.init(room, sizeof room, 0);
  EXPECT_FALSE(text->toBytes(small));
  EXPECT_EQ(channel_.count("**I4 error in MetaTagString::toBytes()\n"), 1);
}

}  // namespace
