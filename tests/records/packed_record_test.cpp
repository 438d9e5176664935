// Packed records in both header forms: a record of few tags takes the short header,
// one of 255 tags or more the long one; either way the tags, the owner's reserved bytes
// and the availability value given must read back as they went in. For a table of
// records, the network form written from the packed bytes and the tags read back must
// be the record's own, its availability tag the owner's value in its place.
#include "server/records/packed_record.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "i4min/file/buffer_file.h"
#include "server/records/meta.h"
#include "server/records/meta_tag.h"
#include "server/records/network_reader.h"

namespace {

const char kAvailability[] = "Avail";

struct Form {
  const char* what;
  uint32_t strings;       // string tags before the availability one
  uint32_t textLength;    // bytes of each
  bool withAvailability;  // an integer tag of the availability name among the others
};
void PrintTo(const Form& form, std::ostream* out) { *out << form.what; }

class PackedRecordForms : public ::testing::TestWithParam<Form> {};

TEST_P(PackedRecordForms, TagsReservedBytesAndAvailabilityReadBack) {
  const Form& form = GetParam();
  PackedTagsBuilder builder;
  builder.reset(kAvailability);
  std::vector<std::string> texts;
  for (uint32_t i = 0; i < form.strings; ++i) {
    texts.push_back(std::string(form.textLength, static_cast<char>('a' + i % 26)) + std::to_string(i));
    builder.addString("n", 1, texts.back().data(), static_cast<uint32_t>(texts.back().size()));
  }
  if (form.withAvailability) builder.addInt(kAvailability, sizeof kAvailability - 1, 7);
  builder.addInt("s", 1, -5);
  constexpr uint32_t kReserve = 13;
  PackedRecord record = builder.finish(kReserve);

  // One tag more than the strings: the integer after them, and the availability one,
  // added at the end when it was not sent.
  ASSERT_EQ(record.tagCount(), form.strings + 2) << form.what;
  for (uint32_t i = 0; i < kReserve; ++i) EXPECT_EQ(record.reserved()[i], 0) << form.what;
  for (uint32_t i = 0; i < kReserve; ++i) record.reserved()[i] = 0xEE;  // must not reach the tags

  uint32_t strings = 0;
  int32_t availability = -1, other = 0;
  record.anyTag(42, [&](const PackedTag& tag) {
    if (tag.kind == kTagKindString) {
      EXPECT_EQ(std::string(tag.text, tag.textLength), texts[strings]) << form.what;
      ++strings;
    } else if (tag.hasName(kAvailability)) {
      availability = tag.number;
    } else if (tag.hasName("s")) {
      other = tag.number;
    }
    return false;
  });
  EXPECT_EQ(strings, form.strings) << form.what;
  EXPECT_EQ(availability, 42) << form.what;
  EXPECT_EQ(other, -5) << form.what;
  EXPECT_GT(record.blockBytes(), kReserve + form.strings * form.textLength) << form.what;
}

INSTANTIATE_TEST_SUITE_P(
    BothHeaders, PackedRecordForms,
    ::testing::Values(Form{"few tags, the patchable one sent", 3, 10, true},
                      Form{"few tags, the patchable one added", 3, 10, false},
                      Form{"no string tags", 0, 0, false},
                      Form{"254 tags in all, the most of the short form", 252, 2, true},
                      Form{"255 tags, the long form", 253, 2, true},
                      Form{"300 tags, the availability one added", 298, 2, false},
                      Form{"64 KiB of values before the availability tag", 2, 40000, true},
                      Form{"64 KiB of values, the availability one added", 2, 40000, false}));

// The network form written straight from the packed bytes is the record's own form,
// for names and texts of every length around the sizes copied in fixed moves.
TEST(PackedRecordNetwork, EveryNameAndTextLengthIsWrittenAsTheRecordWritesIt) {
  fillTagTable();
  const uint8_t hash[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  for (uint32_t nameLength = 0; nameLength <= 40; ++nameLength) {
    for (uint32_t textLength = 0; textLength <= 40; ++textLength) {
      std::string name, text;
      for (uint32_t i = 0; i < nameLength; ++i) name += static_cast<char>('A' + (i * 7 + nameLength) % 26);
      for (uint32_t i = 0; i < textLength; ++i) text += static_cast<char>('a' + (i * 5 + textLength) % 26);
      if (nameLength == 1) name = "~";  // not a well-known id
      Meta meta;
      meta.setHash(hash);
      meta.setClientId(0x01020304);
      meta.setPort(4662);
      meta.setTag(name.c_str(), text.c_str(), kTagKindString);
      meta.setTagById(kTagSize, &textLength);

      PackedTagsBuilder builder;
      builder.reset(nullptr);
      builder.addTagsOf(meta);
      PackedRecord record = builder.finish(0);
      NetworkBytes packed;
      record.appendNetwork(packed, hash, 0x01020304, 4662, 0);

      std::vector<uint8_t> own(4096);
      i4_buffer_file out(own.data(), static_cast<uint32_t>(own.size()), 0);
      ASSERT_TRUE(meta.toNetwork(out));
      own.resize(out.tell());
      ASSERT_EQ(std::vector<uint8_t>(packed.data(), packed.data() + packed.size()), own)
          << "name " << nameLength << ", text " << textLength;
    }
  }
}

// One tag of a record as a client sends it; name null for a nameless tag.
struct Sent {
  uint32_t kind;
  std::string name;
  bool nameless = false;
  std::optional<std::string> text;  // string tags; none for a string without a value
  uint64_t number = 0;              // integer tags (the low 32 bits for kTagKindInt)
};
Sent text(std::string name, std::optional<std::string> value) {
  return Sent{kTagKindString, std::move(name), false, std::move(value)};
}
Sent integer(std::string name, uint64_t value) {
  return Sent{kTagKindInt, std::move(name), false, {}, value};
}
Sent wide(std::string name, uint64_t value) { return Sent{kTagKindInt64, std::move(name), false, {}, value}; }
Sent hashTag(std::string name) { return Sent{kTagKindHash, std::move(name), false, {}, 0}; }
Sent nameless(Sent tag) {
  tag.nameless = true;
  return tag;
}

void addSent(Meta& meta, const Sent& sent) {
  const uint8_t hash[16] = {0xA0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xAF};
  const int32_t narrow = static_cast<int32_t>(sent.number);
  const void* value = sent.kind == kTagKindInt     ? static_cast<const void*>(&narrow)
                      : sent.kind == kTagKindInt64 ? static_cast<const void*>(&sent.number)
                      : sent.kind == kTagKindHash  ? static_cast<const void*>(hash)
                      : sent.text                  ? static_cast<const void*>(sent.text->c_str())
                                                   : nullptr;
  MetaTag* tag = makeTag(sent.kind, sent.nameless ? nullptr : sent.name.c_str(), value);
  ASSERT_NE(tag, nullptr);
  meta.addTag(tag);
}

const std::string kWellKnown(1, static_cast<char>(kTagAvailability));

struct RecordCase {
  const char* what;
  const char* availabilityName;  // null: the record has no availability tag of its own
  std::vector<Sent> tags;
};
void PrintTo(const RecordCase& c, std::ostream* out) { *out << c.what; }

// What the record's network form must be: the availability tags of another kind before
// the first integer one left out, that one (or one added at the end) the owner's count.
std::vector<Sent> expectedTags(const RecordCase& c, int32_t count) {
  if (!c.availabilityName) return c.tags;
  std::vector<Sent> out;
  bool found = false;
  for (const Sent& tag : c.tags) {
    if (!found && !tag.nameless && tag.name == c.availabilityName) {
      if (tag.kind != kTagKindInt) continue;
      found = true;
      out.push_back(integer(tag.name, static_cast<uint32_t>(count)));
      continue;
    }
    out.push_back(tag);
  }
  if (!found) out.push_back(integer(c.availabilityName, static_cast<uint32_t>(count)));
  return out;
}

std::vector<uint8_t> networkForm(Meta& meta) {
  std::vector<uint8_t> bytes(1 << 16);
  i4_buffer_file out(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
  EXPECT_TRUE(meta.toNetwork(out));
  bytes.resize(out.tell());
  return bytes;
}

std::vector<int32_t> tagIds(Meta& meta) {
  std::vector<int32_t> ids;
  for (PtrList::Node* n = meta.tags().head(); n->item; n = n->next)
    ids.push_back(static_cast<MetaTag*>(n->item)->id());
  return ids;
}

// The network form written from packed, its size and its tags read back are expected
// (the record's own) for the owner's count.
void expectNetworkForm(const PackedRecord& packed, int32_t count, const std::vector<uint8_t>& expected) {
  SCOPED_TRACE("count " + std::to_string(count));
  const uint8_t* hash = expected.data();  // the network form starts with it
  NetworkBytes appended;
  packed.appendNetwork(appended, hash, 0x01020304, 4662, count);
  EXPECT_EQ(std::vector<uint8_t>(appended.data(), appended.data() + appended.size()), expected);
  std::vector<uint8_t> written(2 * expected.size());
  i4_buffer_file stream(written.data(), static_cast<uint32_t>(written.size()), 0);
  packed.writeNetwork(stream, hash, 0x01020304, 4662, count);
  packed.writeTags(stream, count);
  ASSERT_EQ(stream.tell(), 2 * expected.size() - 22);
  EXPECT_EQ(std::memcmp(written.data(), expected.data(), expected.size()), 0);
  EXPECT_EQ(std::memcmp(written.data() + expected.size(), expected.data() + 22, expected.size() - 22), 0);
  EXPECT_EQ(packed.tagBytes(), expected.size() - 22);

  // Read back: the same tags, with the ids reading the network form gives.
  Meta unpacked;
  unpacked.setHash(hash);
  unpacked.setClientId(0x01020304);
  unpacked.setPort(4662);
  packed.unpackTags(unpacked, count);
  EXPECT_EQ(networkForm(unpacked), expected);
  std::vector<uint8_t> copy = expected;
  i4_buffer_file reread(copy.data(), static_cast<uint32_t>(copy.size()), 0);
  Meta read;
  ASSERT_TRUE(read.fromNetwork(reread));
  EXPECT_EQ(tagIds(unpacked), tagIds(read));
}

class PackedRecordCases : public ::testing::TestWithParam<RecordCase> {
 protected:
  void SetUp() override {
    fillTagTable();
    setLargeFileTags(true);
  }
  void TearDown() override { setLargeFileTags(false); }
};

// Packed from the record or from its network form (as an offer is read), and copied as
// blockBytes() gives its extent, the network form written from the packed bytes, the
// size given and the tags read back are the record's own, for whatever availability
// value the owner gives.
TEST_P(PackedRecordCases, NetworkFormAndTagsAreTheRecordsOwn) {
  const RecordCase& c = GetParam();
  const uint8_t hash[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  Meta sent;
  sent.setHash(hash);
  sent.setClientId(0x01020304);
  sent.setPort(4662);
  for (const Sent& tag : c.tags) addSent(sent, tag);

  PackedTagsBuilder builder;
  builder.reset(c.availabilityName);
  builder.addTagsOf(sent);
  const PackedRecord record = builder.finish(3);
  std::vector<uint8_t> sentBytes = networkForm(sent);
  i4_buffer_file sentStream(sentBytes.data(), static_cast<uint32_t>(sentBytes.size()), 0);
  sentStream.seek(22);
  NetworkReader in(sentStream);
  builder.reset(c.availabilityName);
  ASSERT_EQ(readNetworkTags(in, builder), TagsRead::kRead);
  const PackedRecord fromNetwork = builder.finish(3);
  // A copy of blockBytes() bytes, as the file index keeps the record, with other bytes
  // after it.
  std::vector<uint8_t> bytes(record.blockBytes() + 32, 0xFF);
  std::memcpy(bytes.data(), record.block(), record.blockBytes());
  PackedRecord copy;
  copy.holdBlock(bytes.data());

  for (const int32_t count : {1, 70000, -3}) {
    Meta own;
    own.setHash(hash);
    own.setClientId(0x01020304);
    own.setPort(4662);
    for (const Sent& tag : expectedTags(c, count)) addSent(own, tag);
    const std::vector<uint8_t> expected = networkForm(own);
    {
      SCOPED_TRACE("packed from the record");
      expectNetworkForm(record, count, expected);
    }
    {
      SCOPED_TRACE("packed from its network form");
      expectNetworkForm(fromNetwork, count, expected);
    }
    {
      SCOPED_TRACE("a copy of its block");
      expectNetworkForm(copy, count, expected);
    }
  }
  copy.releaseBlock();
}

std::vector<Sent> manyTags(uint32_t n) {
  std::vector<Sent> tags;
  for (uint32_t i = 0; i < n; ++i) tags.push_back(integer("t" + std::to_string(i), i));
  return tags;
}
std::vector<Sent> everyOneByteName() {
  std::vector<Sent> tags;
  for (int id = 1; id < 0x80; ++id)
    if (id != 'n' && id != kTagAvailability)
      tags.push_back(integer(std::string(1, static_cast<char>(id)), id));
  return tags;
}
std::vector<Sent> typical() {
  return {text("\x01", "blue rain song.mp3"), integer("\x02", 4100000), text("\x03", "Audio"),
          text("\x04", "mp3")};
}
std::vector<Sent> join(std::vector<Sent> a, const std::vector<Sent>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

INSTANTIATE_TEST_SUITE_P(
    Records, PackedRecordCases,
    ::testing::Values(
        RecordCase{"typical, the availability tag added", kWellKnown.c_str(), typical()},
        RecordCase{"typical, no availability name", nullptr, typical()},
        RecordCase{"availability sent, not last", kWellKnown.c_str(),
                   join({integer(kWellKnown, 9)}, join(typical(), {integer(kWellKnown, 11)}))},
        RecordCase{
            "availability tags of other kinds before the integer one",
            kWellKnown.c_str(),
            {text(kWellKnown, "x"), hashTag(kWellKnown), text("\x01", "a"), text(kWellKnown, std::nullopt),
             integer(kWellKnown, 5), text(kWellKnown, "after"), wide(kWellKnown, 6)}},
        RecordCase{"availability tags of other kinds only",
                   kWellKnown.c_str(),
                   {text(kWellKnown, "x"), integer("\x02", 1), hashTag(kWellKnown)}},
        RecordCase{"nameless tags and strings without a value",
                   kWellKnown.c_str(),
                   {nameless(text("", "free")), nameless(integer("", 3)), nameless(text("", std::nullopt)),
                    text("\x01", std::nullopt), text("Comment", std::nullopt), nameless(hashTag(""))}},
        RecordCase{
            "long names, and a long availability name",
            "Availability of the file",
            {text(std::string(254, 'a'), "x"), text(std::string(255, 'b'), std::string(300, 'y')),
             integer("Availability of the file", 1), integer(std::string(300, 'c'), 2), text("", "empty")}},
        RecordCase{"every one-byte name, in the kind byte and not", kWellKnown.c_str(), everyOneByteName()},
        RecordCase{"64-bit integers and a size's high half",
                   kWellKnown.c_str(),
                   {wide("\x02", 0x123456789ULL), integer(kSizeHighTagName, 1), wide("big", ~0ULL),
                    nameless(wide("", 5))}},
        RecordCase{"300 tags, the long form", kWellKnown.c_str(), manyTags(300)},
        RecordCase{"254 tags with the availability one, the short form's most", kWellKnown.c_str(),
                   manyTags(253)},
        RecordCase{"no tags", kWellKnown.c_str(), {}}));

// The well-known names of a typical record cost no name byte, and its availability tag
// one byte: header 2, name 1+1+18, size 1+4, type 1+1+5, format 1+1+3, availability 1.
TEST(PackedRecordSize, TypicalRecordHoldsNoNameBytesAndNoAvailabilityValue) {
  fillTagTable();
  Meta meta;
  for (const Sent& tag : typical()) addSent(meta, tag);
  PackedTagsBuilder builder;
  builder.reset(kWellKnown.c_str());
  builder.addTagsOf(meta);
  EXPECT_EQ(builder.finish(0).blockBytes(), 2u + 20 + 5 + 7 + 5 + 1);
}

// Before the record is finished (as the filters judge an offer) the availability tag
// reads as sent.
TEST(PackedRecordView, AvailabilityReadsAsSentBeforeTheOwnerHasIt) {
  PackedTagsBuilder builder;
  builder.reset(kWellKnown.c_str());
  builder.addString(kWellKnown.c_str(), 1, "x", 1);
  builder.addInt(kWellKnown.c_str(), 1, 17);
  std::vector<int32_t> numbers;
  builder.view().anyTag([&](const PackedTag& tag) {
    if (tag.kind == kTagKindInt) numbers.push_back(tag.number);
    return false;
  });
  EXPECT_EQ(numbers, std::vector<int32_t>{17});
}

}  // namespace
