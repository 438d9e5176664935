// File records: both byte forms, their failures, the tag operations and copying.
#include "server/records/meta.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "i4min/file/buffer_file.h"
#include "i4min/memory/malloc4.h"
#include "support/byte_capture.h"
#include "support/recording_channel.h"

namespace {

Bytes network(Meta& m) {
  return capture([&](i4_file& s) { EXPECT_TRUE(m.toNetwork(s)); });
}
Bytes disk(Meta& m) {
  return capture([&](i4_file& s) { EXPECT_TRUE(m.toDisk(s)); });
}
bool readNetwork(Meta& m, Bytes bytes) {
  i4_buffer_file in(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
  return m.fromNetwork(in);
}
bool readDisk(Meta& m, Bytes bytes) {
  i4_buffer_file in(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
  return m.fromDisk(in);
}

const uint8_t kHash[16] = {0xA0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xAF};

class MetaTest : public ::testing::Test {
 protected:
  void SetUp() override { fillTagTable(); }
  // A record with a name, a size, a type and one part hash.
  void fill(Meta& m) {
    m.setHash(kHash);
    m.setClientId(0x04030201);
    m.setPort(4662);
    m.setName("Song.MP3");
    int32_t size = 4096;
    m.setTagById(kTagSize, &size);
    m.setTagById(kTagType, "Audio");
    auto* part = new uint8_t[16];
    std::memset(part, 0x5A, 16);
    m.partHashes().append(part);
  }
  RecordingChannel channel_;
  ScopedChannel scope_{&channel_};
};

TEST_F(MetaTest, EmptyRecordForms) {
  Meta m;
  m.setHash(kHash);
  m.setClientId(0x0A0B0C0D);
  m.setPort(0x1234);
  Bytes expected(kHash, kHash + 16);
  expected.insert(expected.end(), {0x0D, 0x0C, 0x0B, 0x0A, 0x34, 0x12, 0, 0, 0, 0});
  EXPECT_EQ(network(m), expected);

  Bytes expectedDisk{0, 0, 0, 0};
  expectedDisk.insert(expectedDisk.end(), kHash, kHash + 16);
  expectedDisk.insert(expectedDisk.end(), {0, 0, 0, 0, 0, 0});
  EXPECT_EQ(disk(m), expectedDisk);
  EXPECT_EQ(m.byteSize(), 32u);
}

TEST_F(MetaTest, RoundTripsBothForms) {
  Meta m;
  fill(m);
  Bytes net = network(m);
  EXPECT_EQ(m.byteSize(), net.size() + 6);  // 32 against the 26 fixed bytes

  Meta fromNet;
  ASSERT_TRUE(readNetwork(fromNet, net));
  EXPECT_EQ(std::memcmp(fromNet.hash(), kHash, 16), 0);
  EXPECT_EQ(fromNet.clientId(), 0x04030201u);
  EXPECT_EQ(fromNet.port(), 4662);
  EXPECT_EQ(fromNet.getIntTag("\x02"), 4096);
  EXPECT_STREQ(static_cast<const char*>(fromNet.getTagValue("\x01")), "Song.MP3");
  EXPECT_EQ(fromNet.partHashes().count(), 0);  // only the disk form carries them
  EXPECT_EQ(network(fromNet), net);

  Bytes onDisk = disk(m);
  EXPECT_EQ(onDisk.size(), 4 + 16 + 2 + 16 + net.size() - 22);
  Meta fromDisk;
  ASSERT_TRUE(readDisk(fromDisk, onDisk));
  ASSERT_EQ(fromDisk.partHashes().count(), 1);
  EXPECT_EQ(static_cast<uint8_t*>(fromDisk.partHashes().first())[15], 0x5A);
  EXPECT_EQ(disk(fromDisk), onDisk);
}

TEST_F(MetaTest, NetworkReadKeepsEarlierTagsDiskReadReplacesThem) {
  Meta source;
  fill(source);
  Bytes net = network(source), onDisk = disk(source);

  Meta a;
  a.setTag("old", "x", kTagKindString);
  ASSERT_TRUE(readNetwork(a, net));
  EXPECT_EQ(a.tags().count(), 4);
  EXPECT_STREQ(static_cast<MetaTag*>(a.tags().first())->name().c_str(), "old");

  Meta b;
  b.setTag("old", "x", kTagKindString);
  b.partHashes().append(new uint8_t[16]());
  ASSERT_TRUE(readDisk(b, onDisk));
  EXPECT_EQ(b.tags().count(), 3);
  EXPECT_EQ(b.findTag("old"), nullptr);
  EXPECT_EQ(b.partHashes().count(), 1);
}

TEST_F(MetaTest, BadTagFailsWithTheFormsMessage) {
  Meta source;
  fill(source);
  Bytes net = network(source);
  // The third tag's kind byte sits after the first two tags.
  size_t third = 26;
  for (int i = 0; i < 2; ++i) third += static_cast<MetaTag*>(source.tags().get(i))->byteSize();
  net[third] = 0x09;
  Meta m;
  EXPECT_FALSE(readNetwork(m, net));
  EXPECT_EQ(m.tags().count(), 2);  // the tags read so far stay
  EXPECT_EQ(channel_.texts(RecordingChannel::kVerbose),
            std::vector<std::string>{"ERROR: Meta::fromNetwork()\n"});

  channel_.clear();
  Bytes onDisk = disk(source);
  onDisk[third + 16] = 0x09;  // the disk form has 4 + 16 + 2 + 16 bytes before the count
  Meta d;
  EXPECT_FALSE(readDisk(d, onDisk));
  EXPECT_EQ(channel_.count("ERROR: Meta::fromDisk()\n"), 1);
  EXPECT_EQ(channel_.texts(RecordingChannel::kMessage).back(), "ERROR: Meta::fromDisk()\n");
}

// A stream that ends inside a tag counts as a tag that cannot be read.
TEST_F(MetaTest, TruncatedStreamsAndHugeCountsFail) {
  Meta source;
  fill(source);
  for (bool diskForm : {false, true}) {
    Bytes bytes = diskForm ? disk(source) : network(source);
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
      Meta m;
      Bytes part(bytes.begin(), bytes.begin() + cut);
      EXPECT_FALSE(diskForm ? readDisk(m, part) : readNetwork(m, part)) << "cut " << cut;
    }
  }
  Bytes hugeTags(22, 0);
  hugeTags.insert(hugeTags.end(), {0xFF, 0xFF, 0xFF, 0xFF});
  Meta m;
  EXPECT_FALSE(readNetwork(m, hugeTags));
  Bytes hugeParts(20, 0);
  hugeParts.insert(hugeParts.end(), {0xFF, 0xFF});
  hugeParts.insert(hugeParts.end(), 48, 0x11);
  EXPECT_FALSE(readDisk(m, hugeParts));
  EXPECT_EQ(channel_.count("error in tag from bytes\n"), 0);
}

// A record read from a peer within bounds stops at the first tag past them: it holds no
// more than the bounds allow and the rest of its bytes are never read.
TEST_F(MetaTest, BoundedReadStopsAtTheFirstTagPastTheBounds) {
  Meta wide;
  for (int32_t i = 0; i < 100; ++i) wide.addTag(makeTag(kTagKindInt, "t", &i));
  const std::string text(40, 'x');
  Meta texty;
  for (int i = 0; i < 10; ++i) texty.addTag(makeTag(kTagKindString, "s", text.c_str()));
  struct Case {
    const char* what;
    Meta* record;
    uint32_t maxTags;
    uint64_t maxTagBytes;
    bool read;
    uint32_t tagsKept;
  } const cases[] = {
      {"100 tags, at most 64", &wide, 64, 0, false, 0},
      {"100 tags, at most 100", &wide, 100, 0, true, 100},
      {"400 bytes of texts, at most 359", &texty, 0, 359, false, 0},
      {"400 bytes of texts, at most 400", &texty, 0, 400, true, 10},
      {"no bounds", &wide, 0, 0, true, 100},
  };
  for (const Case& c : cases) {
    Bytes bytes = network(*c.record);
    i4_buffer_file in(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
    Meta m;
    Meta::Bounds bounds;
    bounds.maxTags = c.maxTags;
    bounds.maxTagBytes = c.maxTagBytes;
    EXPECT_EQ(m.fromNetwork(in, bounds), c.read) << c.what;
    EXPECT_EQ(bounds.exceeded, !c.read) << c.what;
    if (c.read) {
      EXPECT_EQ(static_cast<uint32_t>(m.tags().count()), c.tagsKept) << c.what;
      EXPECT_EQ(in.tell(), bytes.size()) << c.what;
    } else {
      EXPECT_LT(in.tell(), bytes.size()) << c.what << ": read no further than the bounds";
    }
  }
  EXPECT_EQ(channel_.count("ERROR: Meta::fromNetwork()\n"), 0) << "a bound is no read error";
}

TEST_F(MetaTest, TagOperations) {
  Meta m;
  EXPECT_TRUE(m.addTag("users", kTagKindInt));
  EXPECT_FALSE(m.addTag("users", kTagKindString));
  EXPECT_EQ(m.findTag("Users"), nullptr);  // case counts

  int32_t seven = 7;
  EXPECT_TRUE(m.setTagValue("users", &seven));
  EXPECT_FALSE(m.setTagValue("files", &seven));
  EXPECT_EQ(m.getIntTag("users"), 7);
  EXPECT_EQ(m.getIntTag("files"), 0);

  m.setTag("files", &seven, kTagKindInt);
  m.setName("first");
  m.setName("second");  // sets the one Name tag again
  EXPECT_EQ(m.tags().count(), 3);
  EXPECT_STREQ(static_cast<const char*>(m.getTagValue(tagIdText(kTagName))), "second");
  EXPECT_EQ(m.getTagValue("Name"), nullptr);  // looked up by id text, not display name

  m.addTag(makeTag(kTagKindInt, "files", &seven));  // a second tag of that name
  m.removeTag("files");
  EXPECT_EQ(m.tags().count(), 3);
  ASSERT_NE(m.findTag("files"), nullptr);
  m.removeTag("files");
  EXPECT_EQ(m.findTag("files"), nullptr);

  m.clearTags();
  EXPECT_EQ(m.tags().count(), 0);
}

// A record from the network may carry a string tag under a well-known integer name;
// setting that tag replaces it instead of reading the int as a text, and reading it
// as an integer gives 0.
TEST_F(MetaTest, SettingATagOfAnotherKindReplacesIt) {
  Meta m;
  m.addTag(makeTag(kTagKindString, tagIdText(kTagIp), "ab"));
  m.addTag(makeTag(kTagKindString, "users", nullptr));
  EXPECT_EQ(m.getIntTag(tagIdText(kTagIp)), 0);
  EXPECT_EQ(m.getIntTag("users"), 0);

  int32_t ip = 0x04030201;
  m.setTagById(kTagIp, &ip);
  m.setTag("users", &ip, kTagKindInt);
  EXPECT_EQ(m.tags().count(), 2);
  EXPECT_EQ(m.findTag(tagIdText(kTagIp))->type(), kTagKindInt);
  EXPECT_EQ(m.findTag(tagIdText(kTagIp))->id(), kTagIp);
  EXPECT_EQ(m.getIntTag(tagIdText(kTagIp)), ip);
  EXPECT_EQ(m.getIntTag("users"), ip);
}

TEST_F(MetaTest, CopyFrom) {
  Meta source;
  fill(source);
  uint8_t onDisk[26] = {0x44, 0, 0, 0};  // a disk word, which the copy must not take
  std::memcpy(onDisk + 4, kHash, 16);
  i4_buffer_file in(onDisk, sizeof onDisk, 0);
  Meta withWord;
  ASSERT_TRUE(withWord.fromDisk(in));
  ASSERT_EQ(withWord.diskWord(), 0x44u);

  Meta copy;
  copy.setTag("stale", "x", kTagKindString);
  copy.partHashes().append(new uint8_t[16]());
  copy.copyFrom(&source);
  copy.copyFrom(nullptr);
  EXPECT_EQ(copy.findTag("stale"), nullptr);
  EXPECT_EQ(copy.tags().count(), 3);
  EXPECT_EQ(copy.partHashes().count(), 2);  // held part hashes stay
  EXPECT_EQ(copy.clientId(), source.clientId());
  EXPECT_EQ(copy.port(), source.port());
  EXPECT_EQ(network(copy), network(source));

  source.setName("changed");  // the copy's tags are its own
  EXPECT_STREQ(static_cast<const char*>(copy.getTagValue("\x01")), "Song.MP3");

  Meta other;
  other.copyFrom(&withWord);
  EXPECT_EQ(other.diskWord(), 0u);
}

TEST_F(MetaTest, PrintsIdTagsAndHash) {
  Meta m;
  fill(m);
  m.print();
  std::vector<std::string> lines = channel_.texts(RecordingChannel::kLine);
  EXPECT_EQ(lines, (std::vector<std::string>{"ID: 67305985 Port: 4662", "Name: Song.MP3", "Size: 4096",
                                             "Type: Audio", "Hash: a00102030405060708090a0b0c0d0eaf"}));
}

}  // namespace
