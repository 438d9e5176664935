// Packed records in both header forms: a record of few tags and short values takes the
// short header, one of 255 tags or more, or with 64 KiB of values before its patchable
// tag, the long one; either way the tags, the owner's reserved bytes and the patched
// value must read back as they went in, and the network form written from the packed
// bytes must be the record's own.
#include "server/records/packed_record.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "i4min/file/buffer_file.h"
#include "server/records/meta.h"
#include "server/records/meta_tag.h"

namespace {

const char kAvailability[] = "Avail";

struct Form {
  const char* what;
  uint32_t strings;       // string tags before the patchable one
  uint32_t textLength;    // bytes of each
  bool withAvailability;  // an integer tag of the patchable name among the others
};
void PrintTo(const Form& form, std::ostream* out) { *out << form.what; }

class PackedRecordForms : public ::testing::TestWithParam<Form> {};

TEST_P(PackedRecordForms, TagsReservedBytesAndPatchedValueReadBack) {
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

  // One tag more than the strings: the integer after them, and the patchable one,
  // added at the end when it was not sent.
  ASSERT_EQ(record.tagCount(), form.strings + 2) << form.what;
  for (uint32_t i = 0; i < kReserve; ++i) EXPECT_EQ(record.reserved()[i], 0) << form.what;
  for (uint32_t i = 0; i < kReserve; ++i) record.reserved()[i] = 0xEE;  // must not reach the tags
  record.setAvailability(42);

  uint32_t strings = 0;
  int32_t availability = -1, other = 0;
  record.anyTag([&](const PackedTag& tag) {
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

INSTANTIATE_TEST_SUITE_P(BothHeaders, PackedRecordForms,
                         ::testing::Values(Form{"few tags, the patchable one sent", 3, 10, true},
                                           Form{"few tags, the patchable one added", 3, 10, false},
                                           Form{"no string tags", 0, 0, false},
                                           Form{"254 tags in all, the most of the short form", 252, 2, true},
                                           Form{"255 tags, the long form", 253, 2, true},
                                           Form{"300 tags, the patchable one added", 298, 2, false},
                                           Form{"64 KiB of values before the patchable tag", 2, 40000, true},
                                           Form{"64 KiB of values, the patchable one added", 2, 40000,
                                                false}));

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
      record.appendNetwork(packed, hash, 0x01020304, 4662);

      std::vector<uint8_t> own(4096);
      i4_buffer_file out(own.data(), static_cast<uint32_t>(own.size()), 0);
      ASSERT_TRUE(meta.toNetwork(out));
      own.resize(out.tell());
      ASSERT_EQ(std::vector<uint8_t>(packed.data(), packed.data() + packed.size()), own)
          << "name " << nameLength << ", text " << textLength;
    }
  }
}

}  // namespace
